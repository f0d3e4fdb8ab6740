// Writes the seed corpora of the viewer's fuzz targets: small PDFs, images of every format and
// shape, and texts. Run by hand when the formats grow:
//   kyv_viewer_fuzz_corpus_gen kyv-viewer/fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures.hpp"

using namespace fixtures;

namespace {

// Set by main before the first save, which builds its paths from it.
std::filesystem::path g_dir;

// Creates the subfolder when needed and truncates an existing file, so a rerun replaces the seeds
// in place.
void save(const std::string& sub, const std::string& name, const Bytes& b) {
  std::filesystem::create_directories(g_dir / sub);
  std::ofstream out(g_dir / sub / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];

  save("pdf", "blank.pdf", pdf(1, 612, 792));
  save("pdf", "shapes-2-pages.pdf", pdf(2, 595.28, 841.89, [](void* c, int page) {
         fill_rect(c, 50, 50, 200, 100, 1, 0, 0);
         fill_rect(c, 100, 300 + page * 20, 300, 200, 0, 0, 1, 0.5);
       }));
  // The height is 1000 times the width, so a render 200 pixels wide comes to exactly 40,000,000
  // pixels, the bitmap cap, and a wider one is refused.
  save("pdf", "tall.pdf", pdf(1, 20, 20000));
  save("pdf", "encrypted.pdf", encrypted_pdf());

  Picture p = Picture::photo(24, 16);
  // One fully transparent and one half-transparent pixel, so the PNG and lossless WebP seeds reach
  // the blending over white.
  p.at(3, 3)[3] = 0;
  p.at(4, 3)[3] = 128;
  save("image", "rgba.png", png(p));
  save("image", "photo.jpg", jpeg(Picture::photo(40, 24), 80));
  const std::uint8_t ink[4] = {0, 200, 200, 30};
  save("image", "cmyk-adobe.jpg", jpeg_cmyk(16, 8, ink, true));
  // 24 indexes for 6 x 4 pixels, on a larger 10 x 8 canvas that the frame doesn't fill.
  GifFrame f{2, 1, 6, 4, std::vector<std::uint8_t>(24)};
  for (std::size_t i = 0; i < f.indexes.size(); ++i) f.indexes[i] = std::uint8_t(i % 4);
  save("image", "frames.gif", gif(10, 8, {f, f}, 0));
  save("image", "lossless.webp", webp(p, true));
  save("image", "lossy.webp", webp(Picture::photo(32, 16), false));
  save("image", "animated.webp", webp_animated({Picture::solid(12, 10, 255, 0, 0), Picture::photo(12, 10)}));
  // BMP is not a supported format, so this seed takes the refusal path.
  save("image", "bitmap.bmp", bmp(4, 4));

  save("text", "plain.txt", text("hello\r\nworld\tand a tab\n\nend"));
  // The bytes are UTF-8: an accented letter, a euro sign beyond the font's U+00FF, a byte order
  // mark in mid-text and two control characters.
  save("text", "latin1-accents.txt", text("caf\xC3\xA9 \xE2\x82\xAC \xEF\xBB\xBF mid-BOM\x01\x7F\n"));
  save("text", "long-line.txt", text(std::string(200, 'x') + "\n" + std::string(90, 'y')));
  // A byte order mark alone: the file has bytes but no text to lay out.
  save("text", "bom.txt", text("\xEF\xBB\xBF"));
  return 0;
}
