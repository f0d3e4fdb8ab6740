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

#include "avx2_split.hpp"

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
// beyond) into out[ctr..256); returns the new count. Eight at a time while all eight fit, then
// two from each three bytes.
unsigned rej_uniform(int16_t* out, unsigned ctr, const uint8_t* buf, std::size_t len) {
  const __m128i shuf = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m128i mask12 = _mm_set1_epi16(0x0fff), q = _mm_set1_epi16(kQ);
  std::size_t pos = 0;
  for (; pos < len && ctr <= 248; pos += 12) {
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos)), shuf);
    const __m128i d = _mm_blend_epi16(_mm_and_si128(v, mask12), _mm_srli_epi16(v, 4), 0xAA);
    const __m128i good = _mm_cmpgt_epi16(q, d);
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(good, _mm_setzero_si128()))) & 0xff;
    const __m128i packed =
        _mm_shuffle_epi8(d, _mm_load_si128(reinterpret_cast<const __m128i*>(kPack16[m].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ctr), packed);
    ctr += static_cast<unsigned>(__builtin_popcount(m));
  }
  for (; pos + 3 <= len && ctr < 256; pos += 3) {
    const auto d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    const auto d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) out[ctr++] = static_cast<int16_t>(d1);
    if (d2 < kQ && ctr < 256) out[ctr++] = static_cast<int16_t>(d2);
  }
  return ctr;
}

// SampleNTT's consumer.
struct UniformSink final : keccak::Sink {
  int16_t* out = nullptr;
  unsigned n = 0;
  bool take(const uint8_t* block) noexcept override {
    n = rej_uniform(out, n, block, 168);
    return n < 256;
  }
};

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


// ---- encodings ----

inline __m256i to_unsigned(__m256i a) {
  a = barrett(a);
  return _mm256_add_epi16(a, _mm256_and_si256(_mm256_srai_epi16(a, 15), _mm256_set1_epi16(kQ)));
}

// floor(n / q) for n < 2^24 in 32-bit lanes: the multiply-shift of the portable code.
inline __m256i div_q32(__m256i n) {
  const __m256i m = _mm256_set1_epi64x(static_cast<int64_t>(((uint64_t{1} << 40) + kQ - 1) / kQ));
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(n, m), 40);
  const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), m), 40);
  return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

// 32-bit lanes of the low and high halves back to sixteen 16-bit lanes in order.
inline __m256i pack32(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
}

// round(2^d x / q) mod 2^d of sixteen values x in [0, q).
inline __m256i compress_vec(__m256i x, unsigned d) {
  const __m128i sh = _mm_cvtsi32_si128(static_cast<int>(d));
  const __m256i half = _mm256_set1_epi32((kQ - 1) / 2), mask = _mm256_set1_epi32((1 << d) - 1);
  auto one = [&](__m128i h) {
    const __m256i n = _mm256_add_epi32(_mm256_sll_epi32(_mm256_cvtepu16_epi32(h), sh), half);
    return _mm256_and_si256(div_q32(n), mask);
  };
  return pack32(one(_mm256_castsi256_si128(x)), one(_mm256_extracti128_si256(x, 1)));
}

// (y q + 2^(d-1)) >> d of sixteen values y < 2^d.
inline __m256i decompress_vec(__m256i y, unsigned d) {
  const __m128i sh = _mm_cvtsi32_si128(static_cast<int>(d));
  const __m256i q = _mm256_set1_epi32(kQ), round = _mm256_set1_epi32(1 << (d - 1));
  auto one = [&](__m128i h) {
    return _mm256_srl_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_cvtepu16_epi32(h), q), round), sh);
  };
  return pack32(one(_mm256_castsi256_si128(y)), one(_mm256_extracti128_si256(y, 1)));
}

// Sixteen D-bit values (16-bit lanes in order) to 2D bytes, little-endian bit order: pairs join in
// 32-bit lanes, pairs of pairs in 64-bit lanes, those in each 128-bit half, whose D bytes are
// stored one after the other. The stores reach 16 - D bytes beyond the 2D, which the groups after
// overwrite; an `exact` group, one whose stores would pass the polynomial's end, goes through a
// copy instead.
template <unsigned D>
inline void pack16(__m256i x, uint8_t* out, bool exact) {
  const __m256i pairs = _mm256_madd_epi16(x, _mm256_set1_epi32(static_cast<int>((1u << (D + 16)) | 1u)));
  const __m256i quads = _mm256_or_si256(_mm256_and_si256(pairs, _mm256_set1_epi64x(0xffffffff)),
                                        _mm256_slli_epi64(_mm256_srli_epi64(pairs, 32), 2 * D));
  const __m256i hi = _mm256_bsrli_epi128(quads, 8);
  const __m256i lo = _mm256_blend_epi32(quads, _mm256_setzero_si256(), 0xCC);
  const __m256i r = _mm256_or_si256(_mm256_or_si256(lo, _mm256_slli_epi64(hi, 4 * D)),
                                    _mm256_bslli_epi128(_mm256_srli_epi64(hi, 64 - 4 * D), 8));
  if (!exact) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + D), _mm256_extracti128_si256(r, 1));
    return;
  }
  alignas(16) uint8_t t[16 + D];
  _mm_store_si128(reinterpret_cast<__m128i*>(t), _mm256_castsi256_si128(r));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(t + D), _mm256_extracti128_si256(r, 1));
  std::memcpy(out, t, 2 * D);
  kyv_base::cleanse(t, sizeof t);
}

// D bytes back to eight D-bit values.
template <unsigned D>
inline void unpack8(const uint8_t* in, uint16_t* v) {
  unsigned __int128 acc = 0;
  std::memcpy(&acc, in, D);
  for (unsigned i = 0; i < 8; ++i) v[i] = static_cast<uint16_t>(acc >> (D * i)) & ((1u << D) - 1);
}

template <unsigned D>
void compress_d(const int16_t* p, uint8_t* out) {
  for (unsigned j = 0; j < 16; ++j)
    pack16<D>(compress_vec(to_unsigned(load(p + 16 * j)), D), out + 2 * D * j, 2 * D * j + D + 16 > 32 * D);
}

template <unsigned D>
void decompress_d(const uint8_t* in, int16_t* p) {
  alignas(32) uint16_t t[256];
  for (int j = 0; j < 32; ++j) unpack8<D>(in + D * j, t + 8 * j);
  for (int j = 0; j < 256; j += 16)
    store(p + j, decompress_vec(_mm256_load_si256(reinterpret_cast<const __m256i*>(t + j)), D));
}

// Eight 12-bit values from 12 bytes (16 readable).
inline __m128i decode12x8(const uint8_t* in) {
  const __m128i shuf = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), shuf);
  return _mm_blend_epi16(_mm_and_si128(v, _mm_set1_epi16(0x0fff)), _mm_srli_epi16(v, 4), 0xAA);
}
// The same for the last 12 bytes of a polynomial, which may end its buffer.
inline __m128i decode12x8_last(const uint8_t* in) {
  alignas(16) uint8_t t[16] = {};
  std::memcpy(t, in, 12);
  const __m128i v = decode12x8(t);
  kyv_base::cleanse(t, sizeof t);
  return v;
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
    simd::split128(a, b);
    ct_butterfly(a, b, load(kFwd8[m]));
    simd::split128(a, b);
    simd::split64(a, b);
    ct_butterfly(a, b, load(kFwd4[m]));
    simd::split64(a, b);
    simd::split32(a, b);
    ct_butterfly(a, b, load(kFwd2[m]));
    simd::split32(a, b);
    store(r + 32 * m, barrett(a));
    store(r + 32 * m + 16, barrett(b));
  }
}

void invntt_tomont(int16_t r[256]) {
  for (int m = 0; m < 8; ++m) {
    __m256i a = load(r + 32 * m), b = load(r + 32 * m + 16);
    simd::split32(a, b);
    gs_butterfly(a, b, load(kInv2[m]));
    simd::split32(a, b);
    simd::split64(a, b);
    gs_butterfly(a, b, load(kInv4[m]));
    simd::split64(a, b);
    simd::split128(a, b);
    gs_butterfly(a, b, load(kInv8[m]));
    simd::split128(a, b);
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

void sample_ntt(const uint8_t rho[32], const uint8_t (*idx)[2], int16_t* const* out, unsigned count,
                const keccak::Job* extra, unsigned n_extra) {
  constexpr unsigned kMax = 16, kMaxExtra = 2;
  uint8_t seeds[kMax][34];
  UniformSink sinks[kMax];
  keccak::Job jobs[kMaxExtra + kMax];
  // The long hashes first, so that they overlap the matrix entirely.
  unsigned n = 0;
  for (unsigned e = 0; e < n_extra; ++e) jobs[n++] = extra[e];
  for (unsigned i = 0; i < count; ++i) {
    std::memcpy(seeds[i], rho, 32);
    seeds[i][32] = idx[i][0];
    seeds[i][33] = idx[i][1];
    sinks[i].out = out[i];
    jobs[n++] = {168, 0x1f, seeds[i], 34, &sinks[i]};
  }
  keccak::run_jobs(jobs, n);
}

void matrix_and_hashes(const uint8_t* ek, std::size_t ek_len, unsigned k, const uint8_t (*idx)[2],
                       int16_t* const* at, uint8_t h[32], const uint8_t* z, const uint8_t* ct, std::size_t ct_len,
                       uint8_t* k_bar) {
  keccak::DigestSink h_sink(h, 32), j_sink(k_bar, 32);
  keccak::Job extra[2];
  unsigned n = 0;
  extra[n++] = {136, 0x06, ek, ek_len, &h_sink};
  kyv_base::SecretBytes zc;
  if (z) {
    zc = kyv_base::SecretBytes(32 + ct_len);
    std::memcpy(zc.data(), z, 32);
    std::memcpy(zc.data() + 32, ct, ct_len);
    extra[n++] = {136, 0x1f, zc.data(), zc.size(), &j_sink};
  }
  sample_ntt(ek + 384 * k, idx, at, k * k, extra, n);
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


void to_bytes(const int16_t p[256], uint8_t out[384]) {
  // Pairs of 12-bit values to 24 bits, then three bytes of each 32-bit lane.
  const __m256i pair = _mm256_set1_epi32(1 | (4096 << 16));
  const __m256i bytes = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                         9, 10, 12, 13, 14, -1, -1, -1, -1);
  alignas(32) uint8_t t[32];
  for (int j = 0; j < 16; ++j) {
    const __m256i v = _mm256_shuffle_epi8(_mm256_madd_epi16(to_unsigned(load(p + 16 * j)), pair), bytes);
    _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
    std::memcpy(out + 24 * j, t, 12);
    std::memcpy(out + 24 * j + 12, t + 16, 12);
  }
  kyv_base::cleanse(t, sizeof t);
}

void from_bytes(const uint8_t in[384], int16_t p[256]) {
  for (int j = 0; j < 31; ++j)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8 * j), decode12x8(in + 12 * j));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 248), decode12x8_last(in + 372));
}

bool below_q(const uint8_t* in, unsigned polys) {
  const __m128i q = _mm_set1_epi16(kQ);
  __m128i ok = _mm_set1_epi16(-1);
  const std::size_t steps = std::size_t(32) * polys;
  for (std::size_t j = 0; j + 1 < steps; ++j) ok = _mm_and_si128(ok, _mm_cmpgt_epi16(q, decode12x8(in + 12 * j)));
  ok = _mm_and_si128(ok, _mm_cmpgt_epi16(q, decode12x8_last(in + 12 * (steps - 1))));
  return _mm_movemask_epi8(ok) == 0xffff;
}

void compress(unsigned d, const int16_t p[256], uint8_t* out) {
  switch (d) {
    case 4: return compress_d<4>(p, out);
    case 5: return compress_d<5>(p, out);
    case 10: return compress_d<10>(p, out);
    default: return compress_d<11>(p, out);
  }
}

void decompress(unsigned d, const uint8_t* in, int16_t p[256]) {
  switch (d) {
    case 4: return decompress_d<4>(in, p);
    case 5: return decompress_d<5>(in, p);
    case 10: return decompress_d<10>(in, p);
    default: return decompress_d<11>(in, p);
  }
}

void from_msg(const uint8_t m[32], int16_t p[256]) {
  const __m256i bits = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                         static_cast<int16_t>(-32768));
  const __m256i half = _mm256_set1_epi16((kQ + 1) / 2);
  for (int j = 0; j < 16; ++j) {
    const __m256i w = _mm256_set1_epi16(static_cast<int16_t>(m[2 * j] | (m[2 * j + 1] << 8)));
    const __m256i set = _mm256_cmpeq_epi16(_mm256_and_si256(w, bits), bits);
    store(p + 16 * j, _mm256_and_si256(set, half));
  }
}

void to_msg(const int16_t p[256], uint8_t m[32]) {
  const __m256i one = _mm256_set1_epi16(1);
  for (int j = 0; j < 8; ++j) {
    const __m256i a = _mm256_cmpeq_epi16(compress_vec(to_unsigned(load(p + 32 * j)), 1), one);
    const __m256i b = _mm256_cmpeq_epi16(compress_vec(to_unsigned(load(p + 32 * j + 16)), 1), one);
    const auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8)));
    std::memcpy(m + 4 * j, &bits, 4);  // little-endian host
  }
}

}  // namespace kyv_crypto::ml_kem::detail::avx2

#pragma GCC pop_options
#endif
