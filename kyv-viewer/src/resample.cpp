/*
 * Resizes 8-bit images by filtering columns and rows separately with a four-lobed cubic kernel.
 * Each axis first gets a table of source positions and integer weights; one pass then writes an
 * intermediate byte picture and the other reads it into the destination. The sizes alone decide
 * which pass goes first. Both passes end in the same rounding and clamping, and all sums are
 * integers, so the vector and plain builds must take the same steps to give equal bytes. Nothing
 * is kept between calls except the processor check.
 */
#include "resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <immintrin.h>

namespace kyv_viewer::resample {

namespace {

// Fixed-point bits of a weight: 255 times the sum of the absolute weights (at most about 1.3)
// stays below 2^31.
constexpr int kPrecision = 22;

// The kernel is 1 at distance 0 and 0 at distances 1 and 2, so resizing to the same size copies
// samples unchanged. It dips below zero between 1 and 2: at 0.5 it gives 0.5625, at 1.5 it gives
// -0.0625, and two of each sum to 1. The negative part is why sums can leave 0 to 255.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// For each output sample: the first source sample and the normalised fixed-point weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;  // `stride` per output sample
  std::size_t stride = 0;
};

// Shrinking 100 samples to 50 gives scale 2, support 4 and stride 9. Output 10 has its centre at
// 21 and takes samples 17 to 24, eight taps. When enlarging, the support stays 2 and the stride 5.
Taps make_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = double(in) / out;
  const double fscale = std::max(scale, 1.0);  // widen the kernel when shrinking
  const double support = 2.0 * fscale;
  Taps t;
  t.stride = std::size_t(std::ceil(support)) * 2 + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(t.stride * out, 0);
  std::vector<double> w(t.stride);
  for (std::uint32_t i = 0; i < out; ++i) {
    // Sample i covers i to i + 1, so centres are mapped, not left edges; without the halves the
    // picture would shift.
    const double center = (i + 0.5) * scale;
    // The window is cut to the source here and in the next line, so first + count never passes the
    // end and the passes need no bounds checks. Clamping comes before the cast because a negative
    // double has no defined unsigned value.
    const auto lo = std::uint32_t(std::max(0.0, std::floor(center - support + 0.5)));
    const auto hi = std::uint32_t(std::min(double(in), std::floor(center + support + 0.5)));
    const std::uint32_t n = std::min<std::uint32_t>(hi > lo ? hi - lo : 0, std::uint32_t(t.stride));
    double sum = 0;
    for (std::uint32_t k = 0; k < n; ++k) sum += w[k] = catmull_rom((lo + k + 0.5 - center) / fscale);
    if (n == 0 || sum == 0) {  // cannot happen for sides of at least 1; keep the nearest sample
      t.first[i] = std::min(std::uint32_t(center), in - 1);
      t.count[i] = 1;
      t.weights[i * t.stride] = 1 << kPrecision;
      continue;
    }
    t.first[i] = lo;
    t.count[i] = n;
    // Dividing by the sum of the taps that remain keeps the brightness at the borders, where part
    // of the kernel is cut off. Rounding each weight can leave the total a few units off 1 <<
    // kPrecision, too little to change a flat colour at ordinary sizes.
    for (std::uint32_t k = 0; k < n; ++k)
      t.weights[i * t.stride + k] = std::int32_t(std::lround(w[k] / sum * (1 << kPrecision)));
  }
  return t;
}

// Adding half a unit before the arithmetic shift rounds to nearest: a sum worth 10.5 becomes 11.
// The clamp catches the undershoot and overshoot that negative weights cause at sharp edges.
inline std::uint8_t clamp8(std::int32_t acc) {
  acc = (acc + (1 << (kPrecision - 1))) >> kPrecision;
  return std::uint8_t(std::clamp<std::int32_t>(acc, 0, 255));
}

// Always inlined, like the other templates here, so the loops are compiled for the instruction set
// of the calling function.
template <unsigned C>
[[gnu::always_inline]] inline void horizontal(const std::uint8_t* src, std::uint32_t sw, std::uint32_t rows, std::uint8_t* dst, std::uint32_t dw,
                const Taps& t) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* s = src + std::size_t(y) * sw * C;
    std::uint8_t* d = dst + std::size_t(y) * dw * C;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::int32_t* w = &t.weights[x * t.stride];
      const std::uint8_t* p = s + std::size_t(t.first[x]) * C;
      std::int32_t acc[C] = {};
      for (std::uint32_t k = 0; k < t.count[x]; ++k)
        for (unsigned c = 0; c < C; ++c) acc[c] += std::int32_t(w[k]) * p[k * C + c];
      for (unsigned c = 0; c < C; ++c) d[x * C + c] = clamp8(acc[c]);
    }
  }
}

// The four-channel horizontal pass with AVX2: two taps of a pixel's four samples per multiply.
// Integer sums in another order are the same sums, and the saturating packs are clamp8's clamp.
[[gnu::target("avx2")]] void horizontal4_avx2(const std::uint8_t* src, std::uint32_t sw, std::uint32_t rows,
                                              std::uint8_t* dst, std::uint32_t dw, const Taps& t) {
  // Indices that copy the first weight to the low four lanes and the second to the high four,
  // matching the two pixels in v. Only elements 0 and 1 are picked, so the undefined upper half of
  // the widened register is never read.
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const __m128i half = _mm_set1_epi32(1 << (kPrecision - 1));
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* s = src + std::size_t(y) * sw * 4;
    std::uint8_t* d = dst + std::size_t(y) * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::int32_t* w = &t.weights[x * t.stride];
      const std::uint8_t* p = s + std::size_t(t.first[x]) * 4;
      const std::uint32_t n = t.count[x];
      __m256i acc = _mm256_setzero_si256();
      std::uint32_t k = 0;
      for (; k + 2 <= n; k += 2) {
        std::int64_t two_px, two_w;
        // Copies exactly two pixels, so nothing beyond the last tap is read, even at the end of
        // the source; memcpy also allows any alignment.
        std::memcpy(&two_px, p + k * 4, 8);
        std::memcpy(&two_w, w + k, 8);
        const __m256i v = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(two_px));
        const __m256i wv = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(_mm_cvtsi64_si128(two_w)), spread);
        acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(v, wv));
      }
      // Folds the two pixels' halves together, leaving one sum per channel.
      __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
      // An odd tap count leaves one tap, which is added before rounding, as in the scalar loop.
      if (k < n) {
        std::int32_t one_px;
        std::memcpy(&one_px, p + k * 4, 4);
        sum = _mm_add_epi32(sum, _mm_mullo_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(one_px)), _mm_set1_epi32(w[k])));
      }
      sum = _mm_srai_epi32(_mm_add_epi32(sum, half), kPrecision);
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum, sum), _mm_setzero_si128());
      const std::int32_t out = _mm_cvtsi128_si32(bytes);
      std::memcpy(d + std::size_t(x) * 4, &out, 4);
    }
  }
}

// Adds whole source lines into a line of 32-bit sums, one tap at a time, so memory is read in
// order and the inner loop suits vector code. The sums must be zeroed for each output line.
template <unsigned C>
[[gnu::always_inline]] inline void vertical(const std::uint8_t* src, std::uint32_t cols, std::uint8_t* dst, std::uint32_t dh, const Taps& t) {
  const std::size_t line = std::size_t(cols) * C;
  std::vector<std::int32_t> acc(line);
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const std::int32_t* w = &t.weights[y * t.stride];
    for (std::uint32_t k = 0; k < t.count[y]; ++k) {
      const std::uint8_t* s = src + (std::size_t(t.first[y]) + k) * line;
      const std::int32_t wk = w[k];
      for (std::size_t i = 0; i < line; ++i) acc[i] += wk * s[i];
    }
    std::uint8_t* d = dst + std::size_t(y) * line;
    for (std::size_t i = 0; i < line; ++i) d[i] = clamp8(acc[i]);
  }
}

template <unsigned C, bool kAvx2>
[[gnu::always_inline]] inline void horizontal_pass(const std::uint8_t* src, std::uint32_t sw, std::uint32_t rows, std::uint8_t* dst, std::uint32_t dw,
                     const Taps& t) {
  if constexpr (kAvx2 && C == 4) horizontal4_avx2(src, sw, rows, dst, dw, t);
  else horizontal<C>(src, sw, rows, dst, dw, t);
}

template <unsigned C, bool kAvx2>
[[gnu::always_inline]] inline void resize_c(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh,
                                            std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh) {
  const Taps th = make_taps(sw, dw), tv = make_taps(sh, dh);
  // Run the pass that shrinks more first, so the intermediate picture is the smaller one.
  const double h_first = double(dw) * sh * th.stride + double(dw) * dh * tv.stride;
  // Costs are multiplications per channel, in double so that large sides can't overflow. For
  // 816x1056 to 408x1056 the strides are 9 and 5: horizontal first costs about 6.0 million,
  // vertical first about 8.2 million. The intermediate is rounded to bytes, so the order can
  // affect the result; both builds use this same choice.
  const double v_first = double(sw) * dh * tv.stride + double(dw) * dh * th.stride;
  if (h_first <= v_first) {
    // Every byte of the intermediate picture is written before it is read.
    const auto mid = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(dw) * sh * C);
    horizontal_pass<C, kAvx2>(src, sw, sh, mid.get(), dw, th);
    vertical<C>(mid.get(), dw, dst, dh, tv);
  } else {
    const auto mid = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(sw) * dh * C);
    vertical<C>(src, sw, mid.get(), dh, tv);
    horizontal_pass<C, kAvx2>(mid.get(), sw, dh, dst, dw, th);
  }
}

// The same integer arithmetic compiled twice: for any x86-64, and with AVX2 where the processor
// has it (its vector multiplies for the vertical pass, the kernel above for the horizontal one).
// The bytes are the same.
void resize_plain(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst, std::uint32_t dw,
                  std::uint32_t dh, unsigned channels) {
  // Any channel count other than 1 is handled as 4.
  if (channels == 1) resize_c<1, false>(src, sw, sh, dst, dw, dh);
  else resize_c<4, false>(src, sw, sh, dst, dw, dh);
}

[[gnu::target("avx2")]] void resize_avx2(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh,
                                         std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh, unsigned channels) {
  if (channels == 1) resize_c<1, true>(src, sw, sh, dst, dw, dh);
  else resize_c<4, true>(src, sw, sh, dst, dw, dh);
}

}  // namespace

void resize(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst, std::uint32_t dw,
            std::uint32_t dh, unsigned channels) {
  // The processor is asked once, on the first call; the AVX2 function must not run where the check
  // fails.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  (avx2 ? resize_avx2 : resize_plain)(src, sw, sh, dst, dw, dh, channels);
}

void detail::resize_portable(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst,
                             std::uint32_t dw, std::uint32_t dh, unsigned channels) {
  resize_plain(src, sw, sh, dst, dw, dh, channels);
}

}  // namespace kyv_viewer::resample
