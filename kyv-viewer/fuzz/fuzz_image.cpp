// Fuzz target: recognising, decoding and rendering an image.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace im = kyv_viewer::image_doc;
  auto img = im::ImageDoc::open({data, size});
  if (!img) return 0;
  // Refused input is a normal outcome; an image that opens must have sides from 1 to kMaxSide.
  if (img->width() == 0 || img->height() == 0 || img->width() > im::kMaxSide || img->height() > im::kMaxSide)
    fuzz::violated("image size");
  // Empties img; the raw input is passed again to pick the page width.
  fuzz::check_document(kyv_viewer::Document(*std::move(img)), data, size);
  return 0;
}
