#pragma once
// Constant-time helpers. Code that handles secrets makes its choices through these. A mask is all
// ones (true) or all zeros (false); every mask made here has passed the value barrier, so the
// optimiser cannot know which it is and turn the arithmetic back into a branch. select and cmov
// take such a mask (or its complement). The time never depends on a mask's value.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include "kyv_base/bytes.hpp"

// Secret marking for the memcheck test: KYV_CT_SECRET makes n bytes at p undefined, so memcheck
// reports every branch or memory index that depends on them; KYV_CT_DECLASSIFY marks what the
// algorithm publishes. No-ops unless the test build turns the memcheck requests on.
#if defined(KYV_CT_VALGRIND)
#include <valgrind/memcheck.h>
#define KYV_CT_SECRET(p, n) ((void)VALGRIND_MAKE_MEM_UNDEFINED((p), (n)))
#define KYV_CT_DECLASSIFY(p, n) ((void)VALGRIND_MAKE_MEM_DEFINED((p), (n)))
#else
#define KYV_CT_SECRET(p, n) ((void)(p), (void)(n))
#define KYV_CT_DECLASSIFY(p, n) ((void)(p), (void)(n))
#endif

namespace kyv_base {

// True when both views have the same length and content; the time depends on the length only.
bool ct_equal(ByteView a, ByteView b) noexcept;

namespace ct {

template <class T>
concept Word = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

// Hides x from the optimiser: what it knows about the value ends here.
template <Word T>
inline T value_barrier(T x) noexcept {
  __asm__("" : "+r"(x));
  return x;
}

// All ones when bit (0 or 1) is 1.
template <Word T>
inline T mask_from_bit(T bit) noexcept {
  return value_barrier(T(T(0) - bit));
}

// All ones when x is zero.
template <Word T>
inline T mask_if_zero(T x) noexcept {
  constexpr unsigned kTop = 8 * sizeof(T) - 1;
  return mask_from_bit(T(T(~x & T(x - 1)) >> kTop));
}

// All ones when the signed value a is negative.
template <class S>
  requires std::is_signed_v<S> && std::is_integral_v<S>
inline std::make_unsigned_t<S> mask_if_negative(S a) noexcept {
  using U = std::make_unsigned_t<S>;
  return mask_from_bit(U(U(a) >> (8 * sizeof(S) - 1)));
}

// a where mask is all ones, b where it is zero.
template <Word T>
inline T select(T mask, T a, T b) noexcept {
  return T((a & mask) | (b & ~mask));
}

// dst[i] = src[i] for every i < n where mask is all ones; dst unchanged where it is zero.
template <Word T>
inline void cmov(T* dst, const T* src, std::size_t n, T mask) noexcept {
#pragma GCC unroll 8
  for (std::size_t i = 0; i < n; ++i) dst[i] = T((dst[i] & ~mask) | (src[i] & mask));
}
template <Word T, std::size_t N>
inline void cmov(T (&dst)[N], const T (&src)[N], T mask) noexcept {
  cmov(dst, src, N, mask);
}
// The same over bytes; dst and src have the same length.
void cmov(MutByteView dst, ByteView src, std::uint8_t mask) noexcept;

// 0x00 when a and b hold the same bytes, 0xff otherwise (and for different lengths, which are
// public). The time depends on the length only.
std::uint8_t differ(ByteView a, ByteView b) noexcept;

}  // namespace ct
}  // namespace kyv_base
