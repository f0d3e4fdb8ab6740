/*
 * Answers questions about an open document by handing them to whichever backend the variant doc_
 * holds: PDF, image or text. Rendering adds the rules common to all three: the page size is
 * settled first, then the width is clamped, the height derived and the pixel count checked, and
 * only then does a backend draw. The watermark goes on last, onto finished pixels.
 */
#include "kyv_viewer/document.hpp"

#include <algorithm>
#include <array>

#include "kyv_base/try.hpp"

namespace kyv_viewer {

namespace {

// Merges the lambdas' call operators into one object, so std::visit picks by the held type and a
// type no lambda accepts fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// Goes by the last dot alone: "a.tar.PDF" is looked up as "pdf", while "notes" and "notes." give
// nothing.
std::optional<Kind> Kind::from_file_name(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  const std::string_view raw = name.substr(dot + 1);
  if (raw.size() > 4) return std::nullopt;  // no extension in the table is longer
  // The length check above keeps the loop inside these four bytes.
  std::array<char, 4> buf{};
  for (std::size_t i = 0; i < raw.size(); ++i)
    buf[i] = raw[i] >= 'A' && raw[i] <= 'Z' ? char(raw[i] - 'A' + 'a') : raw[i];
  const std::string_view ext(buf.data(), raw.size());
  struct Entry {
    std::string_view ext;
    Value kind;
  };
  static constexpr Entry kTable[] = {{"pdf", Pdf},  {"png", Image}, {"jpg", Image}, {"jpeg", Image},
                                     {"gif", Image}, {"webp", Image}, {"txt", Text},  {"log", Text},
                                     {"csv", Text},  {"md", Text},    {"text", Text}};
  for (const Entry& e : kTable)
    if (e.ext == ext) return Kind(e.kind);
  return std::nullopt;
}

// Relies on Kind::Value and the variant's alternatives being in the same order; reordering one
// alone would mislabel documents.
Kind Document::kind() const noexcept { return Kind(Kind::Value(doc_.index())); }

std::size_t Document::page_count() const noexcept {
  return std::visit(Overload{[](const pdf_doc::PdfDoc& d) { return d.page_count(); },
                             [](const image_doc::ImageDoc&) { return std::size_t(1); },
                             [](const text_doc::TextDoc& d) { return d.page_count(); }},
                    doc_);
}

std::expected<PageSize, ViewError> Document::page_size(std::size_t index) const {
  using R = std::expected<PageSize, ViewError>;
  return std::visit(Overload{[&](const pdf_doc::PdfDoc& d) -> R { return d.page_size(index); },
                             [&](const image_doc::ImageDoc& d) -> R {
                               if (index != 0) return std::unexpected(ViewError::no_such_page());
                               return PageSize{d.width(), d.height()};
                             },
                             [&](const text_doc::TextDoc& d) -> R {
                               if (index >= d.page_count()) return std::unexpected(ViewError::no_such_page());
                               return PageSize{text_doc::kPageWidth, text_doc::kPageHeight};
                             }},
                    doc_);
}

std::expected<PageBitmap, ViewError> Document::render(std::size_t index, std::uint32_t width,
                                                      const watermark::Watermark& wm) const {
  KYV_TRY_LET(size, page_size(index));
  const std::uint32_t w = std::clamp(width, kMinWidth, kMaxWidth);
  // Rounded down but at least 1, so a very flat page still has a row: a 612 x 792 page at width
  // 1000 gets 1000 * 792 / 612 = 1294. The 64-bit product can't wrap.
  const std::uint64_t h = std::max<std::uint64_t>(std::uint64_t(w) * size.height / std::max(size.width, 1u), 1);
  if (std::uint64_t(w) * h > kMaxBitmapPixels) return std::unexpected(ViewError::too_large("page size"));
  using R = std::expected<PageBitmap, ViewError>;
  // The PDF backend takes the page's width instead of h, and works out its bitmap's sides from the
  // resulting scale.
  R bm = std::visit(Overload{[&](const pdf_doc::PdfDoc& d) -> R { return d.render(index, w, size.width); },
                             [&](const image_doc::ImageDoc& d) -> R { return d.render(w, std::uint32_t(h)); },
                             [&](const text_doc::TextDoc& d) -> R { return d.render(index, w, std::uint32_t(h)); }},
                    doc_);
  if (bm) watermark::apply(*bm, wm);
  return bm;
}

void Document::cancel() const noexcept {
  // Image and text pages are drawn in bounded time in the caller's thread; there is nothing to stop.
  if (const auto* pdf = std::get_if<pdf_doc::PdfDoc>(&doc_)) pdf->cancel();
}

}  // namespace kyv_viewer
