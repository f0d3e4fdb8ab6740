// AVX2 kernels for ML-KEM: the NTT, its inverse and the base multiplication sixteen coefficients at
// a time, and matrix and noise sampling over four Keccak sponges at once. Every butterfly and
// reduction is the portable one on the same inputs, so the results agree value for value. Nothing
// here branches on or indexes by secret data; the rejection sampler sees only the public matrix
// seed's output.
#include "ml_kem_internal.hpp"

#include <algorithm>
#include <cstring>
#include "keccak_x4.hpp"
#include "kyv_base/bytes.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace kyv_crypto::ml_kem::detail::avx2 {
namespace {

constexpr int16_t kQ = 3329;
constexpr int16_t kQinv = -3327;
constexpr auto& kZ = kNttZetas;

using Table = std::array<std::array<int16_t, 16>, 8>;

// Twiddles of the three innermost layers, in the lane order the shuffles below produce for the
// m-th block of 32 coefficients. `lanes[i]` is the block (relative) whose zeta lane i takes.
constexpr Table layer_table(int base, int step, int sign, const int (&lanes)[16]) {
  Table t{};
  for (int m = 0; m < 8; ++m)
    for (int i = 0; i < 16; ++i) t[m][i] = kZ[base + sign * (step * m + lanes[i])];
  return t;
}
constexpr int kLanes8[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr int kLanes4[16] = {0, 0, 0, 0, 2, 2, 2, 2, 1, 1, 1, 1, 3, 3, 3, 3};
constexpr int kLanes2[16] = {0, 0, 4, 4, 1, 1, 5, 5, 2, 2, 6, 6, 3, 3, 7, 7};
constexpr Table kFwd8 = layer_table(16, 2, 1, kLanes8);
constexpr Table kFwd4 = layer_table(32, 4, 1, kLanes4);
constexpr Table kFwd2 = layer_table(64, 8, 1, kLanes2);
constexpr Table kInv2 = layer_table(127, 8, -1, kLanes2);
constexpr Table kInv4 = layer_table(63, 4, -1, kLanes4);
constexpr Table kInv8 = layer_table(31, 2, -1, kLanes8);

// Base multiplication: pair p of a 32-coefficient block uses zeta (64 + p/2), negated for odd p.
constexpr Table make_pair_table() {
  Table t{};
  for (int m = 0; m < 8; ++m)
    for (int i = 0; i < 16; ++i) {
      const int p = 16 * m + i;
      t[m][i] = static_cast<int16_t>((p & 1) ? -kZ[64 + p / 2] : kZ[64 + p / 2]);
    }
  return t;
}
constexpr Table kPairs = make_pair_table();

// Byte shuffles that pack the accepted 16-bit candidates of an 8-lane mask to the front.
constexpr std::array<std::array<uint8_t, 16>, 256> make_pack16() {
  std::array<std::array<uint8_t, 16>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned n = 0;
    for (unsigned i = 0; i < 8; ++i)
      if (m & (1u << i)) {
        t[m][2 * n] = static_cast<uint8_t>(2 * i);
        t[m][2 * n + 1] = static_cast<uint8_t>(2 * i + 1);
        ++n;
      }
    for (unsigned j = 2 * n; j < 16; ++j) t[m][j] = 0x80;
  }
  return t;
}
alignas(16) constexpr auto kPack16 = make_pack16();

}  // namespace
}  // namespace kyv_crypto::ml_kem::detail::avx2

#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

namespace kyv_crypto::ml_kem::detail::avx2 {
namespace {

inline __m256i load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m256i load(const std::array<int16_t, 16>& a) { return load(a.data()); }
inline void store(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Montgomery product a * b * 2^-16: the low halves of a*b and t*q agree, so the high halves
// subtract exactly to the portable result.
inline __m256i fqmul(__m256i a, __m256i b) {
  const __m256i t = _mm256_mullo_epi16(a, _mm256_mullo_epi16(b, _mm256_set1_epi16(kQinv)));
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// a - q * floor((20159 a + 2^25) / 2^26): the discarded low product half cannot carry into the
// rounding, so (hi + 512) >> 10 is the same quotient.
inline __m256i barrett(__m256i a) {
  const __m256i hi = _mm256_mulhi_epi16(a, _mm256_set1_epi16(20159));
  const __m256i t = _mm256_srai_epi16(_mm256_add_epi16(hi, _mm256_set1_epi16(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// Splits two vectors (32 coefficients) into the low and high halves of the butterflies of one of
// the three innermost layers; each split is its own inverse.
inline void split8(__m256i& a, __m256i& b) {
  const __m256i x = _mm256_permute2x128_si256(a, b, 0x20), y = _mm256_permute2x128_si256(a, b, 0x31);
  a = x;
  b = y;
}
inline void split4(__m256i& a, __m256i& b) {
  const __m256i x = _mm256_unpacklo_epi64(a, b), y = _mm256_unpackhi_epi64(a, b);
  a = x;
  b = y;
}
inline void split2(__m256i& a, __m256i& b) {
  const __m256i x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
  const __m256i y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
  a = x;
  b = y;
}

inline void ct_butterfly(__m256i& x, __m256i& y, __m256i z) {
  const __m256i t = fqmul(z, y);
  y = _mm256_sub_epi16(x, t);
  x = _mm256_add_epi16(x, t);
}
inline void gs_butterfly(__m256i& x, __m256i& y, __m256i z) {
  const __m256i t = x;
  x = barrett(_mm256_add_epi16(t, y));
  y = fqmul(z, _mm256_sub_epi16(y, t));
}

// Accepts 12-bit candidates below q from `len` bytes (a multiple of 12, with 4 readable bytes
// beyond) into out[ctr..]; returns the new count. May write up to 8 entries past 256.
unsigned rej_uniform(int16_t* out, unsigned ctr, const uint8_t* buf, std::size_t len) {
  const __m128i shuf = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m128i mask12 = _mm_set1_epi16(0x0fff), q = _mm_set1_epi16(kQ);
  for (std::size_t pos = 0; pos < len && ctr < 256; pos += 12) {
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos)), shuf);
    const __m128i d = _mm_blend_epi16(_mm_and_si128(v, mask12), _mm_srli_epi16(v, 4), 0xAA);
    const __m128i good = _mm_cmpgt_epi16(q, d);
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(good, _mm_setzero_si128()))) & 0xff;
    const __m128i packed =
        _mm_shuffle_epi8(d, _mm_load_si128(reinterpret_cast<const __m128i*>(kPack16[m].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ctr), packed);
    ctr += static_cast<unsigned>(__builtin_popcount(m));
  }
  return ctr;
}

// Centred binomial noise (eta = 2) from 128 PRF bytes, 64 coefficients per step.
void cbd2(int16_t* out, const uint8_t* buf) {
  const __m256i m55 = _mm256_set1_epi8(0x55), m0f = _mm256_set1_epi8(0x0f), m03 = _mm256_set1_epi8(0x03);
  for (int c = 0; c < 4; ++c) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 32 * c));
    const __m256i d = _mm256_add_epi8(_mm256_and_si256(t, m55), _mm256_and_si256(_mm256_srli_epi16(t, 1), m55));
    const __m256i lo = _mm256_and_si256(d, m0f), hi = _mm256_and_si256(_mm256_srli_epi16(d, 4), m0f);
    // Nibble n holds a in its low two bits and b in its high two: coefficient a - b.
    const __m256i cl = _mm256_sub_epi8(_mm256_and_si256(lo, m03), _mm256_and_si256(_mm256_srli_epi16(lo, 2), m03));
    const __m256i ch = _mm256_sub_epi8(_mm256_and_si256(hi, m03), _mm256_and_si256(_mm256_srli_epi16(hi, 2), m03));
    const __m256i v0 = _mm256_unpacklo_epi8(cl, ch), v1 = _mm256_unpackhi_epi8(cl, ch);
    int16_t* o = out + 64 * c;
    store(o, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(v0)));
    store(o + 16, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(v1)));
    store(o + 32, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(v0, 1)));
    store(o + 48, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(v1, 1)));
  }
}

}  // namespace

void ntt(int16_t r[256]) {
  unsigned k = 1;
  for (unsigned len = 128; len >= 16; len >>= 1)
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const __m256i z = _mm256_set1_epi16(kZ[k++]);
      for (unsigned j = start; j < start + len; j += 16) {
        __m256i a = load(r + j), b = load(r + j + len);
        ct_butterfly(a, b, z);
        store(r + j, a);
        store(r + j + len, b);
      }
    }
  for (int m = 0; m < 8; ++m) {
    __m256i a = load(r + 32 * m), b = load(r + 32 * m + 16);
    split8(a, b);
    ct_butterfly(a, b, load(kFwd8[m]));
    split8(a, b);
    split4(a, b);
    ct_butterfly(a, b, load(kFwd4[m]));
    split4(a, b);
    split2(a, b);
    ct_butterfly(a, b, load(kFwd2[m]));
    split2(a, b);
    store(r + 32 * m, barrett(a));
    store(r + 32 * m + 16, barrett(b));
  }
}

void invntt_tomont(int16_t r[256]) {
  for (int m = 0; m < 8; ++m) {
    __m256i a = load(r + 32 * m), b = load(r + 32 * m + 16);
    split2(a, b);
    gs_butterfly(a, b, load(kInv2[m]));
    split2(a, b);
    split4(a, b);
    gs_butterfly(a, b, load(kInv4[m]));
    split4(a, b);
    split8(a, b);
    gs_butterfly(a, b, load(kInv8[m]));
    split8(a, b);
    store(r + 32 * m, a);
    store(r + 32 * m + 16, b);
  }
  unsigned k = 15;
  for (unsigned len = 16; len <= 128; len <<= 1)
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const __m256i z = _mm256_set1_epi16(kZ[k--]);
      for (unsigned j = start; j < start + len; j += 16) {
        __m256i a = load(r + j), b = load(r + j + len);
        gs_butterfly(a, b, z);
        store(r + j, a);
        store(r + j + len, b);
      }
    }
  const __m256i f = _mm256_set1_epi16(1441);
  for (int j = 0; j < 256; j += 16) store(r + j, fqmul(load(r + j), f));
}

void basemul_acc(int16_t r[256], const int16_t a[256], const int16_t b[256]) {
  // Even coefficients to the low 8 bytes of each 128-bit lane, odd ones to the high 8.
  const __m256i deint = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9,
                                         12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  auto split = [&](const int16_t* p, __m256i& even, __m256i& odd) {
    const __m256i x = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(load(p), deint), 0xD8);
    const __m256i y = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(load(p + 16), deint), 0xD8);
    even = _mm256_permute2x128_si256(x, y, 0x20);
    odd = _mm256_permute2x128_si256(x, y, 0x31);
  };
  for (int m = 0; m < 8; ++m) {
    __m256i a0, a1, b0, b1;
    split(a + 32 * m, a0, a1);
    split(b + 32 * m, b0, b1);
    const __m256i r0 = _mm256_add_epi16(fqmul(fqmul(a1, b1), load(kPairs[m])), fqmul(a0, b0));
    const __m256i r1 = _mm256_add_epi16(fqmul(a0, b1), fqmul(a1, b0));
    const __m256i lo = _mm256_unpacklo_epi16(r0, r1), hi = _mm256_unpackhi_epi16(r0, r1);
    int16_t* o = r + 32 * m;
    store(o, _mm256_add_epi16(load(o), _mm256_permute2x128_si256(lo, hi, 0x20)));
    store(o + 16, _mm256_add_epi16(load(o + 16), _mm256_permute2x128_si256(lo, hi, 0x31)));
  }
}

void sample_ntt(const uint8_t rho[32], const uint8_t (*idx)[2], int16_t* const* out, unsigned count) {
  constexpr std::size_t kRate = 168;
  for (unsigned g = 0; g < count; g += 4) {
    uint8_t seeds[4][34];
    const uint8_t* in[4];
    for (unsigned j = 0; j < 4; ++j) {
      const unsigned src = std::min(g + j, count - 1);
      std::memcpy(seeds[j], rho, 32);
      seeds[j][32] = idx[src][0];
      seeds[j][33] = idx[src][1];
      in[j] = seeds[j];
    }
    keccak::Shake128x4 xof(in, 34);
    alignas(32) uint8_t buf[4][3 * kRate + 16];
    alignas(32) int16_t tmp[4][256 + 16];
    uint8_t* o[4] = {buf[0], buf[1], buf[2], buf[3]};
    xof.squeeze_blocks(o, 3);
    unsigned ctr[4];
    for (int j = 0; j < 4; ++j) ctr[j] = rej_uniform(tmp[j], 0, buf[j], 3 * kRate);
    while (ctr[0] < 256 || ctr[1] < 256 || ctr[2] < 256 || ctr[3] < 256) {
      xof.squeeze_blocks(o, 1);
      for (int j = 0; j < 4; ++j) ctr[j] = rej_uniform(tmp[j], ctr[j], buf[j], kRate);
    }
    for (unsigned j = 0; j < 4 && g + j < count; ++j) std::memcpy(out[g + j], tmp[j], 256 * sizeof(int16_t));
  }
}

void sample_cbd2(const uint8_t sigma[32], uint8_t n0, int16_t* const* out, unsigned count) {
  for (unsigned g = 0; g < count; g += 4) {
    uint8_t seeds[4][33];
    const uint8_t* in[4];
    for (unsigned j = 0; j < 4; ++j) {
      std::memcpy(seeds[j], sigma, 32);
      seeds[j][32] = static_cast<uint8_t>(n0 + std::min(g + j, count - 1));
      in[j] = seeds[j];
    }
    alignas(32) uint8_t buf[4][136];
    {
      keccak::Shake256x4 prf(in, 33);
      uint8_t* o[4] = {buf[0], buf[1], buf[2], buf[3]};
      prf.squeeze_blocks(o, 1);
    }
    for (unsigned j = 0; j < 4 && g + j < count; ++j) cbd2(out[g + j], buf[j]);
    kyv_base::cleanse(seeds, sizeof seeds);
    kyv_base::cleanse(buf, sizeof buf);
  }
}

}  // namespace kyv_crypto::ml_kem::detail::avx2

#pragma GCC pop_options
#endif
