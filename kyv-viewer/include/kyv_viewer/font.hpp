#pragma once
// The built-in monospaced bitmap font: four sizes of 224 grey-level glyphs (U+0020 to U+00FF),
// drawn into single-channel coverage canvases. No font file is ever read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kyv_viewer::font {

struct Metrics {
  std::uint32_t cell_width;  // also the advance
  std::uint32_t cell_height;
};
inline constexpr Metrics kSizes[4] = {{7, 16}, {9, 20}, {11, 24}, {14, 32}};

// Draws UTF-8 `text` with the first cell's top-left corner at (x, y), cell after cell without
// wrapping; what falls outside the canvas is cut off. Each canvas byte becomes the larger of
// itself and the glyph's, so drawing the same text twice changes nothing. Characters outside
// U+0020 to U+00FF, and bytes that are not UTF-8, draw as '?' in one cell each. The canvas
// height is canvas.size() / max(canvas_width, 1). Sizes above 3 draw nothing.
void draw(std::span<std::uint8_t> canvas, std::size_t canvas_width, std::size_t x, std::size_t y,
          std::string_view text, unsigned size);

}  // namespace kyv_viewer::font
