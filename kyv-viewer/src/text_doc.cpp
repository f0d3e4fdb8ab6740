#include "kyv_viewer/text_doc.hpp"

#include <algorithm>

#include "kyv_viewer/font.hpp"
#include "resample.hpp"
#include "utf8.hpp"

namespace kyv_viewer::text_doc {

namespace {

constexpr std::uint32_t kLeft = 72;
constexpr std::uint32_t kTop = 72;
constexpr std::uint32_t kRowPitch = 22;
constexpr unsigned kFontSize = 1;

// Paper 255, full ink the grey 24.
constexpr std::uint8_t grey(std::uint8_t v) { return std::uint8_t(255 - v * 231 / 255); }

}  // namespace

std::string_view TextDoc::row(std::size_t i) const noexcept {
  const auto [at, len] = rows_[i];
  return {reinterpret_cast<const char*>(text_.data()) + at, len};
}

std::expected<TextDoc, ViewError> TextDoc::open(kyv_base::ByteView source) {
  const std::string_view s = kyv_base::as_chars(source);
  // The whole text is judged before any row is made, so a file that is not text never reads as
  // one that is too long.
  if (!kyv_base::utf8::valid(s)) return std::unexpected(ViewError::unreadable("not UTF-8 text"));
  TextDoc doc;
  // Rows hold no more bytes than the source, apart from TABs growing to four spaces, and never
  // more than the row cap allows; reserving once keeps the plaintext in one buffer.
  std::size_t tabs = 0;
  for (char c : s) tabs += c == '\t';
  doc.text_.reserve(std::min(s.size() + 3 * tabs, kMaxRows * kColumns * 4));

  std::size_t at = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t row_start = 0, row_chars = 0;
  bool row_open = false;  // a line is being cut into rows
  const auto close_row = [&]() -> bool {
    if (doc.rows_.size() == kMaxRows) return false;
    doc.rows_.emplace_back(std::uint32_t(row_start), std::uint32_t(doc.text_.size() - row_start));
    row_start = doc.text_.size();
    row_chars = 0;
    return true;
  };
  const auto too_many = [&]() {
    doc.rows_.clear();
    return std::unexpected(ViewError::too_large("pages"));
  };
  const auto put = [&](char32_t c) -> bool {
    if (row_chars == kColumns && !close_row()) return false;
    char enc[4];
    const std::size_t n = utf8::encode(c, enc);
    doc.text_.insert(doc.text_.end(), enc, enc + n);
    ++row_chars;
    row_open = true;
    return true;
  };

  while (at < s.size()) {
    const utf8::Step st = utf8::next(s, at);  // always well formed here
    at += st.len;
    const char32_t c = st.cp;
    if (c == U'\n') {
      // A CR just before the LF never reached the row: control characters are dropped.
      if (!close_row()) return too_many();
      row_open = false;
    } else if (c == U'\t') {
      for (int i = 0; i < 4; ++i)
        if (!put(U' ')) return too_many();
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      row_open = true;  // the line exists even when it cleans down to nothing
    } else if (!put(c)) {
      return too_many();
    }
  }
  if (row_open && !close_row()) return too_many();
  if (doc.rows_.empty()) doc.rows_.emplace_back(0, 0);
  return doc;
}

PageBitmap TextDoc::render(std::size_t page, std::uint32_t width, std::uint32_t height) const {
  std::vector<std::uint8_t> canvas(std::size_t(kPageWidth) * kPageHeight, 0);
  for (std::size_t k = 0; k < kRowsPerPage; ++k) {
    const std::size_t r = page * kRowsPerPage + k;
    if (r >= rows_.size()) break;
    font::draw(canvas, kPageWidth, kLeft, kTop + kRowPitch * k, row(r), kFontSize);
  }
  for (auto& v : canvas) v = grey(v);

  // The page is grey, so it is resampled as one channel and widened to RGBA afterwards.
  std::vector<std::uint8_t> scaled;
  const std::vector<std::uint8_t>* g = &canvas;
  if (width != kPageWidth || height != kPageHeight) {
    scaled.resize(std::size_t(width) * height);
    resample::resize(canvas.data(), kPageWidth, kPageHeight, scaled.data(), width, height, 1);
    canvas = {};
    g = &scaled;
  }
  PageBitmap bm{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  std::uint8_t* out = bm.pixels.data();
  for (std::uint8_t v : *g) {
    out[0] = out[1] = out[2] = v;
    out[3] = 255;
    out += 4;
  }
  return bm;
}

}  // namespace kyv_viewer::text_doc
