#pragma once
// PDF documents held only in memory, parsed by poppler and drawn with cairo in a renderer child
// process of their own, which is killed when a page takes too long or needs too much memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "kyv_base/bytes.hpp"
#include "kyv_viewer/error.hpp"
#include "kyv_viewer/page.hpp"

namespace kyv_viewer::pdf_doc {

inline constexpr std::size_t kMaxPages = 2000;
inline constexpr std::size_t kSignatureWindow = 1024;  // "%PDF-" must begin before this offset

// The renderer program at ../libexec/velmora/kyv-pdf-renderer from the running program's folder,
// by its absolute path with no links; empty when the running program's path cannot be read or
// nothing is there (then nothing can be drawn). Who owns it or its folders is not checked.
std::string default_renderer();

// Where and under which bounds a document's pages are drawn. The child is started with the first
// page and kept for the next ones; past the deadline of a page, or its address space, it is
// killed and the next page starts a new one.
struct Renderer {
  std::string program = default_renderer();  // an absolute path; nothing is searched
  std::chrono::milliseconds deadline{10'000};
  std::uint64_t address_space = std::uint64_t{1} << 30;  // bytes; 0 sets no limit
};

class PdfDoc;
namespace detail {
// The page drawn by the calling process, with no bounds: for measuring what the child costs.
PageBitmap render_in_process(const PdfDoc& doc, std::size_t index, std::uint32_t width, std::uint32_t page_width);
}  // namespace detail

class PdfDoc {
 public:
  // Takes ownership of `source`: its bytes move into memory that the renderer child can map,
  // and `source` is wiped. The parser shares them instead of copying; they are wiped when the
  // last holder lets go: when the PdfDoc is released, or before any error is returned.
  // Unreadable "not a PDF" (no "%PDF-" starting in the first 1024 bytes), "damaged or
  // password-protected PDF" (opened with the empty password), "the PDF has no pages"; TooLarge
  // "pages" beyond 2000; Unreadable "the PDF renderer can't be started" when that memory can't
  // be had. No child is started yet.
  [[nodiscard]] static std::expected<PdfDoc, ViewError> open(kyv_base::SecretVec source, Renderer renderer = {});

  PdfDoc(PdfDoc&&) noexcept;
  PdfDoc& operator=(PdfDoc&&) noexcept;
  ~PdfDoc();  // ends the renderer child

  std::size_t page_count() const noexcept { return page_count_; }

  // Whole points, rounded up from the drawing size. NoSuchPage past the end; Unreadable
  // "unusable page size" for a side that is not finite or lies outside 1 to 20000 points.
  [[nodiscard]] std::expected<PageSize, ViewError> page_size(std::size_t index) const;

  // Page `index` (accepted by page_size) at the scale width / page_width, composited over
  // white: at most `width` wide, one pixel narrower through rounding, less when the drawing
  // width has a fraction. A side that scales below one pixel is one pixel. Drawn by the
  // renderer child and waited for (blocking); renders of one document run one at a time. Its errors:
  // Unreadable "the page takes too long to draw" past the deadline; TooLarge "page size" past
  // the address space; TooLarge "image size" for an image with more pixels than a page bitmap
  // may hold, which is never decoded; Unreadable "the page could not be drawn" when the child
  // fails otherwise; Unreadable "the PDF renderer can't be started"; Unreadable "drawing was
  // cancelled" once cancel() was called.
  [[nodiscard]] std::expected<PageBitmap, ViewError> render(std::size_t index, std::uint32_t width,
                                                            std::uint32_t page_width) const;

  // Stops a render in progress at once and refuses every later one; safe to call from any
  // thread while another renders, and never waits for that render.
  void cancel() const noexcept;

 private:
  struct Parsed;
  class Child;
  PdfDoc(std::unique_ptr<Parsed> p, std::size_t pages, std::unique_ptr<Child> child) noexcept;
  friend PageBitmap detail::render_in_process(const PdfDoc&, std::size_t, std::uint32_t, std::uint32_t);
  std::unique_ptr<Parsed> parsed_;
  std::size_t page_count_ = 0;
  std::unique_ptr<Child> child_;  // declared last so it ends before the bytes are wiped
};

namespace detail {
// Source buffers handed to the parser and not yet wiped, for tests of their lifetime.
std::size_t live_sources() noexcept;
}  // namespace detail

}  // namespace kyv_viewer::pdf_doc
