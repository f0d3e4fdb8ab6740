#pragma once
// Byte strings and shares the cryptographic tests build their inputs from.
#include <array>
#include <cstdint>
#include <string_view>

#include "kyv_base/bytes.hpp"
#include "kyv_crypto/schedule.hpp"

namespace kyv_crypto_test {

inline kyv_base::Bytes to_bytes(kyv_base::ByteView v) { return kyv_base::Bytes(v.begin(), v.end()); }

// The bytes of a text.
inline kyv_base::Bytes text(std::string_view s) { return kyv_base::Bytes(s.begin(), s.end()); }

// A share of 32 equal bytes.
inline kyv_crypto::schedule::Share share_of(std::uint8_t v) {
  std::array<std::uint8_t, 32> b;
  b.fill(v);
  return kyv_crypto::schedule::Share(b);
}

}  // namespace kyv_crypto_test
