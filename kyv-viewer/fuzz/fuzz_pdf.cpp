// Fuzz target: opening and rendering a PDF held in memory.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pdf = kyv_viewer::pdf_doc::PdfDoc::open(kyv_base::SecretVec(data, data + size));
  if (!pdf) return 0;
  if (pdf->page_count() == 0 || pdf->page_count() > kyv_viewer::pdf_doc::kMaxPages) fuzz::violated("page count");
  fuzz::check_document(kyv_viewer::Document(*std::move(pdf)), data, size);
  return 0;
}
