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
