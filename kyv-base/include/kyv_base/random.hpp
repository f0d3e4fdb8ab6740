#pragma once
// Operating-system randomness. A failure of the source is fatal: the process aborts.
#include <array>
#include <cstddef>
#include <cstdint>
#include "kyv_base/bytes.hpp"

namespace kyv_base {

void fill_random(MutByteView out) noexcept;
Bytes random_vec(std::size_t n);
SecretBytes random_secret(std::size_t n);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() noexcept {
  std::array<std::uint8_t, N> a;
  fill_random(a);
  return a;
}

}  // namespace kyv_base
