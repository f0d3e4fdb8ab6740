#pragma once
// ML-KEM-768 and ML-KEM-1024 (FIPS 203).
#include <cstddef>
#include <optional>
#include "kyv_base/bytes.hpp"

namespace kyv_crypto::ml_kem {

enum class Params { MlKem768, MlKem1024 };

struct Sizes {
  std::size_t ek;  // encapsulation key
  std::size_t dk;  // decapsulation key
  std::size_t ct;  // ciphertext
};
constexpr Sizes sizes(Params p) {
  return p == Params::MlKem768 ? Sizes{1184, 2400, 1088} : Sizes{1568, 3168, 1568};
}
constexpr std::size_t kSharedLen = 32;
constexpr std::size_t kSeedLen = 32;  // d, z and m are 32 bytes each

struct KeyPair {
  kyv_base::Bytes ek;
  kyv_base::SecretBytes dk;
};

struct Encapsulation {
  kyv_base::SecretBytes shared;
  kyv_base::Bytes ct;
};

// Deterministic key generation from the two 32-byte seeds d and z.
KeyPair keygen_internal(Params p, kyv_base::ByteView d, kyv_base::ByteView z);
KeyPair keygen(Params p);

// The encapsulation-key check: the right length and every coefficient below q
// (ByteEncode12(ByteDecode12(ek)) == ek).
bool check_encapsulation_key(Params p, kyv_base::ByteView ek);

// nullopt when ek fails the check. The internal form takes the 32-byte randomness m.
std::optional<Encapsulation> encaps(Params p, kyv_base::ByteView ek);
std::optional<Encapsulation> encaps_internal(Params p, kyv_base::ByteView ek, kyv_base::ByteView m);

// nullopt for a ciphertext or decapsulation key of the wrong length or a decapsulation key
// whose embedded hash does not match; otherwise the shared secret, or the implicit-rejection
// value when the ciphertext does not re-encrypt.
std::optional<kyv_base::SecretBytes> decaps(Params p, kyv_base::ByteView dk, kyv_base::ByteView ct);

}  // namespace kyv_crypto::ml_kem
