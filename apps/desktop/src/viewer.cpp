/*
 * Opens decrypted document bytes as a PDF, image or text document, wraps the result with its
 * watermark and page sizes as a view, and renders its pages into a small byte format. Views sit in
 * a map keyed by number; a caller presents a number and its window label, gets a shared pointer,
 * and renders once the map's lock is released. Each view has a second lock for its own renders, so
 * a slow page holds up neither lookups nor other views. The shared pointer keeps a document alive
 * for a render still running when its view is removed.
 */
#include "viewer.hpp"

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <limits>

namespace kyv_desktop::viewer {
namespace {

using kyv_app::AppError;
namespace kv = kyv_viewer;

AppError view_error(const kv::ViewError& e) { return AppError::other(e.message()); }

// Writes the low byte first whatever the machine's own order: 816 (0x330) becomes 30 03 00 00. The
// caller provides four writable bytes.
void put_u32le(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::expected<kv::Document, kv::ViewError> open_view_document(kyv_base::SecretVec bytes, kv::Kind kind) {
  // Every return below releases `bytes` (or hands it to the PDF document, which wipes it), and
  // the wiping allocator clears the whole block before it is freed.
  if (bytes.size() > kMaxDocumentBytes) return std::unexpected(kv::ViewError::too_large("bytes"));
  switch (kind) {
    case kv::Kind::Pdf: {
      auto doc = kv::pdf_doc::PdfDoc::open(std::move(bytes));
      if (!doc) return std::unexpected(doc.error());
      return kv::Document(std::move(*doc));
    }
    case kv::Kind::Image: {
      // Only a pointer and a length are passed here and for text; the block goes when this
      // function returns, so the opened document must not refer to it.
      auto doc = kv::image_doc::ImageDoc::open({bytes.data(), bytes.size()});
      if (!doc) return std::unexpected(doc.error());
      return kv::Document(std::move(*doc));
    }
    case kv::Kind::Text: {
      auto doc = kv::text_doc::TextDoc::open({bytes.data(), bytes.size()});
      if (!doc) return std::unexpected(doc.error());
      return kv::Document(std::move(*doc));
    }
  }
  return std::unexpected(kv::ViewError::unreadable("unknown document kind"));
}

View::View(kv::Document doc, kv::watermark::Watermark watermark, std::string artifact_id, std::filesystem::path path,
           std::string file_name, std::string sender, std::vector<kv::PageSize> pages)
    : doc_(std::move(doc)),
      watermark_(std::move(watermark)),
      artifact_id_(std::move(artifact_id)),
      path_(std::move(path)),
      file_name_(std::move(file_name)),
      sender_(std::move(sender)),
      pages_(std::move(pages)) {}

std::expected<std::shared_ptr<View>, AppError> View::new_(kv::Document doc, kv::watermark::Watermark watermark,
                                                          std::string artifact_id, std::filesystem::path path,
                                                          std::string file_name, std::string sender) {
  // The sizes are collected before `doc` is moved into the view, so pages() can answer later
  // without the render lock.
  std::vector<kv::PageSize> pages;
  const std::size_t count = doc.page_count();
  pages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto size = doc.page_size(i);
    if (!size) return std::unexpected(view_error(size.error()));
    pages.push_back(*size);
  }
  // The constructor is private and std::make_shared could not reach it, hence the plain new.
  return std::shared_ptr<View>(new View(std::move(doc), std::move(watermark), std::move(artifact_id), std::move(path),
                                        std::move(file_name), std::move(sender), std::move(pages)));
}

std::expected<PageAnswer, AppError> View::render(std::size_t page, std::uint32_t width) const {
  // This starting value is never returned: the block below assigns the render's answer, returns or
  // throws.
  std::expected<kv::PageBitmap, kv::ViewError> bitmap = std::unexpected(kv::ViewError::no_such_page());
  {
    std::unique_lock lock(mu_);
    if (broken_) return std::unexpected(AppError::other("the viewer stopped working; close it and open the file again"));
    try {
      bitmap = doc_.render(page, width, watermark_);
    } catch (...) {
      // Set while the lock is still held, so a render waiting for it stops at the check above. An
      // ordinary ViewError does not set it, and the view stays usable.
      broken_ = true;
      throw;
    }
  }
  if (!bitmap) return std::unexpected(view_error(bitmap.error()));
  // One buffer at its final size, filled with one copy of the pixels.
  PageAnswer out(8 + bitmap->pixels.size());
  // A 2 x 1 bitmap at four bytes a pixel gives 02 00 00 00, 01 00 00 00 and 8 pixel bytes, 16 in
  // all.
  put_u32le(out.data(), bitmap->width);
  put_u32le(out.data() + 4, bitmap->height);
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!bitmap->pixels.empty()) std::memcpy(out.data() + 8, bitmap->pixels.data(), bitmap->pixels.size());
  return out;
}

std::expected<PageAnswer, AppError> render_view_page(std::shared_ptr<const View> view, std::size_t page,
                                                     std::uint32_t width) {
  try {
    return view->render(page, width);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::other(fmt::format("the page could not be drawn: {}", e.what())));
  } catch (...) {
    return std::unexpected(AppError::other("the page could not be drawn"));
  }
}

std::optional<std::uint64_t> view_number(std::string_view label) {
  constexpr std::string_view kPrefix = "view-";
  if (!label.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = label.substr(kPrefix.size());
  // Only one sign is dropped: "view-+7" gives 7, "view-++7" gives none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap. With n = 1844674407370955161 a last
    // digit of 5 still fits and gives the largest value; 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string view_label(std::uint64_t number) { return fmt::format("view-{}", number); }

std::expected<std::uint64_t, AppError> Views::add(std::shared_ptr<View> view) {
  std::lock_guard lock(mu_);
  if (map_.size() >= kMaxViews) return std::unexpected(AppError::other(std::string(kTooManyViews)));
  // fetch_add returns the old value, so the first view is number 1.
  const std::uint64_t number = next_id_.fetch_add(1) + 1;
  map_.emplace(number, std::move(view));
  return number;
}

std::expected<std::shared_ptr<const View>, AppError> Views::get(std::uint64_t number, std::string_view label) const {
  // Made before the lock and whether or not the number is registered.
  if (label != view_label(number)) return std::unexpected(AppError::other("not your view"));
  std::lock_guard lock(mu_);
  const auto it = map_.find(number);
  if (it == map_.end()) return std::unexpected(AppError::other("this view has been closed"));
  return std::shared_ptr<const View>(it->second);
}

void Views::remove(std::uint64_t number) {
  std::shared_ptr<View> last;  // released after the lock, so a document is never freed under it
  {
    std::lock_guard lock(mu_);
    const auto it = map_.find(number);
    if (it == map_.end()) return;
    // Moving the pointer out first leaves erase with an empty one to destroy.
    last = std::move(it->second);
    map_.erase(it);
  }
  last->cancel();
}

void Views::clear() {
  std::map<std::uint64_t, std::shared_ptr<View>> gone;
  {
    std::lock_guard lock(mu_);
    // The swap empties the map in one step; the views are let go when `gone` ends, after the lock.
    gone.swap(map_);
  }
  for (const auto& [number, view] : gone) view->cancel();
}

std::size_t Views::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace kyv_desktop::viewer
