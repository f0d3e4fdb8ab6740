#include "kyv_viewer/watermark.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include <emmintrin.h>
#include <xmmintrin.h>

#include "kyv_viewer/font.hpp"
#include "utf8.hpp"

namespace kyv_viewer::watermark {

namespace {

// The size classes, for widths below 600, below 1000, below 1800 and from 1800 on.
constexpr std::array<SizeClass, 4> kClasses{{{36, 7, 18, 0}, {44, 9, 22, 1}, {52, 11, 26, 2}, {68, 14, 34, 3}}};
constexpr std::size_t class_index(std::uint32_t w) noexcept { return w < 600 ? 0 : w < 1000 ? 1 : w < 1800 ? 2 : 3; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < s.size(); ++n) at += utf8::next(s, at).len;
  return n;
}

// Coverage byte to strength before k: the division the blend formula names, done once per value.
const std::array<float, 256>& unit_table() {
  static const std::array<float, 256> t = [] {
    std::array<float, 256> a{};
    for (int i = 0; i < 256; ++i) a[std::size_t(i)] = float(i) / 255.0f;
    return a;
  }();
  return t;
}

// std::fmod(a, m) for m > 0, exactly, at a fraction of its cost: in double the product and the
// difference are exact for these magnitudes, and a quotient rounded across an integer is
// mended by one step, so the result is the same float as fmodf's.
inline float remainder_of(float a, double m, double inv_m) {
  const double da = a;
  double r = da - std::trunc(da * inv_m) * m;
  if (da >= 0) {
    if (r < 0) r += m;
    else if (r >= m) r -= m;
  } else {
    if (r > 0) r -= m;
    else if (r <= -m) r += m;
  }
  return float(r);
}

// Where the tile is empty far around, pixels need not be looked at one by one. The tile is cut
// into a grid of blocks at least kBlock cells on a side; a block is clear when neither it nor its
// eight neighbours (wrapping around) holds ink. From a pixel whose cell lies in a clear block,
// ink is more than kBlock cells away, and each further pixel along the row moves its sample by
// less than one cell in u and in v, so the next kBlock - 1 pixels all sample zero.
constexpr std::uint32_t kBlock = 16;

struct ClearBlocks {
  std::vector<std::uint32_t> col_block, row_block;  // block of each tile column and row
  std::vector<std::uint8_t> clear;                  // per block, row by row
  std::uint32_t cols = 0;
  bool usable = false;
};

ClearBlocks clear_blocks(const std::vector<std::uint8_t>& tile, std::uint32_t tw, std::uint32_t th) {
  ClearBlocks cb;
  const std::uint32_t nc = tw / kBlock, nr = th / kBlock;  // so every block is kBlock or more
  if (nc < 3 || nr < 3) return cb;
  cb.cols = nc;
  cb.col_block.resize(tw);
  cb.row_block.resize(th);
  for (std::uint32_t c = 0; c < tw; ++c) cb.col_block[c] = std::uint32_t(std::uint64_t(c) * nc / tw);
  for (std::uint32_t r = 0; r < th; ++r) cb.row_block[r] = std::uint32_t(std::uint64_t(r) * nr / th);
  std::vector<std::uint8_t> ink(std::size_t(nc) * nr, 0);
  for (std::uint32_t r = 0; r < th; ++r)
    for (std::uint32_t c = 0; c < tw; ++c)
      if (tile[std::size_t(r) * tw + c]) ink[std::size_t(cb.row_block[r]) * nc + cb.col_block[c]] = 1;
  cb.clear.assign(ink.size(), 0);
  for (std::uint32_t br = 0; br < nr; ++br)
    for (std::uint32_t bc = 0; bc < nc; ++bc) {
      bool any = false;
      for (std::uint32_t dr = nr - 1; dr <= nr + 1; ++dr)
        for (std::uint32_t dc = nc - 1; dc <= nc + 1; ++dc)
          any |= ink[std::size_t((br + dr) % nr) * nc + (bc + dc) % nc] != 0;
      cb.clear[std::size_t(br) * nc + bc] = !any;
    }
  cb.usable = true;
  return cb;
}

}  // namespace

SizeClass size_class(std::uint32_t w) noexcept { return kClasses[class_index(w)]; }

namespace {

// One size class's stamp: its tile, and the strength k of every pixel in rows from the top
// and columns from the left as far as they were asked for, kept as runs of pixels with k > 0.
struct ClassPattern {
  struct Run {
    std::uint32_t x, n, at;  // first column, pixels, index of the first strength in k
  };
  bool ready = false;
  std::uint32_t tw = 0, th = 0;
  std::vector<std::uint8_t> tile;
  ClearBlocks cb;
  std::uint32_t width = 0;                  // columns worked out
  std::vector<std::uint32_t> row_runs{0};   // runs of row y: [row_runs[y], row_runs[y + 1])
  std::vector<Run> runs;
  std::vector<float> k;

  std::uint32_t rows() const noexcept { return std::uint32_t(row_runs.size() - 1); }

  void prepare(const std::vector<std::string>& lines, const SizeClass& sc) {
    std::size_t widest = 0;
    for (const auto& l : lines) widest = std::max(widest, char_count(l));
    tw = std::uint32_t(widest) * sc.advance + 2 * sc.margin;
    th = 2 * sc.margin + std::uint32_t(lines.size()) * sc.line_height;
    tile.assign(std::size_t(tw) * th, 0);
    for (std::size_t l = 0; l < lines.size(); ++l)
      font::draw(tile, tw, sc.margin, sc.margin + l * sc.line_height, lines[l], sc.font_size);
    cb = clear_blocks(tile, tw, th);
    ready = true;
  }

  // Starts the strengths again at width w, with no rows.
  void restart(std::uint32_t w) {
    width = w;
    row_runs.assign(1, 0);
    runs.clear();
    k.clear();
  }

  // Drops the rows beyond the first n.
  void keep_rows(std::uint32_t n) {
    if (n >= rows()) return;
    row_runs.resize(std::size_t(n) + 1);
    runs.resize(row_runs.back());
    k.resize(runs.empty() ? 0 : runs.back().at + runs.back().n);
  }

  // Row y's strengths, pixel by pixel as the formula has them.
  void add_row(std::uint32_t y) {
    const auto& unit = unit_table();
    const float ftw = float(tw), fth = float(th);
    const double dtw = ftw, dth = fth, inv_tw = 1.0 / dtw, inv_th = 1.0 / dth;
    const float fy = float(y);
    const float uy = fy * 0.5f, vy = fy * 0.8660254f;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float fx = float(x);
      float u = remainder_of(fx * 0.8660254f - uy, dtw, inv_tw);
      if (u < 0) u += ftw;
      const float v = remainder_of(fx * 0.5f + vy, dth, inv_th);
      // Both are now at least 0, so the integer part is the floor; u may have rounded up to TW.
      const auto iu = std::uint32_t(u), iv = std::uint32_t(v);
      const std::uint32_t c0 = iu >= tw ? iu - tw : iu, r0 = iv >= th ? iv - th : iv;
      if (cb.usable && cb.clear[std::size_t(cb.row_block[r0]) * cb.cols + cb.col_block[c0]]) {
        x += std::min(kBlock - 1, width - 1 - x);
        continue;
      }
      const std::uint32_t c1 = c0 + 1 == tw ? 0 : c0 + 1, r1 = r0 + 1 == th ? 0 : r0 + 1;
      const std::uint8_t* row0 = tile.data() + std::size_t(r0) * tw;
      const std::uint8_t* row1 = tile.data() + std::size_t(r1) * tw;
      if ((row0[c0] | row0[c1] | row1[c0] | row1[c1]) == 0) continue;  // the common case: s is 0
      const float fu = u - float(iu), fv = v - float(iv);
      const float s = (1 - fv) * ((1 - fu) * unit[row0[c0]] + fu * unit[row0[c1]]) +
                      fv * ((1 - fu) * unit[row1[c0]] + fu * unit[row1[c1]]);
      const float strength = s * 0.2f;
      if (strength <= 0) continue;
      if (runs.size() > row_runs.back() && runs.back().x + runs.back().n == x) {
        ++runs.back().n;
      } else {
        runs.push_back({x, 1, std::uint32_t(k.size())});
      }
      k.push_back(strength);
    }
    row_runs.push_back(std::uint32_t(runs.size()));
  }
};

// c + k (ink - c) rounded half away from zero, for c and ink in 0 to 255 and k in (0, 1]: the
// value is never negative, so truncating and looking at the rest is the rounding.
inline std::uint8_t blend(std::uint8_t c, float k, float ink) {
  const float cv = float(c);
  const float out = cv + k * (ink - cv);
  auto t = std::int32_t(out);
  t += out - float(t) >= 0.5f;
  return std::uint8_t(std::clamp<std::int32_t>(t, 0, 255));
}

// Blends n pixels with their strengths; ink 235 over dark content, 20 over light. Four pixels
// at a time go through SSE2 with the very operations of blend(), lane by lane, so the bytes are
// the same; saturating packs stand in for the clamp, which never bites.
void blend_run(std::uint8_t* px, const float* k, std::uint32_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128 dark_limit = _mm_set1_ps(1410.0f), light_ink = _mm_set1_ps(235.0f), dark_ink = _mm_set1_ps(20.0f);
  const __m128 three = _mm_set1_ps(3.0f), six = _mm_set1_ps(6.0f), half = _mm_set1_ps(0.5f);
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4, px += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    __m128 r = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)), g = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    __m128 b = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)), a = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
    _MM_TRANSPOSE4_PS(r, g, b, a);  // one pixel per lane from here
    const __m128 lum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(three, r), _mm_mul_ps(six, g)), b);
    const __m128 dark = _mm_cmplt_ps(lum, dark_limit);
    const __m128 ink = _mm_or_ps(_mm_and_ps(dark, light_ink), _mm_andnot_ps(dark, dark_ink));
    const __m128 kv = _mm_loadu_ps(k + i);
    const auto mix = [&](__m128 c) {
      const __m128 out = _mm_add_ps(c, _mm_mul_ps(kv, _mm_sub_ps(ink, c)));
      const __m128i t = _mm_cvttps_epi32(out);
      const __m128 up = _mm_cmpge_ps(_mm_sub_ps(out, _mm_cvtepi32_ps(t)), half);
      return _mm_castsi128_ps(_mm_sub_epi32(t, _mm_castps_si128(up)));  // minus -1 where it rounds up
    };
    __m128 r2 = mix(r), g2 = mix(g), b2 = mix(b), a2 = _mm_castsi128_ps(_mm_cvttps_epi32(a));
    _MM_TRANSPOSE4_PS(r2, g2, b2, a2);  // back to one pixel per register, as integers
    const __m128i p01 = _mm_packs_epi32(_mm_castps_si128(r2), _mm_castps_si128(g2));
    const __m128i p23 = _mm_packs_epi32(_mm_castps_si128(b2), _mm_castps_si128(a2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px), _mm_packus_epi16(p01, p23));
  }
  for (; i < n; ++i, px += 4) {
    const int lum = 3 * px[0] + 6 * px[1] + px[2];
    const float ink = lum < 1410 ? 235.0f : 20.0f;
    px[0] = blend(px[0], k[i], ink);
    px[1] = blend(px[1], k[i], ink);
    px[2] = blend(px[2], k[i], ink);
  }
}

}  // namespace

struct Watermark::Patterns {
  std::mutex mu;
  std::array<ClassPattern, kClasses.size()> classes;  // by size class
};

Watermark Watermark::new_(std::span<const std::string> lines) {
  Watermark wm;
  for (const std::string& line : lines) {
    if (wm.lines_.size() == kMaxLines) break;
    std::string kept;
    std::size_t chars = 0;
    for (std::size_t at = 0; at < line.size() && chars < kMaxLineChars;) {
      const utf8::Step st = utf8::next(line, at);
      at += st.len;
      const char32_t c = st.ok ? st.cp : U'\uFFFD';
      if (is_control(c)) continue;
      utf8::append(kept, c);
      ++chars;
    }
    if (!kept.empty()) wm.lines_.push_back(std::move(kept));
  }
  wm.patterns_ = std::make_shared<Patterns>();
  return wm;
}

void apply(PageBitmap& bitmap, const Watermark& wm) {
  const std::uint32_t W = bitmap.width, H = bitmap.height;
  if (wm.lines().empty() || W == 0 || H == 0 || !wm.patterns_) return;
  const std::lock_guard lock(wm.patterns_->mu);
  ClassPattern& p = wm.patterns_->classes[class_index(W)];
  if (!p.ready) p.prepare(wm.lines(), size_class(W));
  // The pattern covers no more pixels than one page may hold: a page taller than the kept width
  // allows starts it again at the page's own width.
  if (W > p.width || std::uint64_t(p.width) * H > kMaxBitmapPixels) p.restart(W);
  while (p.rows() < H) p.add_row(p.rows());
  std::uint8_t* px = bitmap.pixels.data();
  for (std::uint32_t y = 0; y < H; ++y, px += std::size_t(W) * 4)
    for (std::uint32_t r = p.row_runs[y]; r < p.row_runs[y + 1]; ++r) {
      const ClassPattern::Run run = p.runs[r];
      if (run.x >= W) break;
      blend_run(px + std::size_t(run.x) * 4, p.k.data() + run.at, std::min(run.n, W - run.x));
    }
  // Only a bitmap beyond the page cap leaves more; it keeps what fits.
  p.keep_rows(std::uint32_t(kMaxBitmapPixels / p.width));
}

std::uint64_t Watermark::cached_pixels(std::uint32_t bitmap_width) const {
  if (!patterns_) return 0;
  const std::lock_guard lock(patterns_->mu);
  const ClassPattern& p = patterns_->classes[class_index(bitmap_width)];
  return std::uint64_t(p.width) * p.rows();
}

}  // namespace kyv_viewer::watermark
