#pragma once
// Test signing keys and compact JWS tokens, made with OpenSSL independently of the
// validator, for the OpenID Connect provider double and the token tests.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

namespace kyv_testing::jose {

enum class KeyKind { Rsa2048, Rsa1024, P256, P384, P521, Ed25519 };

// A signing key pair. The keys are generated once per process and shared.
class TestKey {
 public:
  static const TestKey& get(KeyKind kind);

  KeyKind kind() const { return kind_; }
  // The default key id of this key in a provider's key set.
  const std::string& kid() const { return kid_; }
  // The public JWK with the given key id (none: no "kid" member).
  nlohmann::json public_jwk(std::optional<std::string> kid) const;
  nlohmann::json public_jwk() const { return public_jwk(kid_); }
  // The raw JWS signature for alg over the signing input (ECDSA as r||s).
  std::string sign(std::string_view alg, std::string_view input) const;

  struct Impl;
  ~TestKey();

 private:
  TestKey(KeyKind kind, std::string kid, std::unique_ptr<Impl> impl);
  KeyKind kind_;
  std::string kid_;
  std::unique_ptr<Impl> impl_;
};

// The key kind that signs an algorithm name (RS*/PS*: RSA 2048, ES256/384/512, EdDSA).
KeyKind key_kind_for(std::string_view alg);

std::string b64url(std::string_view bytes);

// header.payload.signature with the header and claims serialised as compact JSON.
std::string compact(const nlohmann::json& header, const nlohmann::json& claims, std::string_view signature);
// Signed with the key under header["alg"].
std::string sign_token(const TestKey& key, const nlohmann::json& header, const nlohmann::json& claims);
// An HMAC-SHA256 token under a shared secret.
std::string sign_hs256(std::string_view secret, const nlohmann::json& header, const nlohmann::json& claims);
// An unsigned token (alg "none", empty signature part).
std::string unsigned_token(const nlohmann::json& claims);

}  // namespace kyv_testing::jose
