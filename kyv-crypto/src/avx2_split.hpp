#pragma once
// Lane shuffles for the innermost NTT layers, shared by the ML-KEM and ML-DSA kernels. Include only
// inside a region compiled for AVX2 (#pragma GCC target("avx2")).
#include <immintrin.h>

namespace kyv_crypto::simd {

// Each splits two vectors into the lower and upper elements of butterflies whose partners lie 128,
// 64 or 32 bits apart, and is its own inverse.
inline void split128(__m256i& a, __m256i& b) {
  const __m256i x = _mm256_permute2x128_si256(a, b, 0x20), y = _mm256_permute2x128_si256(a, b, 0x31);
  a = x;
  b = y;
}
inline void split64(__m256i& a, __m256i& b) {
  const __m256i x = _mm256_unpacklo_epi64(a, b), y = _mm256_unpackhi_epi64(a, b);
  a = x;
  b = y;
}
inline void split32(__m256i& a, __m256i& b) {
  const __m256i x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
  const __m256i y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
  a = x;
  b = y;
}

}  // namespace kyv_crypto::simd
