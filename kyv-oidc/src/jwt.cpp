/*
 * Reads compact signed tokens and published key sets, and decides whether a token's signature and
 * claims hold. A key set becomes plain Jwk records first; DecodingKey::from_jwk checks the
 * parameters of one record and builds a key tied to a family. decode then splits the token,
 * matches the header's algorithm against the validation and the key family, verifies the signature
 * over the token's own text, and parses the payload only after that. Failures inside a token
 * travel as ErrorKind values through fail, while unusable keys are reported as an empty optional.
 */
#include "kyv_oidc/jwt.hpp"

#include <array>
#include <limits>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "kyv_base/codec.hpp"
#include "kyv_base/openssl.hpp"
#include "kyv_base/try.hpp"
#include "kyv_base/utf8.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_crypto/signing.hpp"

namespace kyv_oidc::jwt {
namespace {

using json = kyv_base::json::Json;
using kyv_base::json::Document;
using Name = ErrorKind::Name;

// Both name lookups scan this table, so a new enumerator needs a row here and a larger array size.
// Names match exactly, including case: "RS256" is found, while "rs256" and "none" are not.
constexpr std::array<std::pair<Algorithm, std::string_view>, 12> kAlgorithms{{
    {Algorithm::HS256, "HS256"}, {Algorithm::HS384, "HS384"}, {Algorithm::HS512, "HS512"},
    {Algorithm::ES256, "ES256"}, {Algorithm::ES384, "ES384"}, {Algorithm::RS256, "RS256"},
    {Algorithm::RS384, "RS384"}, {Algorithm::RS512, "RS512"}, {Algorithm::PS256, "PS256"},
    {Algorithm::PS384, "PS384"}, {Algorithm::PS512, "PS512"}, {Algorithm::EdDSA, "EdDSA"},
}};

// The names become part of error texts through to_string_lossy. The final return is reached only
// by a value that is not one of the enumerators.
std::string_view name_text(Name n) {
  switch (n) {
    case Name::InvalidToken: return "InvalidToken";
    case Name::InvalidSignature: return "InvalidSignature";
    case Name::InvalidAlgorithm: return "InvalidAlgorithm";
    case Name::ExpiredSignature: return "ExpiredSignature";
    case Name::ImmatureSignature: return "ImmatureSignature";
    case Name::InvalidIssuer: return "InvalidIssuer";
    case Name::InvalidAudience: return "InvalidAudience";
    case Name::MissingRequiredClaim: return "MissingRequiredClaim";
    case Name::InvalidClaimFormat: return "InvalidClaimFormat";
    case Name::Base64: return "Base64";
    case Name::Json: return "Json";
    case Name::Utf8: return "Utf8";
  }
  return "Unknown";
}

// The result converts to an expected of whatever value type the caller returns, so one helper
// serves the header, key and claim paths alike.
std::unexpected<ErrorKind> fail(Name n, std::optional<std::string> detail = std::nullopt) {
  return std::unexpected(ErrorKind(n, std::move(detail)));
}

// The views point into the token passed to split, so that text must outlive them.
struct Parts {
  std::string_view header, payload, signature, signing_input;
};

// Exactly three parts; a fourth dot would land in the header, which Base64url refuses anyway.
std::optional<Parts> split(std::string_view token) {
  // For "aa.bb.cc" the dots are at 2 and 5: the header is "aa", the payload "bb", the signature
  // "cc" and the signing input "aa.bb". Empty parts pass here, so ".." splits into three empty
  // views and is left to the later decoding steps.
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (token.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  return Parts{token.substr(0, d1), token.substr(d1 + 1, d2 - d1 - 1), token.substr(d2 + 1), token.substr(0, d2)};
}

// A Base64url part decoded and parsed as a JSON object.
[[nodiscard]] std::expected<Document, ErrorKind> decode_json_part(std::string_view part) {
  // The character view made below borrows from these bytes, so they have to stay alive until
  // parsing is done.
  auto raw = kyv_base::base64url_decode(part);
  if (!raw) return fail(Name::Base64, "invalid Base64url");
  auto text = kyv_base::as_chars(*raw);
  if (!kyv_base::utf8::valid(text)) return fail(Name::Utf8, "invalid UTF-8");
  auto doc = kyv_base::json::parse(text);
  if (!doc) return fail(Name::Json, doc.error().message());
  if (!doc->root().is_object()) return fail(Name::Json, "expected a JSON object");
  return std::move(*doc);
}

// Works on unverified text, so a successful result says only that the header is well formed.
// decode runs it again on the token it verifies instead of accepting a header from the caller.
[[nodiscard]] std::expected<Header, ErrorKind> header_from_part(std::string_view part) {
  KYV_TRY_LET(doc, decode_json_part(part));
  const json* j = &doc.root();
  auto alg = j->find("alg");
  if (alg == j->end()) return fail(Name::Json, "missing field `alg`");
  if (!alg->is_string()) return fail(Name::Json, "invalid type for `alg`");
  auto a = algorithm_from_name(alg->get_ref<const std::string&>());
  if (!a) return fail(Name::Json, fmt::format("unknown variant `{}`", alg->get_ref<const std::string&>()));
  // No extension is implemented here, so a header that makes one critical cannot be honoured.
  if (j->contains("crit")) return fail(Name::Json, "unsupported critical header parameter");
  // A null "kid" counts as absent, but a number or other type is an error, since ignoring it would
  // change which key gets chosen.
  Header h{*a, std::nullopt};
  if (auto kid = j->find("kid"); kid != j->end() && !kid->is_null()) {
    if (!kid->is_string()) return fail(Name::Json, "invalid type for `kid`");
    h.kid = kid->get<std::string>();
  }
  return h;
}

// ---- OpenSSL helpers ----

using Pkey = kyv_base::ossl::Pkey;
using Bn = kyv_base::ossl::Bignum;

// An absent member and undecodable Base64url both come back empty; the key builders refuse either
// one in the same way.
std::optional<kyv_base::Bytes> b64url_member(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return kyv_base::base64url_decode(*v);
}

// Builds a public key from the collected parameters, or returns null. The builder refers to pushed
// numbers and strings without copying them until OSSL_PARAM_BLD_to_param runs here, so callers
// must keep them alive through this call.
Pkey pkey_fromdata(const char* type, OSSL_PARAM_BLD* bld) {
  kyv_base::ossl::Params params(OSSL_PARAM_BLD_to_param(bld));
  kyv_base::ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  // Ownership of the raw pointer passes to the wrapper here, on the success path only.
  return Pkey(raw);
}

bool public_check(EVP_PKEY* key) {
  kyv_base::ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

// Returns null for a modulus or exponent outside the accepted ranges. The exponent may take at
// most 8 bytes; the common 65537 decodes to the three bytes 01 00 01.
Pkey rsa_key(const Jwk& jwk) {
  auto n = b64url_member(jwk.n), e = b64url_member(jwk.e);
  if (!n || !e || n->empty() || e->empty() || e->size() > 8) return nullptr;
  Bn bn_n(BN_bin2bn(n->data(), int(n->size()), nullptr));
  Bn bn_e(BN_bin2bn(e->data(), int(e->size()), nullptr));
  if (!bn_n || !bn_e) return nullptr;
  // Counts significant bits, so leading zero bytes in the encoded modulus do not help a short key
  // reach the minimum.
  int bits = BN_num_bits(bn_n.get());
  // RSA signature keys under 2048 bits are not acceptable for JWS; huge ones only cost time.
  if (bits < 2048 || bits > 8192) return nullptr;
  // An even exponent cannot belong to a valid RSA key, and with an exponent of one the signature
  // operation would leave its input unchanged.
  if (!BN_is_odd(bn_e.get()) || BN_is_one(bn_e.get())) return nullptr;
  kyv_base::ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
    return nullptr;
  return pkey_fromdata("RSA", bld.get());
}

// Both coordinates must have the full field length, leading zeros included: 32 bytes for P-256 and
// 48 for P-384. A shorter coordinate is refused, not padded.
Pkey ec_key(const Jwk& jwk, const char* group, std::size_t coord_len) {
  auto x = b64url_member(jwk.x), y = b64url_member(jwk.y);
  if (!x || !y || x->size() != coord_len || y->size() != coord_len) return nullptr;
  // 0x04 marks an uncompressed point, followed by x and then y, which makes 65 bytes for P-256 and
  // 97 for P-384.
  kyv_base::Bytes point{0x04};
  kyv_base::append(point, *x);
  kyv_base::append(point, *y);
  kyv_base::ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return nullptr;
  auto key = pkey_fromdata("EC", bld.get());
  // The point comes from outside: on the curve and not the identity, or no key.
  if (!key || !public_check(key.get())) return nullptr;
  return key;
}

// The engine's own strict rules: a canonical encoding of a point that is not of small order.
// A key such as the identity point would let one fixed signature verify every token.
std::optional<kyv_base::Bytes> ed25519_key(const Jwk& jwk) {
  // Yields the raw 32 bytes instead of an OpenSSL key, because verify hands them to the engine's
  // own Ed25519 check.
  auto x = b64url_member(jwk.x);
  if (!x || x->size() != 32) return std::nullopt;
  if (!kyv_crypto::keys::VerifyingKey::from_kind_bytes(kyv_crypto::keys::kind::Ed25519, *x)) return std::nullopt;
  return std::move(*x);
}

// The null result covers HMAC and EdDSA. verify does not reach this lookup with either: suits
// refuses the first, and the Ed25519 branch returns earlier.
const char* digest_name(Algorithm a) {
  switch (a) {
    case Algorithm::RS256: case Algorithm::PS256: case Algorithm::ES256: return "SHA256";
    case Algorithm::RS384: case Algorithm::PS384: case Algorithm::ES384: return "SHA384";
    case Algorithm::RS512: case Algorithm::PS512: return "SHA512";
    default: return nullptr;
  }
}

bool is_pss(Algorithm a) { return a == Algorithm::PS256 || a == Algorithm::PS384 || a == Algorithm::PS512; }

// JOSE carries ECDSA signatures as r||s of the coordinate size; OpenSSL wants DER.
std::optional<kyv_base::Bytes> ecdsa_der(const std::vector<std::uint8_t>& sig, std::size_t coord_len) {
  // The exact length fixes where r ends and s begins: a P-256 signature is 64 bytes, split at 32,
  // and a P-384 one is 96 bytes, split at 48.
  if (sig.size() != 2 * coord_len) return std::nullopt;
  kyv_base::ossl::EcdsaSig s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), int(coord_len), nullptr);
  BIGNUM* ss = BN_bin2bn(sig.data() + coord_len, int(coord_len), nullptr);
  // On success ECDSA_SIG_set0 takes ownership of both numbers, so they are freed by hand only in
  // this failure branch. BN_free accepts null, which covers the case where just one allocation
  // failed.
  if (!s || !r || !ss || ECDSA_SIG_set0(s.get(), r, ss) != 1) {
    BN_free(r);
    BN_free(ss);
    return std::nullopt;
  }
  // The first call only measures. The second writes and advances the pointer it is given, hence
  // the separate p, which leaves der itself untouched.
  int len = i2d_ECDSA_SIG(s.get(), nullptr);
  if (len <= 0) return std::nullopt;
  kyv_base::Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  if (i2d_ECDSA_SIG(s.get(), &p) != len) return std::nullopt;
  return der;
}

// A claim read as whole Unix seconds: JSON integers as they are (saturating), other numbers
// rounded down; nullopt when it is not a number.
std::optional<std::int64_t> numeric_date(const json& v) {
  // Unsigned has to be tested first, because is_number_integer is also true for unsigned values
  // and a number above the signed maximum would then wrap to a negative date.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                        : std::int64_t(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // 1700000000.9 becomes 1700000000 and -1.5 becomes -2. The 9.2e18 bounds lie just inside the
    // 64-bit range (about 9.223e18), so the cast below stays defined.
    double d = std::floor(v.get<double>());
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(d);
  }
  return std::nullopt;
}

// Adds without wrapping. Overflow needs both operands to have the same sign, so the sign of b
// tells which end of the range to return.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Presence and content are separate questions. The first loop demands the required names, treating
// null as missing; the later checks skip an absent claim. A name dropped from required_claims
// therefore becomes optional, but it is still checked when present.
[[nodiscard]] std::expected<void, ErrorKind> check_claims(const json& c, const Validation& v, std::int64_t now) {
  for (const auto& name : v.required_claims)
    if (auto it = c.find(name); it == c.end() || it->is_null()) return fail(Name::MissingRequiredClaim, name);

  if (v.validate_exp) {
    if (auto it = c.find("exp"); it != c.end() && !it->is_null()) {
      auto exp = numeric_date(*it);
      if (!exp) return fail(Name::InvalidClaimFormat, "exp");
      // The leeway is inclusive. With an "exp" of 1000 and a leeway of 60, a token still passes at
      // 1060 and is expired at 1061.
      if (*exp < sat_add(now, -v.leeway)) return fail(Name::ExpiredSignature);
    }
  }
  if (v.validate_nbf) {
    if (auto it = c.find("nbf"); it != c.end() && !it->is_null()) {
      auto nbf = numeric_date(*it);
      if (!nbf) return fail(Name::InvalidClaimFormat, "nbf");
      // The mirror case: with an "nbf" of 1000 and a leeway of 60, the token is accepted from 940
      // onward.
      if (*nbf > sat_add(now, v.leeway)) return fail(Name::ImmatureSignature);
    }
  }
  if (auto it = c.find("iss"); it != c.end() && !it->is_null()) {
    if (!it->is_string()) return fail(Name::InvalidClaimFormat, "iss");
    if (it->get_ref<const std::string&>() != v.issuer) return fail(Name::InvalidIssuer);
  }
  if (v.validate_aud) {
    if (auto it = c.find("aud"); it != c.end() && !it->is_null()) {
      bool found = false;
      if (it->is_string()) {
        found = it->get_ref<const std::string&>() == v.audience;
      } else if (it->is_array()) {
        // The loop does not stop at a match, so one entry that is not text spoils the array:
        // ["app", 5] fails with InvalidClaimFormat even when the audience is "app".
        for (const auto& a : *it) {
          if (!a.is_string()) return fail(Name::InvalidClaimFormat, "aud");
          found = found || a.get_ref<const std::string&>() == v.audience;
        }
      } else {
        return fail(Name::InvalidClaimFormat, "aud");
      }
      if (!found) return fail(Name::InvalidAudience);
    }
  }
  return {};
}

}  // namespace

std::optional<Algorithm> algorithm_from_name(std::string_view name) {
  for (auto [a, n] : kAlgorithms)
    if (n == name) return a;
  return std::nullopt;
}

// Falls back to an empty view for a value without a table row.
std::string_view algorithm_name(Algorithm a) {
  for (auto [x, n] : kAlgorithms)
    if (x == a) return n;
  return "";
}

bool is_hmac(Algorithm a) { return a == Algorithm::HS256 || a == Algorithm::HS384 || a == Algorithm::HS512; }

std::string ErrorKind::to_string_lossy() const {
  std::string s(name_text(name_));
  // The detail is put between the quotes as it is, with no escaping, so the result is for reading
  // and not for parsing back.
  if (detail_) s += fmt::format("(\"{}\")", *detail_);
  return s;
}

[[nodiscard]] std::expected<Header, ErrorKind> decode_header(std::string_view token) {
  auto parts = split(token);
  if (!parts) return fail(Name::InvalidToken);
  return header_from_part(parts->header);
}

[[nodiscard]] std::expected<JwkSet, std::string> parse_jwk_set(std::string_view text) {
  using kyv_base::json::Mode;
  using kyv_base::json::RecordReader;
  using kyv_base::json::Result;
  // Lenient: published keys carry many members ("alg", "use", "x5c", ...) that are not used here.
  auto read_jwk = [](const json& v) -> Result<Jwk> {
    // The reader gathers the members first and its verdict comes from finish, so k must not be
    // used before that call has succeeded. An unfamiliar "kty" is still kept here; from_jwk
    // refuses it if that key is chosen.
    RecordReader r(v, Mode::Lenient);
    Jwk k;
    k.kty = r.req<std::string>("kty");
    k.kid = r.opt<std::string>("kid");
    k.n = r.opt<std::string>("n");
    k.e = r.opt<std::string>("e");
    k.crv = r.opt<std::string>("crv");
    k.x = r.opt<std::string>("x");
    k.y = r.opt<std::string>("y");
    KYV_TRY(r.finish());
    return k;
  };
  // Repeated members are refused while parsing, because the lenient readers below work on the
  // finished tree.
  auto doc = kyv_base::json::parse(text, kyv_base::json::Duplicates::Refuse, kyv_protocol::client::kMaxAnswerValues);
  if (!doc) return std::unexpected(doc.error().message());
  RecordReader r(doc->root(), Mode::Lenient);
  JwkSet set;
  set.keys = r.req_with("keys", [&](const json& v) { return kyv_base::json::read_array(v, read_jwk); });
  if (auto ok = r.finish(); !ok) {
    const auto& e = ok.error();
    // Prefixes the message with the place of the failure when the reader recorded one, and
    // otherwise gives the message alone.
    return std::unexpected(e.path().empty() ? e.message() : e.path() + ": " + e.message());
  }
  return set;
}

// Either key or ed25519 is filled, depending on the family. rsa_bytes is set only for RSA and
// stays 0 for the others.
struct DecodingKey::Impl {
  Pkey key;                    // RSA and EC
  kyv_base::Bytes ed25519;     // the public key, checked when built
  std::size_t rsa_bytes = 0;
};

DecodingKey::DecodingKey(Family f, std::unique_ptr<Impl> impl) : family_(f), impl_(std::move(impl)) {}
// The moves and the destructor are defined here because the header only declares Impl, and
// unique_ptr needs the complete type to destroy it. A moved-from key holds no Impl, so verify must
// not be called on it.
DecodingKey::DecodingKey(DecodingKey&&) noexcept = default;
DecodingKey& DecodingKey::operator=(DecodingKey&&) noexcept = default;
DecodingKey::~DecodingKey() = default;

// The type and curve together select the family. A missing "crv" compares unequal to each curve
// name, so an EC or OKP key without one falls to the final refusal.
std::optional<DecodingKey> DecodingKey::from_jwk(const Jwk& jwk) {
  auto impl = std::make_unique<Impl>();
  Family f;
  if (jwk.kty == "RSA") {
    f = Family::Rsa;
    impl->key = rsa_key(jwk);
    // The modulus size in bytes, 256 for a 2048-bit key, which verify later demands as the exact
    // signature length.
    if (impl->key) impl->rsa_bytes = static_cast<std::size_t>(EVP_PKEY_get_size(impl->key.get()));
  } else if (jwk.kty == "EC" && jwk.crv == "P-256") {
    f = Family::EcP256;
    impl->key = ec_key(jwk, "P-256", 32);
  } else if (jwk.kty == "EC" && jwk.crv == "P-384") {
    f = Family::EcP384;
    impl->key = ec_key(jwk, "P-384", 48);
  } else if (jwk.kty == "OKP" && jwk.crv == "Ed25519") {
    auto key = ed25519_key(jwk);
    if (!key) return std::nullopt;
    impl->ed25519 = std::move(*key);
    return DecodingKey(Family::Ed25519, std::move(impl));
  } else {
    return std::nullopt;
  }
  if (!impl->key) return std::nullopt;
  return DecodingKey(f, std::move(impl));
}

// Binds algorithms to key families, so a token cannot have a key used under a scheme of another
// family. The default branch covers the HMAC algorithms, which no public key suits.
bool DecodingKey::suits(Algorithm a) const {
  switch (a) {
    case Algorithm::RS256: case Algorithm::RS384: case Algorithm::RS512:
    case Algorithm::PS256: case Algorithm::PS384: case Algorithm::PS512: return family_ == Family::Rsa;
    case Algorithm::ES256: return family_ == Family::EcP256;
    case Algorithm::ES384: return family_ == Family::EcP384;
    case Algorithm::EdDSA: return family_ == Family::Ed25519;
    default: return false;
  }
}

bool DecodingKey::verify(Algorithm a, std::string_view input, const std::vector<std::uint8_t>& sig) const {
  if (!suits(a)) return false;
  // Strict Ed25519 (S below the group order, no small-order R, canonical encodings), as the
  // engine verifies it.
  if (family_ == Family::Ed25519)
    return kyv_crypto::keys::ed25519_verify(impl_->ed25519, kyv_base::as_bytes(input), sig).has_value();
  // Declared outside the ECDSA branch because sig_ptr may point into it until the final call.
  kyv_base::Bytes der;
  const std::uint8_t* sig_ptr = sig.data();
  std::size_t sig_len = sig.size();
  if (family_ == Family::Rsa && sig.size() != impl_->rsa_bytes) return false;
  if (family_ == Family::EcP256 || family_ == Family::EcP384) {
    auto d = ecdsa_der(sig, family_ == Family::EcP256 ? 32 : 48);
    if (!d) return false;
    der = std::move(*d);
    sig_ptr = der.data();
    sig_len = der.size();
  }
  kyv_base::ossl::MdCtx md(EVP_MD_CTX_new());
  // Set by the init call below and owned by md, so it is not freed here. The padding has to be
  // configured between that init and the verification.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit_ex(md.get(), &pctx, digest_name(a), nullptr, nullptr, impl_->key.get(), nullptr) != 1)
    return false;
  if (family_ == Family::Rsa) {
    if (is_pss(a)) {
      const EVP_MD* h = EVP_get_digestbyname(digest_name(a));
      // PSS uses the signature's digest for MGF1 too, and a salt exactly as long as that digest,
      // 32 bytes for PS256. Another salt length makes the signature fail.
      if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
          EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, h) != 1 ||
          EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)
        return false;
    } else if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      return false;
    }
  }
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for an error;
  // comparing with 1 turns both into a refusal.
  return EVP_DigestVerify(md.get(), sig_ptr, sig_len, reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
}

[[nodiscard]] std::expected<kyv_base::json::Document, ErrorKind> decode(std::string_view token, const DecodingKey& key, const Validation& v,
                                                std::int64_t now) {
  // Checked before the token is touched: a mismatch here lies between the caller's validation and
  // the key, whatever the token says.
  if (!key.suits(v.algorithm)) return fail(Name::InvalidAlgorithm);
  auto parts = split(token);
  if (!parts) return fail(Name::InvalidToken);
  KYV_TRY_LET(header, header_from_part(parts->header));
  if (header.alg != v.algorithm) return fail(Name::InvalidAlgorithm);
  auto sig = kyv_base::base64url_decode(parts->signature);
  if (!sig) return fail(Name::Base64, "invalid Base64url");
  // The signature covers the original encoded text, so the signing input is the token's own slice
  // and is never re-encoded from parsed JSON.
  if (!key.verify(header.alg, parts->signing_input, *sig)) return fail(Name::InvalidSignature);
  // The payload is parsed only now, so its content is not interpreted until the signature has
  // held.
  KYV_TRY_LET(claims, decode_json_part(parts->payload));
  KYV_TRY(check_claims(claims.root(), v, now));
  return claims;
}

}  // namespace kyv_oidc::jwt
