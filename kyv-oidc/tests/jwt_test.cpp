// Token signatures and JWK keys at the JWS layer, against keys and tokens made by the
// independent test signer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_oidc/jwt.hpp"
#include "kyv_testing/jose.hpp"

namespace {

using namespace kyv_oidc::jwt;
using kyv_testing::jose::KeyKind;
using kyv_testing::jose::TestKey;
using json = nlohmann::json;
using N = ErrorKind::Name;

// Passed as the current time to the decode calls below, so an edge such as exp 60 s ago is exact
// to the second whenever the tests run.
constexpr std::int64_t kNow = 1'700'000'000;

// Goes through the text form and parse_jwk_set instead of filling a Jwk by hand. A key given here
// must therefore get through the set parser, so that the refusals expected from
// DecodingKey::from_jwk come from building the key and not from reading it.
Jwk to_jwk(const json& j) {
  auto set = parse_jwk_set(json{{"keys", json::array({j})}}.dump());
  EXPECT_TRUE(set.has_value()) << set.error();
  return set->keys.at(0);
}

DecodingKey key_of(KeyKind k) {
  auto key = DecodingKey::from_jwk(to_jwk(TestKey::get(k).public_jwk()));
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// A claim set that passes validation() as it stands: exp lies 300 s ahead and iss and aud match.
// Tests change one claim of it, which leaves that claim as the reason for a refusal.
json claims() {
  return {{"iss", "https://idp.example"}, {"aud", "client-1"}, {"sub", "u1"},
          {"exp", kNow + 300}, {"iat", kNow}};
}

Validation validation(Algorithm a) { return Validation{a, "https://idp.example", "client-1"}; }

// Picks the signing key from alg, so header, key id and signature agree. A mismatch has to be
// brought in through the key or the Validation given to decode.
std::string token(std::string_view alg, const json& c = claims()) {
  auto& k = TestKey::get(kyv_testing::jose::key_kind_for(alg));
  return kyv_testing::jose::sign_token(k, {{"alg", alg}, {"kid", k.kid()}}, c);
}

TEST(JwsSignatures, EveryAllowedAlgorithmVerifiesAndAnyAlteredByteFails) {
  for (const char* alg : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "EdDSA"}) {
    SCOPED_TRACE(alg);
    auto a = *algorithm_from_name(alg);
    auto key = key_of(kyv_testing::jose::key_kind_for(alg));
    std::string t = token(alg);
    auto ok = decode(t, key, validation(a), kNow);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string_lossy();
    EXPECT_EQ(ok->root().value("sub", ""), "u1");

    // A changed signature byte, and a changed claim under the old signature.
    std::string bad_sig = t;
    // Swapping 'A' for 'B', or anything else for 'A', guarantees a real change. The fifth
    // character from the end is used because the last one may carry unused bits: 64 bytes take 86
    // characters, and the final one holds only 2 bits of data.
    bad_sig[bad_sig.size() - 5] = bad_sig[bad_sig.size() - 5] == 'A' ? 'B' : 'A';
    EXPECT_EQ(decode(bad_sig, key, validation(a), kNow).error(), ErrorKind(N::InvalidSignature));
    auto c = claims();
    c["sub"] = "u2";
    std::string swapped = token(alg, c);
    // Both tokens have the same header and are properly signed. Joining the new claims to the old
    // signature leaves the payload as the only part that the signature does not cover.
    std::string forged = swapped.substr(0, swapped.rfind('.')) + t.substr(t.rfind('.'));
    EXPECT_EQ(decode(forged, key, validation(a), kNow).error(), ErrorKind(N::InvalidSignature));
  }
}

// Where the key is of the wrong type, the signature could not verify either, so the expected error
// matters: InvalidAlgorithm instead of InvalidSignature shows that the fit of key and algorithm is
// settled before the signature is looked at.
TEST(JwsSignatures, KeyMustFitTheAlgorithm) {
  auto rsa = key_of(KeyKind::Rsa2048);
  auto p256 = key_of(KeyKind::P256);
  auto p384 = key_of(KeyKind::P384);
  auto ed = key_of(KeyKind::Ed25519);
  // The key's own type decides, whatever the header claims.
  EXPECT_EQ(decode(token("RS256"), p256, validation(Algorithm::RS256), kNow).error(), ErrorKind(N::InvalidAlgorithm));
  EXPECT_EQ(decode(token("ES256"), p384, validation(Algorithm::ES256), kNow).error(), ErrorKind(N::InvalidAlgorithm));
  EXPECT_EQ(decode(token("ES384"), p256, validation(Algorithm::ES384), kNow).error(), ErrorKind(N::InvalidAlgorithm));
  EXPECT_EQ(decode(token("EdDSA"), rsa, validation(Algorithm::EdDSA), kNow).error(), ErrorKind(N::InvalidAlgorithm));
  EXPECT_EQ(decode(token("ES256"), ed, validation(Algorithm::ES256), kNow).error(), ErrorKind(N::InvalidAlgorithm));
  // A header algorithm other than the one the check allows.
  EXPECT_EQ(decode(token("RS384"), rsa, validation(Algorithm::RS256), kNow).error(), ErrorKind(N::InvalidAlgorithm));
  // HMAC can never be checked with a public key.
  auto hs = kyv_testing::jose::sign_hs256("secret", {{"alg", "HS256"}}, claims());
  // Header and Validation both say HS256 here, so the refusal comes from the RSA key and not from
  // a mismatch between the two names.
  EXPECT_EQ(decode(hs, rsa, validation(Algorithm::HS256), kNow).error(), ErrorKind(N::InvalidAlgorithm));
}

TEST(JwsSignatures, EcdsaWantsJoseRAndS) {
  // A DER-encoded signature, or r||s of the wrong size, is not a JWS ECDSA signature.
  auto key = key_of(KeyKind::P256);
  std::string t = token("ES256");
  // The signing input is header and payload with the dot between them, without the dot before the
  // signature.
  std::string input = t.substr(0, t.rfind('.'));
  // A new signature over the same input. It is valid in itself, so the variants below fail for
  // their form alone.
  std::string rs = TestKey::get(KeyKind::P256).sign("ES256", input);
  // r and s take 32 bytes each for P-256. The splits at offset 32 rely on this, hence the fatal
  // check.
  ASSERT_EQ(rs.size(), 64u);
  std::string der;  // SEQUENCE { INTEGER r, INTEGER s } with a leading zero kept out for simplicity
  // DER integers are signed and minimal. Leading zeros go unless the next byte has its top bit
  // set, and a value starting with such a byte gets a zero in front: 00 7f becomes 7f, while 80
  // becomes 00 80.
  auto integer = [](std::string v) {
    while (v.size() > 1 && v[0] == 0 && !(static_cast<unsigned char>(v[1]) & 0x80)) v.erase(0, 1);
    if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(v.begin(), '\0');
    return std::string{0x02, char(v.size())} + v;
  };
  std::string body = integer(rs.substr(0, 32)) + integer(rs.substr(32));
  // One length byte is enough: an integer has at most 33 bytes plus 2 for tag and length, so the
  // body is at most 70 bytes, below the 128 where DER needs the long form.
  der = std::string{0x30, char(body.size())} + body;
  // In turn the DER form, 63 bytes and 65 bytes.
  for (const std::string& sig : {der, rs.substr(1), rs + std::string(1, '\0')}) {
    std::string bad = input + "." + kyv_testing::jose::b64url(sig);
    EXPECT_EQ(decode(bad, key, validation(Algorithm::ES256), kNow).error(), ErrorKind(N::InvalidSignature));
  }
  // The r||s form of a P-256 signature whose r and s are both zero is refused, not crashed on.
  std::string zero = input + "." + kyv_testing::jose::b64url(std::string(64, '\0'));
  EXPECT_EQ(decode(zero, key, validation(Algorithm::ES256), kNow).error(), ErrorKind(N::InvalidSignature));
}

// The altered copies change one field of a good key, so the refusal can be traced to that field.
TEST(JwkKeys, UnusableKeysAreNotBuilt) {
  auto p256 = TestKey::get(KeyKind::P256).public_jwk();
  auto off_curve = p256;
  // y becomes 1, written at the full 32 bytes, so the length is right and only a check of the
  // curve equation can refuse the point.
  off_curve["y"] = kyv_testing::jose::b64url(std::string(31, '\0') + "\x01");
  auto short_x = p256;
  short_x["x"] = kyv_testing::jose::b64url(std::string(31, '\x07'));
  auto wrong_crv = p256;
  // The coordinates stay at the 32 bytes of P-256, where P-384 needs 48.
  wrong_crv["crv"] = "P-384";
  auto ed = TestKey::get(KeyKind::Ed25519).public_jwk();
  auto ed_short = ed;
  ed_short["x"] = kyv_testing::jose::b64url(std::string(31, '\x07'));
  auto ed_identity = ed;  // the neutral point, of order 1
  // Ed25519 writes y in little-endian order, so a first byte of 1 followed by zeros is y = 1.
  ed_identity["x"] = kyv_testing::jose::b64url(std::string("\x01") + std::string(31, '\0'));
  auto ed_order_two = ed;  // (0, -1)
  // p is 2^255 - 19, whose little-endian form starts with ed and ends with 7f. Starting with ec
  // instead gives p - 1, which is -1.
  ed_order_two["x"] = kyv_testing::jose::b64url(std::string("\xec") + std::string(30, '\xff') + "\x7f");
  auto ed_non_canonical = ed;  // y = p + 1, the neutral point written with a y not below p
  ed_non_canonical["x"] = kyv_testing::jose::b64url(std::string("\xee") + std::string(30, '\xff') + "\x7f");
  auto rsa = TestKey::get(KeyKind::Rsa2048).public_jwk();
  auto rsa_even_e = rsa;
  // The explicit length keeps the two zero bytes, at which a plain C string would end. The value
  // is 65536, which is even.
  rsa_even_e["e"] = kyv_testing::jose::b64url(std::string("\x01\x00\x00", 3));
  auto rsa_no_n = rsa;
  rsa_no_n.erase("n");
  auto rsa_padded_b64 = rsa;
  // JWK numbers are Base64url without padding, so the '=' signs are the defect.
  rsa_padded_b64["e"] = "AQAB==";

  const std::vector<std::pair<const char*, json>> cases{
      {"RSA 1024", TestKey::get(KeyKind::Rsa1024).public_jwk()},
      {"P-521", TestKey::get(KeyKind::P521).public_jwk()},
      {"point off the curve", off_curve},
      {"short coordinate", short_x},
      {"curve and coordinates disagree", wrong_crv},
      {"short Ed25519 key", ed_short},
      {"Ed25519 identity point", ed_identity},
      {"Ed25519 point of order two", ed_order_two},
      {"Ed25519 y not below p", ed_non_canonical},
      {"even exponent", rsa_even_e},
      {"no modulus", rsa_no_n},
      {"padded Base64", rsa_padded_b64},
      {"symmetric key", json{{"kty", "oct"}, {"k", "c2VjcmV0"}}},
      {"unknown type", json{{"kty", "XYZ"}}},
  };
  // to_jwk has to succeed even for the unknown type and the missing modulus: a key that cannot be
  // used fails when it is built and does not spoil the set it came in.
  for (const auto& [name, j] : cases) EXPECT_FALSE(DecodingKey::from_jwk(to_jwk(j)).has_value()) << name;
}

TEST(JwkKeys, KeySetShape) {
  // An unknown member of the set and a key of unknown type are both tolerated, and the second key
  // keeps its place in the list.
  auto ok = parse_jwk_set(R"({"keys":[{"kty":"RSA","kid":"a","n":"AQAB","e":"AQAB","alg":"RS256"},{"kty":"zz"}],"x":1})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->keys.size(), 2u);
  EXPECT_EQ(ok->keys[0].kid, "a");
  EXPECT_FALSE(ok->keys[1].kid.has_value());

  // kty is required, kid must be a string when present, and a repeated name is refused both in the
  // set and inside a key. A plain nlohmann parse accepts repeated names, so the parser has to look
  // for them itself.
  for (const char* bad : {"", "[]", "{}", R"({"keys":{}})", R"({"keys":[1]})", R"({"keys":[{"kid":"a"}]})",
                          R"({"keys":[{"kty":"RSA","kid":7}]})", R"({"keys":[],"keys":[]})",
                          R"({"keys":[{"kty":"RSA","kty":"EC"}]})"})
    EXPECT_FALSE(parse_jwk_set(bad).has_value()) << bad;
}

TEST(JwsHeader, DecodesOnlyThreePartTokensWithAKnownAlgorithm) {
  auto b = [](std::string_view s) { return kyv_testing::jose::b64url(s); };
  // Only the header is judged: the signature part is arbitrary text, and the x5t member of the
  // wrong type is ignored.
  auto h = decode_header(b(R"({"alg":"ES256","kid":"k1","typ":"JWT","x5t":7})") + ".e30.sig");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->alg, Algorithm::ES256);
  EXPECT_EQ(h->kid, "k1");
  // A null kid counts as absent. HS512 is a known name, so it decodes here although a public key
  // can never verify it, and the two empty parts still count as parts.
  EXPECT_FALSE(decode_header(b(R"({"alg":"HS512","kid":null})") + "..")->kid.has_value());

  // Covers the number of parts, padding, names that are unknown or in the wrong case, repeated
  // names, a kid that is not valid UTF-8 text, and crit, which is refused even as an empty list.
  const std::vector<std::string> bad{
      "",
      b(R"({"alg":"RS256"})"),
      b(R"({"alg":"RS256"})") + ".e30",
      b(R"({"alg":"RS256"})") + ".e30.s.x",
      b(R"({"alg":"RS256"})") + "=.e30.s",
      b("not json") + ".e30.s",
      b(R"(["RS256"])") + ".e30.s",
      b(R"({"alg":"none"})") + ".e30.",
      b(R"({"alg":"ES512"})") + ".e30.s",
      b(R"({"alg":"rs256"})") + ".e30.s",
      b(R"({"typ":"JWT"})") + ".e30.s",
      b(R"({"alg":"RS256","alg":"HS256"})") + ".e30.s",
      b(R"({"alg":"RS256","kid":1})") + ".e30.s",
      b("{\"alg\":\"RS256\",\"kid\":\"\xff\"}") + ".e30.s",
      b(R"({"alg":"RS256","crit":["exp"],"exp":1})") + ".e30.s",
      b(R"({"alg":"RS256","crit":[]})") + ".e30.s",
  };
  for (const auto& t : bad) EXPECT_FALSE(decode_header(t).has_value()) << t;
}

TEST(JwtClaims, RegisteredClaimChecks) {
  auto key = key_of(KeyKind::Ed25519);
  // Signs the changed claims anew, so the signature holds and the result depends on the claims.
  auto check = [&](const json& c) { return decode(token("EdDSA", c), key, validation(Algorithm::EdDSA), kNow); };
  auto with = [](const char* k, json v) {
    auto c = claims();
    // A discarded value means "remove the claim". Null cannot serve for that, because a claim that
    // is present but null is a case of its own.
    if (v.is_discarded()) c.erase(k);
    else c[k] = std::move(v);
    return c;
  };
  const json gone = json(json::value_t::discarded);
  struct Case {
    const char* name;
    json claims;
    // Empty when the token should be accepted.
    std::optional<ErrorKind> want;
  };
  // The leeway is 60 s and includes its edge: exp at kNow - 60 passes and kNow - 61 fails, with
  // nbf mirrored. Issuers are compared as exact text, so one trailing slash makes another issuer.
  // One matching entry is enough in an audience list.
  const std::vector<Case> cases{
      {"exp 60 s ago", with("exp", kNow - 60), std::nullopt},
      {"exp 61 s ago", with("exp", kNow - 61), ErrorKind(N::ExpiredSignature)},
      {"exp as a fraction", with("exp", double(kNow) + 0.5), std::nullopt},
      {"exp as a text", with("exp", "soon"), ErrorKind(N::InvalidClaimFormat, "exp")},
      {"nbf 60 s ahead", with("nbf", kNow + 60), std::nullopt},
      {"nbf 61 s ahead", with("nbf", kNow + 61), ErrorKind(N::ImmatureSignature)},
      {"no exp", with("exp", gone), ErrorKind(N::MissingRequiredClaim, "exp")},
      {"null exp", with("exp", nullptr), ErrorKind(N::MissingRequiredClaim, "exp")},
      {"no iss", with("iss", gone), ErrorKind(N::MissingRequiredClaim, "iss")},
      {"no aud", with("aud", gone), ErrorKind(N::MissingRequiredClaim, "aud")},
      {"no sub", with("sub", gone), ErrorKind(N::MissingRequiredClaim, "sub")},
      {"other issuer", with("iss", "https://idp.example/"), ErrorKind(N::InvalidIssuer)},
      {"iss as a list", with("iss", json::array({"https://idp.example"})), ErrorKind(N::InvalidClaimFormat, "iss")},
      {"other audience", with("aud", "client-2"), ErrorKind(N::InvalidAudience)},
      {"audience list with ours", with("aud", json::array({"x", "client-1"})), std::nullopt},
      {"audience list without ours", with("aud", json::array({"x", "y"})), ErrorKind(N::InvalidAudience)},
      {"audience as a number", with("aud", 5), ErrorKind(N::InvalidClaimFormat, "aud")},
      // Seconds far out of range must not wrap around.
      {"exp beyond 64 bits", with("exp", 1e300), std::nullopt},
      {"exp hugely negative", with("exp", -1e300), ErrorKind(N::ExpiredSignature)},
  };
  for (const auto& c : cases) {
    auto r = check(c.claims);
    if (!c.want) EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string_lossy();
    else EXPECT_EQ(r.has_value() ? std::string("accepted") : r.error().to_string_lossy(), c.want->to_string_lossy())
        << c.name;
  }
}

TEST(JwtClaims, PayloadMustBeOneJsonObject) {
  auto key = key_of(KeyKind::Ed25519);
  auto& k = TestKey::get(KeyKind::Ed25519);
  std::string header = kyv_testing::jose::b64url(R"({"alg":"EdDSA"})");
  // Signs the payload bytes as given. token() builds its payload from a json value, which cannot
  // hold cut-off text or a repeated name.
  auto signed_payload = [&](std::string_view payload) {
    std::string input = header + "." + kyv_testing::jose::b64url(payload);
    return input + "." + kyv_testing::jose::b64url(k.sign("EdDSA", input));
  };
  auto name = [&](std::string_view payload) {
    auto r = decode(signed_payload(payload), key, validation(Algorithm::EdDSA), kNow);
    // InvalidToken stands for "accepted" here. No case expects it, so a payload let through by
    // mistake fails the comparison.
    return r.has_value() ? N::InvalidToken : r.error().name();
  };
  EXPECT_EQ(name("[1]"), N::Json);
  EXPECT_EQ(name("{"), N::Json);
  EXPECT_EQ(name(R"({"sub":"a","sub":"b"})"), N::Json);
  // The byte c3 opens a two-byte UTF-8 sequence that the quote does not complete. This is reported
  // apart from a JSON syntax error.
  EXPECT_EQ(name("{\"sub\":\"\xc3\"}"), N::Utf8);
}

// The validator's messages carry these names after "token invalid: ", so a change here also
// changes the texts expected of the validator.
TEST(JwtErrors, LossyNames) {
  EXPECT_EQ(ErrorKind(N::MissingRequiredClaim, "sub").to_string_lossy(), "MissingRequiredClaim(\"sub\")");
  EXPECT_EQ(ErrorKind(N::ExpiredSignature).to_string_lossy(), "ExpiredSignature");
  EXPECT_EQ(ErrorKind(N::InvalidSignature).to_string_lossy(), "InvalidSignature");
}

}  // namespace
