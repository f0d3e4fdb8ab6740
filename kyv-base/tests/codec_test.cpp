/*
 * Pins down the exact text forms the hex and Base64 codecs accept, the results of the
 * constant-time helpers, the state of a moved-from secret and the strictness of UTF-8 decoding.
 * Most checks are on rejected or boundary input, since a lenient decoder would still pass the
 * plain round trips.
 */
#include <gtest/gtest.h>

#include "kyv_base/bytes.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/ct.hpp"
#include "kyv_base/utf8.hpp"

using namespace kyv_base;

TEST(Hex, RoundTripAndCase) {
  Bytes b = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(b), "00abff10");
  EXPECT_EQ(hex_decode("00ABff10"), b);
  // The same text that passed above fails here because of its capital A and B. The next two fail
  // for an odd number of digits and for characters outside the hex alphabet.
  EXPECT_EQ(hex_decode("00ABff10", HexCase::Lower), std::nullopt);
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Base64, StrictStandardForm) {
  struct Case { const char* text; std::optional<std::string> plain; };
  // Zh== would also give f if leftover bits were ignored: h is 33, binary 100001, whose top two
  // bits finish the byte and whose last four must be zero. Zg== has g, 100000, and is the one
  // accepted spelling.
  const Case cases[] = {
      {"", std::string("")},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYg==", std::string("foob")},
      {"Zg", std::nullopt},        // missing padding
      {"Zh==", std::nullopt},      // non-zero trailing bits
      {"Zm9=", std::nullopt},      // non-zero trailing bits
      {"Zm 9v", std::nullopt},     // whitespace
      {"Zm9v\n", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding in the middle
      {"Zm-v", std::nullopt},      // URL alphabet
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text);
    if (!c.plain) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.plain);
      // Encoding the result again must give the input back, so an accepted text is also the
      // canonical one.
      EXPECT_EQ(base64_encode(*got), c.text);
    }
  }
}

TEST(Base64, UrlForm) {
  Bytes b = {0xfb, 0xff};
  // The 16 bits split into 62, 63 and 60, which are -, _ and 8, so both characters special to the
  // URL alphabet appear. Replacing 8 with 9, which is 61, sets a leftover bit and is refused
  // below.
  EXPECT_EQ(base64url_encode(b), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), b);
  EXPECT_EQ(base64url_decode("-_8="), std::nullopt);
  EXPECT_EQ(base64url_decode("-_9"), std::nullopt);
}

TEST(SecretBytes, MoveLeavesSourceEmpty) {
  SecretBytes a(as_bytes("key"));
  SecretBytes b = std::move(a);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(ct_equal(b, as_bytes("key")));
  EXPECT_FALSE(ct_equal(b, as_bytes("kez")));
  EXPECT_FALSE(ct_equal(b, as_bytes("ke")));
}

TEST(ConstantTime, MasksSelectsAndMoves) {
  EXPECT_EQ(ct::mask_if_zero<std::uint64_t>(0), ~std::uint64_t(0));
  EXPECT_EQ(ct::mask_if_zero<std::uint64_t>(1), 0u);
  // Only the top bit is set, so a mask computed from the lower bits alone would wrongly report
  // zero. The 0x80 case does the same for a byte.
  EXPECT_EQ(ct::mask_if_zero<std::uint64_t>(std::uint64_t(1) << 63), 0u);
  EXPECT_EQ(ct::mask_if_zero<std::uint8_t>(0), 0xff);
  EXPECT_EQ(ct::mask_if_zero<std::uint8_t>(0x80), 0);
  EXPECT_EQ(ct::mask_from_bit<std::uint16_t>(1), 0xffff);
  EXPECT_EQ(ct::mask_from_bit<std::uint16_t>(0), 0);
  EXPECT_EQ(ct::mask_if_negative<std::int16_t>(-1), 0xffff);
  // The lowest 16-bit value has no positive counterpart in its type, so it is tested beside -1.
  EXPECT_EQ(ct::mask_if_negative<std::int16_t>(-32768), 0xffff);
  EXPECT_EQ(ct::mask_if_negative<std::int16_t>(0), 0);
  EXPECT_EQ(ct::mask_if_negative<std::int16_t>(32767), 0);
  EXPECT_EQ(ct::select<std::uint32_t>(~0u, 7, 9), 7u);
  EXPECT_EQ(ct::select<std::uint32_t>(0, 7, 9), 9u);

  std::uint64_t dst[3] = {1, 2, 3};
  const std::uint64_t src[3] = {4, 5, 6};
  // A zero mask must leave the destination as it was and an all-ones mask must copy every element.
  // The byte form below follows the same rule with an 8-bit mask.
  ct::cmov(dst, src, std::uint64_t(0));
  EXPECT_EQ(dst[2], 3u);
  ct::cmov(dst, src, ~std::uint64_t(0));
  EXPECT_EQ(dst[0], 4u);
  EXPECT_EQ(dst[2], 6u);

  Bytes key = {1, 2, 3};
  ct::cmov(key, as_bytes("abc"), 0x00);
  EXPECT_EQ(key, (Bytes{1, 2, 3}));
  ct::cmov(key, as_bytes("abc"), 0xff);
  EXPECT_EQ(as_chars(key), "abc");

  EXPECT_EQ(ct::differ(as_bytes("abc"), as_bytes("abc")), 0x00);
  EXPECT_EQ(ct::differ(as_bytes("abc"), as_bytes("abd")), 0xff);
  // A shorter input that matches as far as it goes still counts as different.
  EXPECT_EQ(ct::differ(as_bytes("abc"), as_bytes("ab")), 0xff);
  EXPECT_EQ(ct::differ({}, {}), 0x00);
}

TEST(ConstantTime, EqualityJudgesLengthThenContent) {
  EXPECT_TRUE(ct_equal({}, {}));
  // The extra byte is zero, so padding the shorter side with zeros before comparing would wrongly
  // call these equal.
  EXPECT_FALSE(ct_equal(Bytes{1}, Bytes{1, 0}));
  EXPECT_TRUE(ct_equal(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(ct_equal(Bytes{1, 2}, Bytes{1, 3}));
}

TEST(Utf8, StrictForms) {
  struct Case { const char* name; std::string_view text; bool ok; };
  // The refused forms sit right at the limits: F0 8F BF BF would be U+FFFF, one below what four
  // bytes may encode, ED A0 80 is U+D800, the first surrogate, and F4 90 80 80 is one past the
  // highest code point accepted above.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii and controls", "a\n\x7f", true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"overlong two bytes", "\xc0\x80", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead byte 0xff", "\xff", false},
      {"lone continuation", "\x80", false},
      {"cut short", "a\xe2\x82", false},
      {"continuation missing", "\xe2\x28\xa1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::valid(c.text), c.ok) << c.name;
  char32_t cp = 0;
  // Decoding starts at offset 1, and the result is the length of the sequence, 3, not the offset
  // after it, 4.
  EXPECT_EQ(utf8::decode("x\xe2\x82\xac", 1, cp), 3u);
  EXPECT_EQ(cp, U'\u20ac');
}
