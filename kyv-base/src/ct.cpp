/*
 * Compares and conditionally copies bytes without branching on their values; only lengths steer
 * the control flow.
 */
#include "kyv_base/ct.hpp"

namespace kyv_base {

bool ct_equal(ByteView a, ByteView b) noexcept { return ct::differ(a, b) == 0; }

namespace ct {

// Mask 0xff takes src, 0 keeps dst; bytes past the shorter view stay untouched.
void cmov(MutByteView dst, ByteView src, std::uint8_t mask) noexcept {
  for (std::size_t i = 0; i < dst.size() && i < src.size(); ++i)
    dst[i] = std::uint8_t((dst[i] & ~mask) | (src[i] & mask));
}

std::uint8_t differ(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return 0xff;
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc = std::uint8_t(acc | (a[i] ^ b[i]));
  return std::uint8_t(~mask_if_zero(acc));
}

}  // namespace ct
}  // namespace kyv_base
