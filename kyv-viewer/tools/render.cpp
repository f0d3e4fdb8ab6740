// Renders pages of documents to watermarked PNG files, to look at what the viewer shows.
//   kyv_viewer_render [--width W]... [--pages N] [--line TEXT]... [--out DIR] FILE...
// Each page goes to DIR/<file name>-p<page>-w<width>.png (defaults: width 1720, the first page,
// three sample watermark lines, the current folder).
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <png.h>

#include "kyv_viewer/document.hpp"

namespace {

using namespace kyv_viewer;

// Gives true only once the whole image has been written and the file closed without error; a
// failure part way leaves a partial file at the path.
bool write_png(const std::filesystem::path& path, const PageBitmap& bm) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here with a non-zero value, so a failure in any png_
  // call below runs this cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, bm.width, bm.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows lie one after another at 4 bytes a pixel: at width 1720 a row is 6,880 bytes and row 2
  // starts at byte 13,760. Widening y first keeps the product out of 32-bit arithmetic.
  for (std::uint32_t y = 0; y < bm.height; ++y)
    png_write_row(png, bm.pixels.data() + std::size_t(y) * bm.width * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only at the close, so a full disk can first show here.
  return std::fclose(f) == 0;
}

// Picks the reader by kind alone and wraps its result in a Document; a reader's error is passed on
// unchanged.
std::expected<Document, ViewError> open(Kind kind, kyv_base::SecretVec bytes) {
  switch (kind) {
    case Kind::Pdf: {
      auto d = pdf_doc::PdfDoc::open(std::move(bytes));
      if (!d) return std::unexpected(d.error());
      return Document(*std::move(d));
    }
    case Kind::Image: {
      auto d = image_doc::ImageDoc::open(bytes);
      if (!d) return std::unexpected(d.error());
      return Document(*std::move(d));
    }
    // Text leaves the switch for the code after it, so every path ends in a return.
    case Kind::Text: break;
  }
  auto d = text_doc::TextDoc::open(bytes);
  if (!d) return std::unexpected(d.error());
  return Document(*std::move(d));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> widths;
  std::vector<std::string> lines, files;
  std::size_t pages = 1;
  std::filesystem::path out = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    // A value flag given as the last argument fails has_value, falls through to the "--" branch
    // and ends in the usage message with exit code 2.
    if (a == "--width" && has_value) widths.push_back(std::uint32_t(std::strtoul(argv[++i], nullptr, 10)));
    else if (a == "--pages" && has_value) pages = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--line" && has_value) lines.emplace_back(argv[++i]);
    else if (a == "--out" && has_value) out = argv[++i];
    else if (a.starts_with("--")) {
      std::fprintf(stderr, "usage: %s [--width W]... [--pages N] [--line TEXT]... [--out DIR] FILE...\n", argv[0]);
      return 2;
    } else files.push_back(a);
  }
  if (widths.empty()) widths.push_back(1720);
  // A single --line replaces all three samples.
  if (lines.empty()) lines = {"viewer@example.org", "2026-12-16 01:30 UTC", "file 3f2a9c1e"};
  const auto wm = watermark::Watermark::new_(lines);

  // One failure makes the exit code 1, but the remaining files, pages and widths are still tried.
  int status = 0;
  for (const std::string& file : files) {
    const std::filesystem::path p(file);
    const auto kind = Kind::from_file_name(p.filename().string());
    if (!kind) {
      std::fprintf(stderr, "%s: not a document kind the viewer shows\n", file.c_str());
      status = 1;
      continue;
    }
    std::ifstream in(p, std::ios::binary);
    // The extra parentheses stop this from being parsed as a function declaration.
    kyv_base::SecretVec bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = open(*kind, std::move(bytes));
    if (!doc) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), doc.error().message().c_str());
      status = 1;
      continue;
    }
    // Asking for more pages than there are is harmless: --pages 5 with two widths on a 3-page
    // document tries 6 images.
    for (std::size_t page = 0; page < std::min(pages, doc->page_count()); ++page)
      for (std::uint32_t w : widths) {
        auto bm = doc->render(page, w, wm);
        if (!bm) {
          std::fprintf(stderr, "%s page %zu: %s\n", file.c_str(), page + 1, bm.error().message().c_str());
          status = 1;
          continue;
        }
        // The extension stays in the name, so a.pdf and a.png don't collide; page index 0 of a.pdf
        // becomes a.pdf-p1-w1720.png.
        const auto dest = out / (p.filename().string() + "-p" + std::to_string(page + 1) + "-w" +
                                 std::to_string(w) + ".png");
        if (!write_png(dest, *bm)) {
          std::fprintf(stderr, "%s: cannot write\n", dest.c_str());
          status = 1;
          continue;
        }
        std::printf("%s: %u x %u\n", dest.c_str(), bm->width, bm->height);
      }
  }
  return status;
}
