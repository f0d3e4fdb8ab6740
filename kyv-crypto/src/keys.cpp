/*
 * Gives the byte sizes that belong to a key kind and derives a public key's short id and full
 * fingerprint. Both are SHA-256 digests over a label, the kind and the public bytes, made by one
 * helper; their labels differ, so the id is not simply the start of the fingerprint.
 */
#include "kyv_crypto/keys.hpp"

#include <algorithm>
#include "kyv_base/codec.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_format/header.hpp"

namespace kyv_crypto::keys {
namespace {

std::array<std::uint8_t, 32> labelled_digest(std::string_view label, std::uint8_t kind, kyv_base::ByteView pub) {
  hash::Hasher h(hash::Algo::Sha256);
  h.update(kyv_base::as_bytes(label));
  // The zero byte ends the label, so label and kind cannot run together; kind code 2 is hashed as
  // 0x03.
  const std::uint8_t sep_kind[2] = {0x00, std::uint8_t(kind + 1)};
  h.update(sep_kind);
  h.update(pub);
  auto d = h.finish();
  std::array<std::uint8_t, 32> out;
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

}  // namespace

std::optional<KindSizes> sizes(std::uint8_t k) {
  switch (k) {
    case kind::Ed25519: return KindSizes{32, 32, 64, 0, 0};
    case kind::X25519: return KindSizes{32, 32, 0, 0, 32};
    case kind::XWing: return KindSizes{1216, 32, 0, 0, kyv_format::header::kXWingEncLen};
    case kind::HybridSign: return KindSizes{1984, 64, 3373, 0, 0};
    // The public size is 1568 + 97 = 1665, the length KemPublicKey::from_kind_bytes demands.
    case kind::Mlkem1024P384: return KindSizes{1665, 32, 0, 0, kyv_format::header::kMlKem1024P384EncLen};
    case kind::MaxSign: return KindSizes{2688, 160, 34483, 4691, 0};
    default: return std::nullopt;
  }
}

KeyId key_id(std::uint8_t k, kyv_base::ByteView pub) {
  auto d = labelled_digest("KYV-1 key-id", k, pub);
  KeyId id;
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

Fingerprint key_fingerprint(std::uint8_t k, kyv_base::ByteView pub) { return labelled_digest("KYV-1 key-fingerprint", k, pub); }

std::string hex16(const KeyId& id) { return kyv_base::hex_encode(id); }

}  // namespace kyv_crypto::keys
