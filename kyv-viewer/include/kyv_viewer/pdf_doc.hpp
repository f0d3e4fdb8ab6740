#pragma once
// PDF documents held only in memory, parsed and drawn by poppler with cairo.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "kyv_base/bytes.hpp"
#include "kyv_viewer/error.hpp"
#include "kyv_viewer/page.hpp"

namespace kyv_viewer::pdf_doc {

inline constexpr std::size_t kMaxPages = 2000;
inline constexpr std::size_t kSignatureWindow = 1024;  // "%PDF-" must begin before this offset

class PdfDoc {
 public:
  // Takes ownership of `source`. The parser shares the bytes instead of copying them; they are
  // wiped when the last holder lets go: when the PdfDoc is released, or before any error is
  // returned. Unreadable "not a PDF" (no "%PDF-" starting in the first 1024 bytes), "damaged or
  // password-protected PDF" (opened with the empty password), "the PDF has no pages"; TooLarge
  // "pages" beyond 2000.
  [[nodiscard]] static std::expected<PdfDoc, ViewError> open(kyv_base::SecretVec source);

  PdfDoc(PdfDoc&&) noexcept;
  PdfDoc& operator=(PdfDoc&&) noexcept;
  ~PdfDoc();

  std::size_t page_count() const noexcept { return page_count_; }

  // Whole points, rounded up from the drawing size. NoSuchPage past the end; Unreadable
  // "unusable page size" for a side that is not finite or lies outside 1 to 20000 points.
  [[nodiscard]] std::expected<PageSize, ViewError> page_size(std::size_t index) const;

  // Page `index` (accepted by page_size) at the scale width / page_width, composited over
  // white: at most `width` wide, one pixel narrower through rounding, less when the drawing
  // width has a fraction. A side that scales below one pixel is one pixel.
  PageBitmap render(std::size_t index, std::uint32_t width, std::uint32_t page_width) const;

 private:
  struct Parsed;
  explicit PdfDoc(std::unique_ptr<Parsed> p, std::size_t pages) noexcept;
  std::unique_ptr<Parsed> parsed_;
  std::size_t page_count_ = 0;
};

namespace detail {
// Source buffers handed to the parser and not yet wiped, for tests of their lifetime.
std::size_t live_sources() noexcept;
}  // namespace detail

}  // namespace kyv_viewer::pdf_doc
