// AVX2 kernels for ML-DSA: the NTT, its inverse and the pointwise products eight coefficients at a
// time, and matrix, secret and mask sampling over four Keccak sponges at once. Every butterfly and
// Montgomery reduction is the portable one on the same inputs, so the results agree value for
// value. The only data-dependent steps are the rejection samplers the algorithm itself defines.
#include "ml_dsa_internal.hpp"

#include <algorithm>
#include <cstring>
#include "keccak_x4.hpp"
#include "kyv_base/bytes.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace kyv_crypto::ml_dsa::detail::avx2 {
namespace {

constexpr std::uint32_t inverse_mod_2_32(std::uint32_t a) {
  std::uint32_t x = a;
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::int32_t kQinv = std::int32_t(inverse_mod_2_32(std::uint32_t(kQ)));
constexpr auto& kZ = kNttZetas;

// A twiddle and its product with q^-1 mod 2^32, the pair a Montgomery multiplication takes.
struct Twiddles {
  std::array<std::int32_t, 8> z, zq;
};
using Table = std::array<Twiddles, 16>;

constexpr std::int32_t times_qinv(std::int32_t z) { return std::int32_t(std::uint32_t(z) * std::uint32_t(kQinv)); }

// The three innermost layers in the lane order of the shuffles below, for the m-th block of 16
// coefficients; `lanes[i]` is the block (relative) whose zeta lane i takes. The inverse transform
// uses the negated twiddles in reverse order.
constexpr Table layer_table(int base, int step, bool inverse, const int (&lanes)[8]) {
  Table t{};
  for (int m = 0; m < 16; ++m)
    for (int i = 0; i < 8; ++i) {
      const int idx = step * m + lanes[i];
      // Each block of 16 has `step` zetas of its own, and lanes picks among them. The inverse
      // counts down from the end of the same range, so its base is one past the last entry: kInv1
      // starts at -kZ[255], the first twiddle of the portable inverse.
      const std::int32_t z = inverse ? -kZ[base - 1 - idx] : kZ[base + idx];
      t[m].z[i] = z;
      t[m].zq[i] = times_qinv(z);
    }
  return t;
}
constexpr int kLanes4[8] = {0, 0, 0, 0, 1, 1, 1, 1};
constexpr int kLanes2[8] = {0, 0, 2, 2, 1, 1, 3, 3};
// After the 32-bit split, lane 1 pairs coefficients 8 and 9 of the 16, the fifth pair, so it takes
// zeta 4. The other two orders follow their shuffles in the same way; changing a split means
// changing its lane order.
constexpr int kLanes1[8] = {0, 4, 1, 5, 2, 6, 3, 7};
constexpr Table kFwd4 = layer_table(32, 2, false, kLanes4);
constexpr Table kFwd2 = layer_table(64, 4, false, kLanes2);
constexpr Table kFwd1 = layer_table(128, 8, false, kLanes1);
constexpr Table kInv1 = layer_table(256, 8, true, kLanes1);
constexpr Table kInv2 = layer_table(128, 4, true, kLanes2);
constexpr Table kInv4 = layer_table(64, 2, true, kLanes4);

// Lane indices that pack the accepted lanes of an 8-lane mask to the front.
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_pack32() {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    // Mask 0b00000101 gives 0, 2 and then zeros. The zeros make the permute repeat lane 0 behind
    // the accepted values, and those copies are overwritten as sampling goes on.
    unsigned n = 0;
    for (unsigned i = 0; i < 8; ++i)
      if (m & (1u << i)) t[m][n++] = std::uint8_t(i);
  }
  return t;
}
alignas(8) constexpr auto kPack32 = make_pack32();

}  // namespace
}  // namespace kyv_crypto::ml_dsa::detail::avx2

#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

#include "avx2_split.hpp"

namespace kyv_crypto::ml_dsa::detail::avx2 {
namespace {

inline __m256i load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m256i load(const std::array<std::int32_t, 8>& a) { return load(a.data()); }
inline void store(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
// _mm256_mul_epi32 multiplies the even lanes alone, so the odd ones are moved down to be
// multiplied in a second pass.
inline __m256i odd(__m256i v) { return _mm256_srli_epi64(v, 32); }

// a * b * 2^-32 with bq = b * q^-1 mod 2^32: the low halves of a*b and t*q agree, so the high
// halves subtract exactly to the portable result.
inline __m256i mont(__m256i a, __m256i b, __m256i bq) {
  const __m256i q = _mm256_set1_epi32(kQ);
  // The quotient is needed mod 2^32 alone, so with bq prepared one low multiplication gives it for
  // all eight lanes.
  const __m256i t = _mm256_mullo_epi32(a, bq);
  const __m256i e = _mm256_sub_epi64(_mm256_mul_epi32(a, b), _mm256_mul_epi32(t, q));
  const __m256i o = _mm256_sub_epi64(_mm256_mul_epi32(odd(a), odd(b)), _mm256_mul_epi32(odd(t), q));
  // Each 64-bit difference has its result in the upper half: the even ones are shifted down, and
  // the odd ones already sit in their lanes, which the mask 0xAA selects.
  return _mm256_blend_epi32(odd(e), o, 0xAA);
}

// Montgomery reduction of 64-bit sums kept as even and odd lanes.
inline __m256i mont64(__m256i e, __m256i o) {
  const __m256i q = _mm256_set1_epi32(kQ), qinv = _mm256_set1_epi32(kQinv);
  // The low 32 bits of a product are the same signed or unsigned, so mul_epu32 may form the
  // quotient; mul_epi32 then reads those bits as signed, as the portable mont does.
  e = _mm256_sub_epi64(e, _mm256_mul_epi32(_mm256_mul_epu32(e, qinv), q));
  o = _mm256_sub_epi64(o, _mm256_mul_epi32(_mm256_mul_epu32(o, qinv), q));
  return _mm256_blend_epi32(odd(e), o, 0xAA);
}

// A twiddle broadcast to every lane, with its product with q^-1; the n-forms negate it.
inline __m256i bcast(int k) { return _mm256_set1_epi32(kZ[k]); }
inline __m256i bcastq(int k) { return _mm256_set1_epi32(times_qinv(kZ[k])); }
inline __m256i nbcast(int k) { return _mm256_set1_epi32(-kZ[k]); }
inline __m256i nbcastq(int k) { return _mm256_set1_epi32(times_qinv(-kZ[k])); }

inline void ct_butterfly(__m256i& x, __m256i& y, __m256i z, __m256i zq) {
  const __m256i t = mont(y, z, zq);
  y = _mm256_sub_epi32(x, t);
  x = _mm256_add_epi32(x, t);
}
inline void gs_butterfly(__m256i& x, __m256i& y, __m256i z, __m256i zq) {
  const __m256i t = x;
  x = _mm256_add_epi32(t, y);
  y = mont(_mm256_sub_epi32(t, y), z, zq);
}

// Accepts 23-bit candidates below q from `len` bytes (a multiple of 24, with 8 readable bytes
// beyond) into out[n..256); returns the new count. Eight at a time while all eight fit, then one.
int rej_uniform(std::int32_t* out, int n, const std::uint8_t* buf, std::size_t len) {
  // The permute 0x94 selects quadwords 0, 1, 1, 2, so the upper half starts at byte 8 and its
  // index 4 is byte 12, where the fifth candidate begins. The -1 entries clear the top byte of
  // each lane.
  const __m256i shuf = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6, -1, 7, 8, 9,
                                        -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i mask23 = _mm256_set1_epi32(0x7fffff), q = _mm256_set1_epi32(kQ);
  std::size_t pos = 0;
  // Each store writes eight lanes whatever the count, so n may be at most 248. Each load reads 32
  // bytes to use 24, which is why 8 bytes beyond the buffer must be readable.
  for (; pos < len && n <= 248; pos += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    v = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_permute4x64_epi64(v, 0x94), shuf), mask23);
    const auto m = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack32[m].data())));
    store(out + n, _mm256_permutevar8x32_epi32(v, idx));
    n += __builtin_popcount(m);
  }
  // Takes the remaining candidates once fewer than eight places are free, in the same order, so
  // the output equals the portable sampler's.
  for (; pos + 3 <= len && n < 256; pos += 3) {
    const std::int32_t t = std::int32_t(buf[pos]) | (std::int32_t(buf[pos + 1]) << 8) |
                           (std::int32_t(buf[pos + 2] & 0x7f) << 16);
    if (t < kQ) out[n++] = t;
  }
  return n;
}

// RejNTTPoly's consumer.
struct UniformSink final : keccak::Sink {
  std::int32_t* out = nullptr;
  int n = 0;
  // The result says whether more blocks are wanted. A block of 168 bytes is seven groups of 24,
  // and 8 readable bytes must follow it for the last load.
  bool take(const std::uint8_t* block) noexcept override {
    n = rej_uniform(out, n, block, 168);
    return n < 256;
  }
};

// ---- rounding ----

constexpr std::int32_t kGamma2 = (kQ - 1) / 32;

inline __m256i set1(std::int32_t x) { return _mm256_set1_epi32(x); }
inline __m256i reduce32(__m256i a) {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, set1(1 << 22)), 23);
  return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, set1(kQ)));
}
inline __m256i caddq(__m256i a) { return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), set1(kQ))); }
inline __m256i freeze(__m256i a) { return caddq(reduce32(a)); }

// Decompose for gamma2 = (q-1)/32 of a in [0, q), as the portable code computes it.
inline __m256i decompose(__m256i& a0, __m256i a) {
  __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(a, set1(127)), 7);
  a1 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(a1, set1(1025)), set1(1 << 21)), 22);
  a1 = _mm256_and_si256(a1, set1(15));
  a0 = _mm256_sub_epi32(a, _mm256_mullo_epi32(a1, set1(2 * kGamma2)));
  a0 = _mm256_sub_epi32(a0, _mm256_and_si256(_mm256_srai_epi32(_mm256_sub_epi32(set1((kQ - 1) / 2), a0), 31), set1(kQ)));
  return a1;
}

// Sign bits set where |a| >= bound.
inline __m256i over(__m256i a, std::int32_t bound) { return _mm256_sub_epi32(set1(bound - 1), _mm256_abs_epi32(a)); }
// Yields 0 or 1 like the portable check, so callers can OR the results together.
inline std::uint32_t any_sign(__m256i acc) { return _mm256_movemask_ps(_mm256_castsi256_ps(acc)) != 0; }

// 32 values below 16 (four vectors in coefficient order) to 16 bytes, two to a byte, low first.
inline void pack_nibbles(const __m256i (&v)[4], std::uint8_t* out) {
  const __m256i b = _mm256_packus_epi16(_mm256_packus_epi32(v[0], v[1]), _mm256_packus_epi32(v[2], v[3]));
  // The pack instructions work within 128-bit halves and leave the groups of four interleaved;
  // this order puts them back in sequence.
  const __m256i ordered = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  // Multiplies the even byte by 1 and the odd one by 16 and adds them: 3 and 5 become 83 = 0x53.
  // The maximum, 15 + 240 = 255, still fits the unsigned pack that follows.
  const __m256i pairs = _mm256_maddubs_epi16(ordered, _mm256_set1_epi16(0x1001));
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0xD8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
}

}  // namespace

void ntt(std::int32_t a[256]) {
  // Layers of distance 128, 64 and 32 on eight vectors 32 apart.
  for (int j = 0; j < 32; j += 8) {
    __m256i v[8];
#pragma GCC unroll 8
    // v[t] holds coefficients j + 32t to j + 32t + 7, so three layers run with no store and reload
    // between them.
    for (int t = 0; t < 8; ++t) v[t] = load(a + j + 32 * t);
#pragma GCC unroll 8
    for (int t = 0; t < 4; ++t) ct_butterfly(v[t], v[t + 4], bcast(1), bcastq(1));
#pragma GCC unroll 8
    for (int h = 0; h < 2; ++h)
#pragma GCC unroll 8
      for (int t = 0; t < 2; ++t) ct_butterfly(v[4 * h + t], v[4 * h + t + 2], bcast(2 + h), bcastq(2 + h));
#pragma GCC unroll 8
    for (int t = 0; t < 4; ++t) ct_butterfly(v[2 * t], v[2 * t + 1], bcast(4 + t), bcastq(4 + t));
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) store(a + j + 32 * t, v[t]);
  }
  // Then per block of 32: distances 16 and 8, and the three innermost layers in shuffled lanes.
  for (int b = 0; b < 8; ++b) {
    __m256i w[4];
#pragma GCC unroll 8
    for (int u = 0; u < 4; ++u) w[u] = load(a + 32 * b + 8 * u);
    // The twiddle indices equal the portable loop's k: block b has entry 8 + b at distance 16, and
    // entries 16 + 2b and 17 + 2b at distance 8.
    ct_butterfly(w[0], w[2], bcast(8 + b), bcastq(8 + b));
    ct_butterfly(w[1], w[3], bcast(8 + b), bcastq(8 + b));
    ct_butterfly(w[0], w[1], bcast(16 + 2 * b), bcastq(16 + 2 * b));
    ct_butterfly(w[2], w[3], bcast(17 + 2 * b), bcastq(17 + 2 * b));
#pragma GCC unroll 8
    for (int h = 0; h < 2; ++h) {
      const int m = 2 * b + h;
      __m256i& x = w[2 * h];
      __m256i& y = w[2 * h + 1];
      // A split exchanges parts between x and y so that butterfly partners end up in the same
      // lane. Applying it again restores coefficient order, so each split is paired around its
      // butterfly and the order of these calls matters.
      simd::split128(x, y);
      ct_butterfly(x, y, load(kFwd4[m].z), load(kFwd4[m].zq));
      simd::split128(x, y);
      simd::split64(x, y);
      ct_butterfly(x, y, load(kFwd2[m].z), load(kFwd2[m].zq));
      simd::split64(x, y);
      simd::split32(x, y);
      ct_butterfly(x, y, load(kFwd1[m].z), load(kFwd1[m].zq));
      simd::split32(x, y);
    }
#pragma GCC unroll 8
    for (int u = 0; u < 4; ++u) store(a + 32 * b + 8 * u, w[u]);
  }
}

void invntt_tomont(std::int32_t a[256]) {
  for (int b = 0; b < 8; ++b) {
    __m256i w[4];
#pragma GCC unroll 8
    for (int u = 0; u < 4; ++u) w[u] = load(a + 32 * b + 8 * u);
#pragma GCC unroll 8
    for (int h = 0; h < 2; ++h) {
      const int m = 2 * b + h;
      __m256i& x = w[2 * h];
      __m256i& y = w[2 * h + 1];
      simd::split32(x, y);
      gs_butterfly(x, y, load(kInv1[m].z), load(kInv1[m].zq));
      simd::split32(x, y);
      simd::split64(x, y);
      gs_butterfly(x, y, load(kInv2[m].z), load(kInv2[m].zq));
      simd::split64(x, y);
      simd::split128(x, y);
      gs_butterfly(x, y, load(kInv4[m].z), load(kInv4[m].zq));
      simd::split128(x, y);
    }
    // The inverse consumes the table backwards: for b = 0 the distance-8 blocks take entries 31
    // and 30, and the distance-16 block takes entry 15.
    gs_butterfly(w[0], w[1], nbcast(31 - 2 * b), nbcastq(31 - 2 * b));
    gs_butterfly(w[2], w[3], nbcast(30 - 2 * b), nbcastq(30 - 2 * b));
    gs_butterfly(w[0], w[2], nbcast(15 - b), nbcastq(15 - b));
    gs_butterfly(w[1], w[3], nbcast(15 - b), nbcastq(15 - b));
#pragma GCC unroll 8
    for (int u = 0; u < 4; ++u) store(a + 32 * b + 8 * u, w[u]);
  }
  const __m256i f = _mm256_set1_epi32(kInvNttF), fq = _mm256_set1_epi32(times_qinv(kInvNttF));
  for (int j = 0; j < 32; j += 8) {
    __m256i v[8];
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) v[t] = load(a + j + 32 * t);
#pragma GCC unroll 8
    for (int t = 0; t < 4; ++t) gs_butterfly(v[2 * t], v[2 * t + 1], nbcast(7 - t), nbcastq(7 - t));
#pragma GCC unroll 8
    for (int h = 0; h < 2; ++h)
#pragma GCC unroll 8
      for (int t = 0; t < 2; ++t) gs_butterfly(v[4 * h + t], v[4 * h + t + 2], nbcast(3 - h), nbcastq(3 - h));
#pragma GCC unroll 8
    for (int t = 0; t < 4; ++t) gs_butterfly(v[t], v[t + 4], nbcast(1), nbcastq(1));
#pragma GCC unroll 8
    // The final scaling is merged into the last store. Until this point sums have grown unreduced,
    // so the portable input limit of q applies here too.
    for (int t = 0; t < 8; ++t) store(a + j + 32 * t, mont(v[t], f, fq));
  }
}

void pointwise(std::int32_t out[256], const std::int32_t a[256], const std::int32_t b[256]) {
  for (int j = 0; j < 256; j += 8) {
    const __m256i x = load(a + j), y = load(b + j);
    const __m256i e = _mm256_mul_epi32(x, y), o = _mm256_mul_epi32(odd(x), odd(y));
    store(out + j, mont64(e, o));
  }
}

void dot(std::int32_t out[256], const std::int32_t* a, const std::int32_t* b, int terms, const std::int32_t* sub_a,
         const std::int32_t* sub_b) {
  for (int j = 0; j < 256; j += 8) {
    // Even and odd products are summed in separate 64-bit lanes, and one reduction at the end
    // serves all terms, so the total has to stay within the Montgomery input range.
    __m256i e = _mm256_setzero_si256(), o = _mm256_setzero_si256();
    for (int t = 0; t < terms; ++t) {
      const __m256i x = load(a + 256 * t + j), y = load(b + 256 * t + j);
      e = _mm256_add_epi64(e, _mm256_mul_epi32(x, y));
      o = _mm256_add_epi64(o, _mm256_mul_epi32(odd(x), odd(y)));
    }
    // A null sub_a means a plain row product, as key generation and signing use; verifying passes
    // c and t1 here.
    if (sub_a) {
      const __m256i x = load(sub_a + j), y = load(sub_b + j);
      e = _mm256_sub_epi64(e, _mm256_mul_epi32(x, y));
      o = _mm256_sub_epi64(o, _mm256_mul_epi32(odd(x), odd(y)));
    }
    store(out + j, mont64(e, o));
  }
}

void expand_a(const std::uint8_t rho[32], int k, int l, std::int32_t* out, const std::uint8_t* pk,
              std::size_t pk_len, std::uint8_t tr[64]) {
  // Room for the larger matrix, 8 by 7; k * l must not exceed it.
  constexpr int kMax = 8 * 7;
  const int count = k * l;
  std::uint8_t seeds[kMax][34];
  UniformSink sinks[kMax];
  keccak::Job jobs[kMax + 1];
  int n = 0;
  // The long hash first, so that it overlaps the matrix entirely.
  keccak::DigestSink tr_sink(tr, 64);
  // tr is null when just the matrix is wanted, and its sink is then not queued. This hash is
  // SHAKE256 with a rate of 136 bytes, the matrix entries are SHAKE128 with 168, and 0x1f is the
  // padding byte both share.
  if (tr) jobs[n++] = {136, 0x1f, pk, pk_len, &tr_sink};
  for (int e = 0; e < count; ++e) {
    std::memcpy(seeds[e], rho, 32);
    // Column in byte 32, row in byte 33, as in the portable code: with l = 5, e = 7 is column 2 of
    // row 1 and is written at out + 1792.
    seeds[e][32] = std::uint8_t(e % l);
    seeds[e][33] = std::uint8_t(e / l);
    sinks[e].out = out + 256 * e;
    jobs[n++] = {168, 0x1f, seeds[e], 34, &sinks[e]};
  }
  // The jobs point at the local seeds and sinks, so these must stay alive until this call returns.
  keccak::run_jobs(jobs, std::size_t(n));
}

void expand_s(int eta, const std::uint8_t seed[64], int count, std::int32_t* const* out) {
  constexpr std::size_t kRate = 136;
  for (int g = 0; g < count; g += 4) {
    std::uint8_t seeds[4][66];
    const std::uint8_t* in[4];
    for (int j = 0; j < 4; ++j) {
      // Four lanes must be fed even when fewer remain, so the last index is repeated. With 11
      // polynomials the third group is 8, 9, 10, 10, and the extra lane's output is not used.
      const int r = std::min(g + j, count - 1);
      std::memcpy(seeds[j], seed, 64);
      seeds[j][64] = std::uint8_t(r);
      seeds[j][65] = std::uint8_t(r >> 8);
      in[j] = seeds[j];
    }
    keccak::Shake256x4 xof(in, 66);
    kyv_base::cleanse(seeds, sizeof seeds);
    alignas(32) std::uint8_t buf[4][kRate];
    std::uint8_t* o[4] = {buf[0], buf[1], buf[2], buf[3]};
    int n[4] = {0, 0, 0, 0};
    while (n[0] < 256 || n[1] < 256 || n[2] < 256 || n[3] < 256) {
      xof.squeeze_blocks(o, 1);
      // A lane that is full or just padding is set to 256, so the loop ends once the real ones
      // finish. Full lanes ignore later blocks, which keeps the result independent of the
      // grouping.
      for (int j = 0; j < 4; ++j)
        if (g + j < count && n[j] < 256)
          n[j] = eta == 2 ? rej_eta<2>(out[g + j], n[j], buf[j], kRate) : rej_eta<4>(out[g + j], n[j], buf[j], kRate);
        else
          n[j] = 256;
    }
    kyv_base::cleanse(buf, sizeof buf);
  }
}

void expand_mask(const std::uint8_t rhopp[64], std::uint16_t kappa, int count, std::int32_t* out) {
  constexpr std::size_t kRate = 136;
  for (int g = 0; g < count; g += 4) {
    std::uint8_t seeds[4][66];
    const std::uint8_t* in[4];
    for (int j = 0; j < 4; ++j) {
      // With kappa = 10 and count = 5, the second group has nonce 14 in all four lanes, and just
      // its first lane is unpacked.
      const auto nonce = std::uint16_t(kappa + std::min(g + j, count - 1));
      std::memcpy(seeds[j], rhopp, 64);
      seeds[j][64] = std::uint8_t(nonce);
      seeds[j][65] = std::uint8_t(nonce >> 8);
      in[j] = seeds[j];
    }
    alignas(32) std::uint8_t buf[4][5 * kRate];  // 640 bytes used
    {
      keccak::Shake256x4 xof(in, 66);
      std::uint8_t* o[4] = {buf[0], buf[1], buf[2], buf[3]};
      xof.squeeze_blocks(o, 5);
    }
    for (int j = 0; j < 4 && g + j < count; ++j) unpack_z(buf[j], out + 256 * (g + j));
    // Both arrays determine the mask y, which together with a published signature would give away
    // s1.
    kyv_base::cleanse(seeds, sizeof seeds);
    kyv_base::cleanse(buf, sizeof buf);
  }
}


// 20-bit values v from 640 bytes, coefficients gamma1 - v. The last group's 32-byte load reads from
// a copy, so nothing past the 640 bytes is touched.
void unpack_z(const std::uint8_t in[640], std::int32_t out[256]) {
  const __m256i shuf = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1, 2, 3, 4, -1, 4, 5, 6, -1,
                                        7, 8, 9, -1, 9, 10, 11, -1);
  // Values come in pairs of 40 bits: the even one starts on a byte and the odd one on the upper
  // half of a byte, hence the shift by 4.
  const __m256i shift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i mask = _mm256_set1_epi32(0xfffff), gamma1 = _mm256_set1_epi32(1 << 19);
  alignas(32) std::uint8_t tail[32] = {};
  // Group 31 starts at byte 620, where a 32-byte load would reach 652. Group 30 reads up to byte
  // 632 and can use the input directly.
  std::memcpy(tail, in + 620, 20);
  for (int j = 0; j < 32; ++j) {
    const std::uint8_t* src = j < 31 ? in + 20 * j : tail;
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    v = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(v, 0x94), shuf);
    v = _mm256_and_si256(_mm256_srlv_epi32(v, shift), mask);
    store(out + 8 * j, _mm256_sub_epi32(gamma1, v));
  }
  kyv_base::cleanse(tail, sizeof tail);
}

void unpack_t1_shifted(const std::uint8_t in[320], std::int32_t out[256]) {
  // Eight 10-bit values from each 10 bytes: lane i takes the two bytes holding value i and shifts
  // it down by 10i mod 8. The copy gives the last 16-byte load its slack.
  alignas(16) std::uint8_t buf[320 + 6];
  std::memcpy(buf, in, 320);
  std::memset(buf + 320, 0, 6);
  const __m256i shuf = _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1, 5, 6, -1, -1, 6, 7,
                                        -1, -1, 7, 8, -1, -1, 8, 9, -1, -1);
  // Value 1 starts at bit 10, which is bit 2 of byte 1, and value 3 at bit 30, bit 6 of byte 3.
  // Value 4 starts at bit 40, a byte boundary, so the pattern repeats.
  const __m256i shift = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i mask = _mm256_set1_epi32(0x3ff);
  for (int j = 0; j < 32; ++j) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 10 * j));
    __m256i v = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(x), shuf);
    v = _mm256_and_si256(_mm256_srlv_epi32(v, shift), mask);
    store(out + 8 * j, _mm256_slli_epi32(v, 13));
  }
}

void freeze_high_bits(std::int32_t w[256], std::uint8_t out[128]) {
  for (int j = 0; j < 256; j += 32) {
    __m256i hi[4];
    for (int u = 0; u < 4; ++u) {
      const __m256i v = freeze(load(w + j + 8 * u));
      store(w + j + 8 * u, v);
      __m256i a0;
      hi[u] = decompose(a0, v);
    }
    pack_nibbles(hi, out + j / 2);
  }
}

std::uint32_t add_exceeds(std::int32_t z[256], const std::int32_t y[256], std::int32_t bound) {
  __m256i acc = _mm256_setzero_si256();
  for (int j = 0; j < 256; j += 8) {
    const __m256i v = reduce32(_mm256_add_epi32(load(z + j), load(y + j)));
    store(z + j, v);
    // Failures gather in the sign bits, and the loop runs to the end whatever it finds.
    acc = _mm256_or_si256(acc, over(v, bound));
  }
  return any_sign(acc);
}

std::uint32_t sub_low_exceeds(std::int32_t r[256], const std::int32_t w[256], const std::int32_t cs2[256],
                              std::int32_t bound) {
  __m256i acc = _mm256_setzero_si256();
  for (int j = 0; j < 256; j += 8) {
    const __m256i v = freeze(_mm256_sub_epi32(load(w + j), load(cs2 + j)));
    store(r + j, v);
    __m256i a0;
    decompose(a0, v);
    acc = _mm256_or_si256(acc, over(a0, bound));
  }
  return any_sign(acc);
}

std::uint32_t make_hints(std::int32_t h[256], const std::int32_t r[256], std::int32_t ct0[256], std::int32_t& ones) {
  __m256i acc = _mm256_setzero_si256(), count = _mm256_setzero_si256();
  for (int j = 0; j < 256; j += 8) {
    const __m256i c = reduce32(load(ct0 + j));
    store(ct0 + j, c);
    acc = _mm256_or_si256(acc, over(c, kGamma2));
    const __m256i rr = load(r + j);
    __m256i a0;
    const __m256i moved = decompose(a0, freeze(_mm256_add_epi32(rr, c)));
    // Equal lanes compare to all ones, so the andnot below leaves 1 exactly where the high parts
    // differ.
    const __m256i same = _mm256_cmpeq_epi32(moved, decompose(a0, rr));
    const __m256i hint = _mm256_andnot_si256(same, set1(1));
    store(h + j, hint);
    count = _mm256_add_epi32(count, hint);
  }
  alignas(32) std::int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), count);
  // Adds to the caller's total instead of setting it, because the limit OMEGA applies to all K
  // polynomials together.
  for (const std::int32_t x : lanes) ones += x;
  return any_sign(acc);
}

void use_hints(const std::int32_t w[256], const std::int32_t h[256], std::uint8_t out[128]) {
  for (int j = 0; j < 256; j += 32) {
    __m256i v[4];
    for (int u = 0; u < 4; ++u) {
      __m256i a0;
      const __m256i a1 = decompose(a0, freeze(load(w + j + 8 * u)));
      // Negating a0 sets the top bit just when a0 was positive; zero stays zero and counts as not
      // positive, so step is -1 for it.
      const __m256i positive = _mm256_srli_epi32(_mm256_sub_epi32(_mm256_setzero_si256(), a0), 31);
      const __m256i step = _mm256_sub_epi32(_mm256_add_epi32(positive, positive), set1(1));
      // Negating the hint turns 1 into an all-ones mask and leaves 0 as zero, so step is added to
      // a1 just where a hint is set.
      const __m256i hint = _mm256_sub_epi32(_mm256_setzero_si256(), load(h + j + 8 * u));
      v[u] = _mm256_and_si256(_mm256_add_epi32(a1, _mm256_and_si256(step, hint)), set1(15));
    }
    pack_nibbles(v, out + j / 2);
  }
}

}  // namespace kyv_crypto::ml_dsa::detail::avx2

#pragma GCC pop_options
#endif
