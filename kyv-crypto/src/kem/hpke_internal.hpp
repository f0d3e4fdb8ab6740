#pragma once
// HPKE (RFC 9180, base mode) and the three KEMs behind the key-encapsulation keys. The
// derandomised entry points exist so known-answer vectors can fix the ephemeral randomness;
// only the key code and the tests include this header.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include "kyv_base/bytes.hpp"
#include "kyv_crypto/error.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_crypto/kem.hpp"

namespace kyv_crypto::hpke {

// HPKE algorithm ids of one configuration.
struct SuiteIds {
  std::uint16_t kem;
  std::uint16_t kdf;
  std::uint16_t aead;
};

struct Config {
  SuiteIds ids;
  hash::Algo kdf;
  std::size_t enc_len;   // encapsulated key
  std::size_t rand_len;  // encapsulation randomness
};
// The configuration of key kind 1, 2 or 4 (nullptr for any other code).
const Config* config_for(std::uint8_t kind);

// "KEM" || kem_id and "HPKE" || kem_id || kdf_id || aead_id.
kyv_base::Bytes kem_suite_id(std::uint16_t kem_id);
kyv_base::Bytes hpke_suite_id(const SuiteIds& ids);

kyv_base::SecretBytes labeled_extract(hash::Algo a, kyv_base::ByteView suite_id, kyv_base::ByteView salt,
                                      std::string_view label, kyv_base::ByteView ikm);
kyv_base::SecretBytes labeled_expand(hash::Algo a, kyv_base::ByteView suite_id, kyv_base::ByteView prk,
                                     std::string_view label, kyv_base::ByteView info, std::size_t len);

struct Schedule {
  kyv_base::Bytes key_schedule_context;
  kyv_base::SecretBytes secret;
  kyv_base::SecretBytes key;
  kyv_base::SecretBytes base_nonce;
  kyv_base::SecretBytes exporter_secret;
};
// Base-mode key schedule (no PSK); key_len is the AEAD's Nk, the nonce is 12 bytes.
Schedule key_schedule(const SuiteIds& ids, hash::Algo kdf, std::size_t key_len, kyv_base::ByteView shared_secret,
                      kyv_base::ByteView info);

// DeriveKeyPair of the kind's KEM; InvalidKey if the derived seed yields no key.
[[nodiscard]]
std::expected<keys::KemSecretKey, error::CryptoError> derive_key_pair(std::uint8_t kind, kyv_base::ByteView ikm);

struct Encapsulation {
  kyv_base::SecretBytes shared;
  kyv_base::Bytes enc;
};
// Encap with the given randomness (Config::rand_len bytes: ikmE for X25519, the 64-byte eseed
// for X-Wing, m || P-384 ephemeral scalar for MLKEM1024-P384). nullopt on any failure.
std::optional<Encapsulation> encap_derand(const keys::KemPublicKey& pk, kyv_base::ByteView randomness);
std::optional<kyv_base::SecretBytes> decap(const keys::KemSecretKey& sk, kyv_base::ByteView enc);

[[nodiscard]]
std::expected<keys::hpke_ops::Sealed, error::CryptoError> seal_derand(const keys::KemPublicKey& pk,
                                                                      kyv_base::ByteView info,
                                                                      kyv_base::ByteView plaintext,
                                                                      kyv_base::ByteView randomness);

}  // namespace kyv_crypto::hpke
