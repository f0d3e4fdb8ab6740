// The renderer child of a PDF document: it maps the document's bytes, parses them once and draws
// the pages it is asked for into the page region, one request at a time, until its socket closes.
// Its caller kills it past the deadline; the address-space limit it sets on itself bounds what
// poppler may allocate, and images larger than a page bitmap may be are refused before poppler
// decodes them.
//   kyv-pdf-renderer DOCUMENT_BYTES ADDRESS_SPACE DEADLINE_MS   (file descriptors 3 to 5)
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include <cairo.h>
#include <poppler.h>

#include "kyv_viewer/page.hpp"
#include "pdf_draw.hpp"

namespace {

namespace pd = kyv_viewer::pdf_draw;

bool g_refused = false;    // an image surface over the cap was asked for in this request
bool g_no_memory = false;  // cairo could not allocate an image surface in this request

bool number(const char* text, std::uint64_t& out) {
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

void reply(pd::Status status) {
  const pd::Reply r{status};
  if (::send(pd::kSocketFd, &r, sizeof r, MSG_NOSIGNAL) != ssize_t(sizeof r)) ::_exit(0);
}

struct Region {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;

  bool fit(std::size_t n) {
    if (n == size && data) return true;
    if (data) ::munmap(data, size);
    data = nullptr;
    size = 0;
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, pd::kPageFd, 0);
    if (p == MAP_FAILED) return false;
    data = static_cast<std::uint8_t*>(p);
    size = n;
    return true;
  }
};

}  // namespace

// poppler-glib makes the surfaces of the images it draws through this call, at the image's own
// size; taking its place here lets the child refuse one that no page bitmap could hold before
// a pixel of it is decoded. cairo's error surface makes poppler skip the image.
extern "C" cairo_surface_t* cairo_image_surface_create(cairo_format_t format, int width, int height) {
  using Create = cairo_surface_t* (*)(cairo_format_t, int, int);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "cairo_image_surface_create"));
  if (width > 0 && height > 0 && std::uint64_t(width) * std::uint64_t(height) > kyv_viewer::kMaxBitmapPixels) {
    g_refused = true;
    return real(format, -1, -1);
  }
  cairo_surface_t* s = real(format, width, height);
  if (cairo_surface_status(s) == CAIRO_STATUS_NO_MEMORY) g_no_memory = true;
  return s;
}

int main(int argc, char** argv) {
  std::uint64_t doc_bytes = 0, address_space = 0, deadline_ms = 0;
  if (argc != 4 || !number(argv[1], doc_bytes) || !number(argv[2], address_space) || !number(argv[3], deadline_ms) ||
      doc_bytes == 0)
    return pd::kExitUsage;
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer reserves terabytes of address space for its shadow, so a sanitized build
  // runs without the limit; the deadline and the image cap still hold.
  if (address_space) {
    const rlimit lim{address_space, address_space};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) return pd::kExitUsage;
  }
#endif
  std::set_new_handler([] { ::_exit(pd::kExitNoMemory); });
  // A backstop should the caller be gone and its deadline with it: a request never outlives
  // a few of its deadlines.
  const unsigned alarm_s = unsigned(deadline_ms / 1000 * 3 + 3);

  void* doc_map = ::mmap(nullptr, doc_bytes, PROT_READ, MAP_SHARED, pd::kDocumentFd, 0);
  PopplerDocument* doc = nullptr;
  if (doc_map != MAP_FAILED) {
    GBytes* bytes = g_bytes_new_static(doc_map, doc_bytes);
    doc = poppler_document_new_from_bytes(bytes, nullptr, nullptr);
    g_bytes_unref(bytes);
  }

  Region region;
  while (true) {
    pd::Request rq{};
    const ssize_t n = ::recv(pd::kSocketFd, &rq, sizeof rq, 0);
    if (n == 0) ::_exit(0);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(sizeof rq)) ::_exit(pd::kExitUsage);
    if (!doc) {
      reply(pd::Status::Unreadable);
      continue;
    }
    if (rq.width == 0 || rq.height == 0 || rq.region_bytes < std::uint64_t(rq.width) * rq.height * 4 ||
        rq.page >= unsigned(poppler_document_get_n_pages(doc))) {
      reply(pd::Status::BadRequest);
      continue;
    }
    if (!region.fit(rq.region_bytes)) {
      reply(pd::Status::NoMemory);
      continue;
    }
    ::alarm(alarm_s);
    g_refused = g_no_memory = false;
    PopplerPage* page = poppler_document_get_page(doc, int(rq.page));
    bool whole = true;
    if (page) {
      whole = pd::draw(page, rq.scale, rq.width, rq.height, region.data);
      g_object_unref(page);
    } else {
      std::memset(region.data, 255, std::size_t(rq.width) * rq.height * 4);
    }
    ::alarm(0);
    reply(g_refused ? pd::Status::ImageTooLarge : g_no_memory || !whole ? pd::Status::NoMemory : pd::Status::Drawn);
  }
}
