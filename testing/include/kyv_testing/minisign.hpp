#pragma once
// Minisign keys and signatures made at test time with libsodium, in the forms a release
// server publishes them: Base64 of the public-key file and of the signature file. Test code
// only.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kyv_base/bytes.hpp"

namespace kyv_testing {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

// A fresh Ed25519 key with a random key id.
MinisignKey make_minisign_key();
// Base64 of the two-line public-key file.
std::string minisign_public_setting(const MinisignKey& key);
// Base64 of the four-line signature file over `data` with this trusted comment; prehashed
// ("ED", BLAKE2b-512) unless `legacy`, which signs the data itself ("Ed").
std::string minisign_sign(const MinisignKey& key, kyv_base::ByteView data, std::string_view trusted_comment,
                          bool legacy = false);

}  // namespace kyv_testing
