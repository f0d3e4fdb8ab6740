#include "kyv_viewer/pdf_doc.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include <cairo.h>
#include <poppler.h>

namespace kyv_viewer::pdf_doc {

namespace {

constexpr float kMinSide = 1.0f;
constexpr float kMaxSide = 20000.0f;
constexpr std::uint32_t kMaxPixmapSide = 65535;
constexpr std::uint32_t kMaxBandRows = 32767;  // cairo's image surfaces stop at this height

std::atomic<std::size_t> g_live_sources{0};

// The GBytes free function: the last holder of the bytes, ours or poppler's, wipes them.
void release_source(gpointer p) {
  delete static_cast<kyv_base::SecretVec*>(p);
  g_live_sources.fetch_sub(1, std::memory_order_relaxed);
}

struct PageRef {
  PopplerPage* p;
  ~PageRef() {
    if (p) g_object_unref(p);
  }
};

struct Drawing {
  float width;
  float height;
};

Drawing drawing_size(PopplerPage* page) {
  double w = 0, h = 0;
  poppler_page_get_size(page, &w, &h);
  return {float(w), float(h)};
}

bool usable(float side) { return std::isfinite(side) && side >= kMinSide && side <= kMaxSide; }

std::uint32_t pixels(float side, float scale) {
  const float px = side * scale;
  return std::clamp<std::uint32_t>(px >= 1.0f ? std::uint32_t(px) : 1, 1, kMaxPixmapSide);
}

}  // namespace

struct PdfDoc::Parsed {
  explicit Parsed(PopplerDocument* d) noexcept : doc(d) {}
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() { g_object_unref(doc); }  // drops poppler's hold on the bytes: the last one wipes them
  PopplerDocument* doc;
};

PdfDoc::PdfDoc(std::unique_ptr<Parsed> p, std::size_t pages) noexcept : parsed_(std::move(p)), page_count_(pages) {}
PdfDoc::PdfDoc(PdfDoc&&) noexcept = default;
PdfDoc& PdfDoc::operator=(PdfDoc&&) noexcept = default;
PdfDoc::~PdfDoc() = default;

std::expected<PdfDoc, ViewError> PdfDoc::open(kyv_base::SecretVec source) {
  static constexpr char kSig[] = "%PDF-";
  const std::size_t sig_len = sizeof kSig - 1;
  bool found = false;
  for (std::size_t at = 0; at < kSignatureWindow && at + sig_len <= source.size() && !found; ++at)
    found = std::memcmp(source.data() + at, kSig, sig_len) == 0;
  if (!found) {
    kyv_base::SecretVec().swap(source);  // wiped before the error leaves
    return std::unexpected(ViewError::unreadable("not a PDF"));
  }

  auto* held = new kyv_base::SecretVec(std::move(source));
  g_live_sources.fetch_add(1, std::memory_order_relaxed);
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(), release_source, held);
  GError* err = nullptr;
  PopplerDocument* doc = poppler_document_new_from_bytes(bytes, nullptr, &err);
  g_bytes_unref(bytes);  // poppler holds its own reference while the document lives
  if (err) g_error_free(err);
  if (!doc) return std::unexpected(ViewError::unreadable("damaged or password-protected PDF"));
  auto parsed = std::make_unique<Parsed>(doc);
  const int pages = poppler_document_get_n_pages(doc);
  if (pages <= 0) return std::unexpected(ViewError::unreadable("the PDF has no pages"));
  if (std::size_t(pages) > kMaxPages) return std::unexpected(ViewError::too_large("pages"));
  return PdfDoc(std::move(parsed), std::size_t(pages));
}

std::expected<PageSize, ViewError> PdfDoc::page_size(std::size_t index) const {
  if (index >= page_count_) return std::unexpected(ViewError::no_such_page());
  const PageRef page{poppler_document_get_page(parsed_->doc, int(index))};
  if (!page.p) return std::unexpected(ViewError::unreadable("unusable page size"));
  const Drawing d = drawing_size(page.p);
  if (!usable(d.width) || !usable(d.height)) return std::unexpected(ViewError::unreadable("unusable page size"));
  return PageSize{std::uint32_t(std::ceil(d.width)), std::uint32_t(std::ceil(d.height))};
}

PageBitmap PdfDoc::render(std::size_t index, std::uint32_t width, std::uint32_t page_width) const {
  const PageRef page{poppler_document_get_page(parsed_->doc, int(index))};
  const float scale = float(width) / float(std::max<std::uint32_t>(page_width, 1));
  const Drawing d = page.p ? drawing_size(page.p) : Drawing{float(page_width), float(page_width)};
  const std::uint32_t pw = pixels(d.width, scale), ph = pixels(d.height, scale);
  PageBitmap bm{pw, ph, std::vector<std::uint8_t>(std::size_t(pw) * ph * 4, 255)};
  if (!page.p) return bm;

  // Tall pages are drawn in bands; each band is its own surface and render.
  for (std::uint32_t top = 0; top < ph; top += kMaxBandRows) {
    const std::uint32_t rows = std::min(kMaxBandRows, ph - top);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(pw), int(rows));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      break;  // out of memory: the band stays white
    }
    cairo_t* cr = cairo_create(surface);
    cairo_translate(cr, 0, -double(top));
    cairo_scale(cr, scale, scale);
    poppler_page_render(page.p, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);

    // Premultiplied ARGB in native words; over white each channel is min(255, c + 255 - A).
    const unsigned char* base = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (std::uint32_t y = 0; y < rows; ++y) {
      const auto* src = reinterpret_cast<const std::uint32_t*>(base + std::size_t(y) * std::size_t(stride));
      std::uint8_t* dst = bm.pixels.data() + (std::size_t(top) + y) * pw * 4;
      for (std::uint32_t x = 0; x < pw; ++x, dst += 4) {
        const std::uint32_t v = src[x];
        const std::uint32_t white = 255 - (v >> 24);
        dst[0] = std::uint8_t(std::min<std::uint32_t>(255, ((v >> 16) & 0xFF) + white));
        dst[1] = std::uint8_t(std::min<std::uint32_t>(255, ((v >> 8) & 0xFF) + white));
        dst[2] = std::uint8_t(std::min<std::uint32_t>(255, (v & 0xFF) + white));
        dst[3] = 255;
      }
    }
    cairo_surface_destroy(surface);
  }
  return bm;
}

std::size_t detail::live_sources() noexcept { return g_live_sources.load(std::memory_order_relaxed); }

}  // namespace kyv_viewer::pdf_doc
