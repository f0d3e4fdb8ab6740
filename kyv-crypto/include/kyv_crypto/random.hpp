#pragma once
// Random bytes from the operating system, read in requests of at most 256 bytes.
// A failure of the source is fatal: the process aborts.
#include <array>
#include <cstddef>
#include <cstdint>
#include "kyv_base/bytes.hpp"

namespace kyv_crypto {

void fill_random_bytes(kyv_base::MutByteView out) noexcept;

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() noexcept {
  std::array<std::uint8_t, N> a;
  fill_random_bytes(a);
  return a;
}

}  // namespace kyv_crypto
