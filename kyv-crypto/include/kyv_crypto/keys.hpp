#pragma once
// Key kind codes, their sizes, and the two identities of a public key.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include "kyv_base/bytes.hpp"

namespace kyv_crypto::keys {

// Key kind codes.
namespace kind {
constexpr std::uint8_t Ed25519 = 0;
constexpr std::uint8_t X25519 = 1;
constexpr std::uint8_t XWing = 2;
constexpr std::uint8_t HybridSign = 3;    // Ed25519 + ML-DSA-65
constexpr std::uint8_t Mlkem1024P384 = 4;
constexpr std::uint8_t MaxSign = 5;       // Ed25519 + ML-DSA-87 + SLH-DSA-SHA2-256s
}  // namespace kind

constexpr bool is_signing_kind(std::uint8_t k) { return k == 0 || k == 3 || k == 5; }
constexpr bool is_kem_kind(std::uint8_t k) { return k == 1 || k == 2 || k == 4; }

struct KindSizes {
  std::size_t public_key;
  std::size_t secret_key;
  std::size_t signature;        // 0 for encapsulation kinds; full form for the max kind
  std::size_t short_signature;  // max kind only
  std::size_t encapsulated;     // 0 for signing kinds
};
// nullopt for codes outside 0..5.
std::optional<KindSizes> sizes(std::uint8_t kind);

// A key share sealed to any encapsulation kind: 32-byte share plus 16-byte tag.
constexpr std::size_t kSealedShareLen = 48;

using KeyId = std::array<std::uint8_t, 16>;
using Fingerprint = std::array<std::uint8_t, 32>;

KeyId key_id(std::uint8_t kind, kyv_base::ByteView public_bytes);
Fingerprint key_fingerprint(std::uint8_t kind, kyv_base::ByteView public_bytes);
std::string hex16(const KeyId& id);

}  // namespace kyv_crypto::keys
