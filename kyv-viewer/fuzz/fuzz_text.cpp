// Fuzz target: laying out and rendering a text document.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace td = kyv_viewer::text_doc;
  auto text = td::TextDoc::open({data, size});
  if (!text) return 0;
  // Even an empty text, once opened, must have a row.
  if (text->row_count() == 0 || text->row_count() > td::kMaxRows) fuzz::violated("row count");
  // A UTF-8 character takes at most four bytes, so a row of kColumns characters can't be longer
  // than this.
  for (std::size_t i = 0; i < text->row_count(); ++i)
    if (text->row(i).size() > td::kColumns * 4) fuzz::violated("row length");
  fuzz::check_document(kyv_viewer::Document(*std::move(text)), data, size);
  return 0;
}
