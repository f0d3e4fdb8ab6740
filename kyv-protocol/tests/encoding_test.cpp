/*
 * Pins down how the protocol layer turns text into bytes and error answers into typed errors, by
 * feeding literal inputs and comparing exact values and messages. The Base64 and hex tests start
 * at the raw decoders, then reach the same formats through the field readers, which take a JSON
 * value. The denial tests go from a code string to the enum, then to a whole JSON error body
 * carrying such a code. The last test fixes the display text of protocol errors. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "kyv_protocol/encoding.hpp"
#include "kyv_protocol/error.hpp"
#include "kyv_protocol/error_body.hpp"

using namespace kyv_protocol;
using namespace kyv_protocol::encoding;
using kyv_base::Bytes;

TEST(B64, SizeLimitIsCheckedBeforeDecoding) {
  std::string at_limit(kB64MaxChars, 'A');
  auto ok = b64_decode(at_limit);
  ASSERT_TRUE(ok) << ok.error();
  // Four characters without padding give three bytes, so this size ties the limit to 2,097,152
  // characters: 2,097,152 / 4 * 3 = 1,572,864.
  EXPECT_EQ(ok->size(), 1'572'864u);

  // Valid Base64 one group past the limit, and a text one byte past it, are both refused
  // with the size message rather than a decoding one.
  for (std::size_t n : {kB64MaxChars + 4, kB64MaxChars + 1}) {
    auto r = b64_decode(std::string(n, 'A'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "base64 value too large");
  }
}

TEST(B64, CanonicalStandardFormOnly) {
  struct Case {
    const char* text;
    const char* plain;  // nullptr: refused
  };
  // Each byte sequence has one accepted spelling. "Zh==" shows why trailing bits matter: 'h' is
  // 33, binary 100001, but one byte needs just its top two bits, so the low four must be zero, as
  // they are in "Zg==". In "Zm9=" the '9' is 61, binary 111101, and leaves 01 over.
  const Case cases[] = {
      {"", ""},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zm9vYg", nullptr},       // padding missing
      {"Zm9v\nYmFy", nullptr},   // line break
      {"Zm9v YmFy", nullptr},    // blank
      {"-_-_", nullptr},         // URL-safe alphabet
      {"Zh==", nullptr},         // non-zero trailing bits
      {"Zm9=", nullptr},
      {"Zg=A", nullptr},         // padding inside
      {"Z===", nullptr},
      {"====", nullptr},
  };
  for (const auto& c : cases) {
    auto r = b64_decode(c.text);
    if (c.plain) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      // The comparison with a C string stops at the first zero byte, so a case whose plain bytes
      // contain a zero can't be added in this form.
      EXPECT_EQ(std::string(r->begin(), r->end()), c.plain) << c.text;
      // Encoding the result must give back the very input, which holds because non-canonical
      // spellings are refused.
      EXPECT_EQ(b64_encode(*r), c.text);
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST(HexArray, LengthsCheckedFirstAndCaseFolded) {
  const std::string lower = "00112233445566778899aabbccddeeff";
  const std::string mixed = "00112233445566778899AAbbCCddEEff";
  for (const auto& t : {lower, mixed, std::string("00112233445566778899AABBCCDDEEFF")}) {
    auto r = hex_array_decode<16>(t);
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(Hex16::write(*r), lower);
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  // Positions count from zero: sixteen digits come before the 'g', so it is reported at 16. A
  // printable character is quoted, a control byte is shown as hex. The last text is split into two
  // literals because a \x escape would otherwise swallow the hex digits after it.
  const Bad bad[] = {
      {lower.substr(1), "odd number of digits"},
      {std::string(31, 'g'), "odd number of digits"},  // odd is reported before the characters
      {lower.substr(2), "invalid length 30, expected 32 hex digits"},
      {lower + "00", "invalid length 34, expected 32 hex digits"},
      {"0011223344556677g899aabbccddeeff", "invalid character 'g' at position 16"},
      {"0011223344556677889\x01" "aabbccddeeff", "invalid character 0x01 at position 19"},
  };
  for (const auto& b : bad) {
    auto r = hex_array_decode<16>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.message);
  }
  EXPECT_TRUE(hex_array_decode<32>(std::string(64, 'F')));
  // The template argument counts bytes, not digits, so the 32 digits that fill a 16-byte array are
  // too few here.
  EXPECT_FALSE(hex_array_decode<32>(lower));
}

TEST(HexVec, BoundedEvenHex) {
  auto full = hex_vec_decode(std::string(kHexVecMaxChars, 'a'));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 4096u);
  // 8,193 characters would also be odd; the size check comes first.
  auto big = hex_vec_decode(std::string(kHexVecMaxChars + 1, 'a'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "hex value too large");
  // Empty text is a valid value of zero bytes, not an error.
  EXPECT_EQ(hex_vec_decode("").value(), Bytes{});
  EXPECT_EQ(hex_vec_decode("ABcd").value(), (Bytes{0xab, 0xcd}));
  EXPECT_EQ(hex_vec_decode("abc").error(), "odd number of digits");
  EXPECT_FALSE(hex_vec_decode("zz"));
  EXPECT_EQ(HexVec::write(Bytes{0xAB, 0x01}), "ab01");
}

TEST(FieldReaders, OnlyJsonStrings) {
  using json = kyv_base::json::Json;
  EXPECT_EQ(B64::read(json("Zm8=")).value(), (Bytes{'f', 'o'}));
  EXPECT_EQ(HexVec::read(json("0a")).value(), Bytes{0x0a});
  // The array holds a valid Base64 string, yet it is refused: a reader doesn't look inside a
  // container for a string.
  for (const json& v : {json(nullptr), json(12), json::object(), json::array({"Zm8="})}) {
    EXPECT_FALSE(B64::read(v)) << v.dump();
    EXPECT_FALSE(Hex16::read(v)) << v.dump();
    EXPECT_FALSE(HexVec::read(v)) << v.dump();
  }
  EXPECT_EQ(B64::read(json(12)).error().message(), "invalid type: integer `12`, expected a string");
}

TEST(DenyReason, CodesAndTexts) {
  using types::DenyReason;
  // Row order is part of the check, since the loop compares each row's index with the numeric
  // value of the enum. A new reason has to be entered at the position its value has.
  const std::pair<const char*, const char*> table[] = {
      {"invalid_request", "invalid request"},
      {"invalid_artifact", "invalid or untrusted artifact"},
      {"not_authorized", "not authorized"},
      {"expired_or_revoked", "artifact expired or revoked"},
      {"unavailable", "service unavailable"},
      {"already_opened", "already opened (this file can be opened once)"},
      {"declined", "the sender declined"},
      {"view_only", "this file is view-only; the sender hasn't allowed sharing"},
  };
  for (std::size_t i = 0; i < std::size(table); ++i) {
    auto r = types::deny_reason_from_code(table[i].first);
    ASSERT_TRUE(r) << table[i].first;
    EXPECT_EQ(static_cast<std::size_t>(*r), i);
    EXPECT_EQ(types::code(*r), table[i].first);
    EXPECT_EQ(types::to_string(*r), table[i].second);
  }
  // Codes match exactly: no case folding, no trimming, and no hyphen in place of the underscore.
  for (const char* c : {"Declined", "declined ", "", "view-only", "other"})
    EXPECT_FALSE(types::deny_reason_from_code(c)) << c;
}

TEST(ErrorBody, LenientReadOfTwoKeys) {
  using types::DenyReason;
  struct Case {
    const char* body;
    std::optional<DenyReason> reason;  // nullopt: unreadable
    std::optional<std::string> detail = std::nullopt;
  };
  // Unknown keys are skipped whatever their value, and keys inside a nested object don't count as
  // repeats of the outer ones. A key repeated at the top level is refused even if it is unknown or
  // both values agree. A null detail reads as absent, while a number or an object there makes the
  // whole body unreadable.
  const Case cases[] = {
      {R"({"error":"declined"})", DenyReason::Declined},
      {R"({"error":"declined","detail":null,"code":7})", DenyReason::Declined},
      {R"({"detail":"why","error":"not_authorized"})", DenyReason::NotAuthorized, "why"},
      {R"({"error":"unavailable","x":{"error":1,"y":[{"detail":3}]}})", DenyReason::Unavailable},
      {R"({"detail":"x"})", std::nullopt},
      {R"({"error":"Declined"})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"({"error":["declined"]})", std::nullopt},
      {R"({"error":"declined","detail":5})", std::nullopt},
      {R"({"error":"declined","detail":{}})", std::nullopt},
      {R"({"error":"declined","error":"declined"})", std::nullopt},
      {R"({"error":"declined","detail":"a","detail":"b"})", std::nullopt},
      {R"({"error":"declined","code":1,"code":2})", std::nullopt},
      {R"(["declined"])", std::nullopt},
      {R"("declined")", std::nullopt},
      {R"({"error":"declined"} x)", std::nullopt},
      {"<html>oops</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = types::ErrorBody::read(c.body);
    if (!c.reason) {
      EXPECT_FALSE(r) << c.body;
      continue;
    }
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->error, *c.reason) << c.body;
    EXPECT_EQ(r->detail, c.detail) << c.body;
  }
}

TEST(ProtocolError, DisplayTexts) {
  using kyv_crypto::error::CryptoError;
  EXPECT_EQ(ProtocolError::insecure_url("http://x").message(),
            "refusing insecure URL http://x (https is required outside loopback dev mode)");
  EXPECT_EQ(ProtocolError::network("error sending request").message(), "network error: error sending request");
  EXPECT_EQ(ProtocolError::denied(types::DenyReason::ExpiredOrRevoked).message(),
            "access denied: artifact expired or revoked");
  // A service message is shown as it came, without the prefix that network, denial and response
  // errors get.
  EXPECT_EQ(ProtocolError::service_message("Quota reached.").message(), "Quota reached.");
  EXPECT_EQ(ProtocolError::unexpected_status(302).message(), "unexpected HTTP status 302");
  EXPECT_EQ(ProtocolError::invalid_response("bad").message(), "invalid response: bad");
  EXPECT_EQ(ProtocolError::crypto(CryptoError::envelope_open()).message(), CryptoError::envelope_open().message());
}
