#include "kyv_viewer/watermark.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "kyv_viewer/font.hpp"
#include "utf8.hpp"

namespace kyv_viewer::watermark {

namespace {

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
  return wm;
}

SizeClass size_class(std::uint32_t w) noexcept {
  if (w < 600) return {36, 7, 18, 0};
  if (w < 1000) return {44, 9, 22, 1};
  if (w < 1800) return {52, 11, 26, 2};
  return {68, 14, 34, 3};
}

void apply(PageBitmap& bitmap, const Watermark& wm) {
  const std::uint32_t W = bitmap.width, H = bitmap.height;
  if (wm.lines().empty() || W == 0 || H == 0) return;
  const SizeClass sc = size_class(W);
  std::size_t widest = 0;
  for (const auto& l : wm.lines()) widest = std::max(widest, char_count(l));
  const std::uint32_t tw = std::uint32_t(widest) * sc.advance + 2 * sc.margin;
  const std::uint32_t th = 2 * sc.margin + std::uint32_t(wm.lines().size()) * sc.line_height;

  std::vector<std::uint8_t> tile(std::size_t(tw) * th, 0);
  for (std::size_t l = 0; l < wm.lines().size(); ++l)
    font::draw(tile, tw, sc.margin, sc.margin + l * sc.line_height, wm.lines()[l], sc.font_size);

  const ClearBlocks cb = clear_blocks(tile, tw, th);
  const auto& unit = unit_table();
  const float ftw = float(tw), fth = float(th);
  const double dtw = ftw, dth = fth, inv_tw = 1.0 / dtw, inv_th = 1.0 / dth;
  std::uint8_t* px = bitmap.pixels.data();
  for (std::uint32_t y = 0; y < H; ++y) {
    const float fy = float(y);
    const float uy = fy * 0.5f, vy = fy * 0.8660254f;
    for (std::uint32_t x = 0; x < W; ++x, px += 4) {
      const float fx = float(x);
      float u = remainder_of(fx * 0.8660254f - uy, dtw, inv_tw);
      if (u < 0) u += ftw;
      const float v = remainder_of(fx * 0.5f + vy, dth, inv_th);
      // Both are now at least 0, so the integer part is the floor; u may have rounded up to TW.
      const auto iu = std::uint32_t(u), iv = std::uint32_t(v);
      const std::uint32_t c0 = iu >= tw ? iu - tw : iu, r0 = iv >= th ? iv - th : iv;
      if (cb.usable && cb.clear[std::size_t(cb.row_block[r0]) * cb.cols + cb.col_block[c0]]) {
        const std::uint32_t n = std::min(kBlock - 1, W - 1 - x);
        x += n;
        px += 4 * std::size_t(n);
        continue;
      }
      const std::uint32_t c1 = c0 + 1 == tw ? 0 : c0 + 1, r1 = r0 + 1 == th ? 0 : r0 + 1;
      const std::uint8_t* row0 = tile.data() + std::size_t(r0) * tw;
      const std::uint8_t* row1 = tile.data() + std::size_t(r1) * tw;
      if ((row0[c0] | row0[c1] | row1[c0] | row1[c1]) == 0) continue;  // the common case: s is 0
      const float fu = u - float(iu), fv = v - float(iv);
      const float s = (1 - fv) * ((1 - fu) * unit[row0[c0]] + fu * unit[row0[c1]]) +
                      fv * ((1 - fu) * unit[row1[c0]] + fu * unit[row1[c1]]);
      const float k = s * 0.2f;
      if (k <= 0) continue;
      const int lum = 3 * px[0] + 6 * px[1] + px[2];
      const float ink = lum < 1410 ? 235.0f : 20.0f;
      for (int c = 0; c < 3; ++c) {
        const float cv = float(px[c]);
        const float out = std::round(cv + k * (ink - cv));
        px[c] = std::uint8_t(std::clamp(out, 0.0f, 255.0f));
      }
    }
  }
}

}  // namespace kyv_viewer::watermark
