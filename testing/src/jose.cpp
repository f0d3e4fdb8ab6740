/*
 * Makes signing keys and JSON Web Tokens with OpenSSL. A key is generated at most once per kind
 * and kept for the process, so a signature from TestKey::sign fits the JWK that public_jwk gives
 * for that kind. Tokens are header.claims.signature, where sign_token asks the key, sign_hs256
 * computes an HMAC and unsigned_token leaves the last part empty. Key and header are passed
 * separately, so a token whose alg does not fit its key can be built too.
 */
#include "kyv_testing/jose.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include "kyv_base/codec.hpp"
#include "kyv_base/openssl.hpp"

namespace kyv_testing::jose {
namespace {

using Pkey = kyv_base::ossl::Pkey;

[[noreturn]] void signer_fail(const char* what) { throw std::runtime_error(std::string("test signer: ") + what); }

Pkey generate(KeyKind kind) {
  EVP_PKEY* k = nullptr;
  switch (kind) {
    case KeyKind::Rsa2048: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)); break;
    case KeyKind::Rsa1024: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)); break;
    case KeyKind::P256: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case KeyKind::P384: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case KeyKind::P521: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"); break;
    case KeyKind::Ed25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  if (!k) signer_fail("key generation failed");
  return Pkey(k);
}

// Gives the number big-endian, zero-padded on the left to pad_to bytes, or in its shortest form
// when pad_to is 0. The RSA exponent 65537 becomes the three bytes 01 00 01.
std::string bn_param(EVP_PKEY* k, const char* name, std::size_t pad_to = 0) {
  // Starts as null so that OpenSSL allocates the number, which is then freed here.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) signer_fail("missing key parameter");
  std::size_t len = std::max<std::size_t>(pad_to, std::size_t(BN_num_bytes(bn)));
  std::string out(len, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), int(len));
  BN_free(bn);
  return out;
}

// Bytes in one curve coordinate, the field's bits rounded up: P-521 needs 66, because 65 bytes
// hold only 520 bits. For the other kinds 0 tells sign() to skip the DER conversion.
std::size_t coord_len(KeyKind k) {
  switch (k) {
    case KeyKind::P256: return 32;
    case KeyKind::P384: return 48;
    case KeyKind::P521: return 66;
    default: return 0;
  }
}

const char* kid_of(KeyKind k) {
  switch (k) {
    case KeyKind::Rsa2048: return "rsa-2048";
    case KeyKind::Rsa1024: return "rsa-1024";
    case KeyKind::P256: return "ec-p256";
    case KeyKind::P384: return "ec-p384";
    case KeyKind::P521: return "ec-p521";
    case KeyKind::Ed25519: return "ed25519";
  }
  return "";
}

// Reads the hash from the last three digits, so RS256, PS256 and ES256 share SHA256. EdDSA matches
// none of them and gives null.
const char* digest_of(std::string_view alg) {
  if (alg.ends_with("256")) return "SHA256";
  if (alg.ends_with("384")) return "SHA384";
  if (alg.ends_with("512")) return "SHA512";
  return nullptr;
}

}  // namespace

struct TestKey::Impl {
  Pkey key;
};

TestKey::TestKey(KeyKind kind, std::string kid, std::unique_ptr<Impl> impl)
    : kind_(kind), kid_(std::move(kid)), impl_(std::move(impl)) {}
TestKey::~TestKey() = default;

const TestKey& TestKey::get(KeyKind kind) {
  static std::mutex m;
  static std::array<std::unique_ptr<TestKey>, 6> keys;
  std::lock_guard lock(m);
  // The kind's number is the index, so it must stay below 6 and a new kind needs a larger array.
  // Slots are filled once and not replaced, so returned references stay valid.
  auto& slot = keys[static_cast<std::size_t>(kind)];
  if (!slot) slot.reset(new TestKey(kind, kid_of(kind), std::make_unique<Impl>(Impl{generate(kind)})));
  return *slot;
}

nlohmann::json TestKey::public_jwk(std::optional<std::string> kid) const {
  nlohmann::json j;
  EVP_PKEY* k = impl_->key.get();
  switch (kind_) {
    case KeyKind::Rsa2048:
    case KeyKind::Rsa1024:
      j["kty"] = "RSA";
      j["n"] = b64url(bn_param(k, OSSL_PKEY_PARAM_RSA_N));
      j["e"] = b64url(bn_param(k, OSSL_PKEY_PARAM_RSA_E));
      break;
    case KeyKind::P256:
    case KeyKind::P384:
    case KeyKind::P521:
      j["kty"] = "EC";
      j["crv"] = kind_ == KeyKind::P256 ? "P-256" : kind_ == KeyKind::P384 ? "P-384" : "P-521";
      // A JWK needs coordinates at full width; without the padding one that begins with a zero
      // byte would come out short.
      j["x"] = b64url(bn_param(k, OSSL_PKEY_PARAM_EC_PUB_X, coord_len(kind_)));
      j["y"] = b64url(bn_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, coord_len(kind_)));
      break;
    case KeyKind::Ed25519: {
      std::string raw(32, '\0');
      std::size_t len = raw.size();
      if (EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1) signer_fail("raw key");
      j["kty"] = "OKP";
      j["crv"] = "Ed25519";
      j["x"] = b64url(raw);
      break;
    }
  }
  j["use"] = "sig";
  if (kid) j["kid"] = *kid;
  return j;
}

std::string TestKey::sign(std::string_view alg, std::string_view input) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing and OpenSSL refuses a digest for it, so it gets null whatever alg
  // says.
  const char* dn = kind_ == KeyKind::Ed25519 ? nullptr : digest_of(alg);
  if (EVP_DigestSignInit_ex(md, &pctx, dn, nullptr, nullptr, impl_->key.get(), nullptr) != 1) signer_fail("sign init");
  // PS algorithms use PSS padding with a salt as long as the digest, 32 bytes for PS256. Other RSA
  // signatures keep OpenSSL's default PKCS #1 v1.5 padding.
  if (alg.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(input.data());
  // This call asks for the largest possible size. The next one sets len to the real size, which
  // can be smaller for DER-coded ECDSA, hence the resize.
  if (EVP_DigestSign(md, nullptr, &len, in, input.size()) != 1) signer_fail("sign size");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) != 1) signer_fail("sign");
  sig.resize(len);
  EVP_MD_CTX_free(md);
  if (std::size_t n = coord_len(kind_)) {
    // DER to JOSE r||s.
    auto p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
    if (!es) signer_fail("ecdsa der");
    // r and s each fill n bytes, zero-padded on the left: 64 bytes in all for P-256, 132 for
    // P-521.
    std::string out(2 * n, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(out.data()), int(n));
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(out.data() + n), int(n));
    ECDSA_SIG_free(es);
    return out;
  }
  return sig;
}

// The RS and PS names reach the last line, and so does any name not listed.
KeyKind key_kind_for(std::string_view alg) {
  if (alg == "ES256") return KeyKind::P256;
  if (alg == "ES384") return KeyKind::P384;
  if (alg == "ES512") return KeyKind::P521;
  if (alg == "EdDSA") return KeyKind::Ed25519;
  return KeyKind::Rsa2048;
}

std::string b64url(std::string_view bytes) { return kyv_base::base64url_encode(kyv_base::as_bytes(bytes)); }

std::string compact(const nlohmann::json& header, const nlohmann::json& claims, std::string_view signature) {
  return b64url(header.dump()) + "." + b64url(claims.dump()) + "." + b64url(signature);
}

std::string sign_token(const TestKey& key, const nlohmann::json& header, const nlohmann::json& claims) {
  // The same string is signed and sent, so the signature fits byte for byte. A header without alg
  // makes at() throw.
  std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  return input + "." + b64url(key.sign(header.at("alg").get<std::string>(), input));
}

std::string sign_hs256(std::string_view secret, const nlohmann::json& header, const nlohmann::json& claims) {
  std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string unsigned_token(const nlohmann::json& claims) {
  return compact(nlohmann::json{{"alg", "none"}, {"typ", "JWT"}}, claims, "");
}

}  // namespace kyv_testing::jose
