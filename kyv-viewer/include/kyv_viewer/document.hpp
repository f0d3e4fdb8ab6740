#pragma once
// The front of the document library: the document kind from a file name, and one opened
// document of any kind with its pages, rendered to watermarked opaque RGBA bitmaps.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "kyv_viewer/error.hpp"
#include "kyv_viewer/image_doc.hpp"
#include "kyv_viewer/page.hpp"
#include "kyv_viewer/pdf_doc.hpp"
#include "kyv_viewer/text_doc.hpp"
#include "kyv_viewer/watermark.hpp"

namespace kyv_viewer {

class Kind {
 public:
  enum Value : std::uint8_t { Pdf, Image, Text };
  constexpr Kind(Value v) noexcept : v_(v) {}  // NOLINT: a Kind is its value
  constexpr operator Value() const noexcept { return v_; }

  // From the extension after the last '.', ASCII letters lower-cased: "pdf"; "png", "jpg",
  // "jpeg", "gif", "webp"; "txt", "log", "csv", "md", "text". Anything else, no dot, or a name
  // ending in a dot gives none.
  static std::optional<Kind> from_file_name(std::string_view name) noexcept;

 private:
  Value v_;
};

inline constexpr std::uint32_t kMinWidth = 64;
inline constexpr std::uint32_t kMaxWidth = 4096;

// One opened document. Never changed after opening: every operation only reads it, so it may
// move between threads and be used from one at a time without a lock; cancel() may come from any.
class Document {
 public:
  explicit Document(pdf_doc::PdfDoc d) noexcept : doc_(std::move(d)) {}
  explicit Document(image_doc::ImageDoc d) noexcept : doc_(std::move(d)) {}
  explicit Document(text_doc::TextDoc d) noexcept : doc_(std::move(d)) {}

  Kind kind() const noexcept;
  std::size_t page_count() const noexcept;  // at least 1
  // Whole points for a PDF, pixels for an image, 816 x 1056 for every text page.
  [[nodiscard]] std::expected<PageSize, ViewError> page_size(std::size_t index) const;

  // In this order: the page check (NoSuchPage, or the PDF's page size error); the width clamped
  // to 64..4096; the height from the page's aspect (at least 1); TooLarge "page size" beyond
  // 40,000,000 pixels; the drawing (for a PDF in its renderer child, with its errors); the
  // watermark. Every pixel is opaque; nothing is cached. Blocking.
  [[nodiscard]] std::expected<PageBitmap, ViewError> render(std::size_t index, std::uint32_t width,
                                                            const watermark::Watermark& wm) const;

  // Stops a PDF page that is being drawn and refuses every later render of the document (image
  // and text pages need no stopping). Safe from any thread while another renders; never waits.
  void cancel() const noexcept;

 private:
  std::variant<pdf_doc::PdfDoc, image_doc::ImageDoc, text_doc::TextDoc> doc_;
};

}  // namespace kyv_viewer
