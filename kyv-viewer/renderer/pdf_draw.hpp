#pragma once
// Drawing one PDF page with poppler and cairo into opaque RGBA, and the messages by which the
// viewer asks its renderer child for a page. The child (renderer/main.cpp) is the only place that
// draws for a document; the benchmarks draw in their own process to show what the child costs.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <poppler.h>

namespace kyv_viewer::pdf_draw {

// The page's drawing size in points, as poppler reports it.
struct Drawing {
  float width;
  float height;
};
Drawing drawing_size(PopplerPage* page);

// A drawing side at a scale, cut down to whole pixels: at least 1, at most 65535.
std::uint32_t pixmap_side(float side, float scale);

// Draws `page` at `scale` into `rgba` (width x height x 4 bytes, rows from the top) and
// composites it over white: each channel becomes min(255, c + 255 - A) of the premultiplied
// pixel, A 255. Tall pages are drawn in bands, each its own render. False when cairo could not
// draw a band (out of memory); that band is left as it was.
bool draw(PopplerPage* page, float scale, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba);

// The child's file descriptors: its end of the request socket, the document's bytes (mapped read
// only) and the page region it draws into, which the caller sizes before each request.
inline constexpr int kSocketFd = 3;
inline constexpr int kDocumentFd = 4;
inline constexpr int kPageFd = 5;

struct Request {
  std::uint32_t page;
  std::uint32_t width;  // pixels of the pixmap, already cut down
  std::uint32_t height;
  float scale;
  std::uint64_t region_bytes;  // the page region's size; width x height x 4 at least
};

enum class Status : std::uint32_t {
  Drawn,          // the region holds the page
  ImageTooLarge,  // an image of the page has more pixels than a page bitmap may; not decoded
  NoMemory,       // the address-space limit was reached
  Unreadable,     // the child could not parse the document
  BadRequest,
};

struct Reply {
  Status status;
};

static_assert(std::is_trivially_copyable_v<Request> && std::is_trivially_copyable_v<Reply>);

// Exit statuses of the child besides 0 (the socket was closed).
inline constexpr int kExitNoMemory = 3;
inline constexpr int kExitUsage = 4;

}  // namespace kyv_viewer::pdf_draw
