// Fuzz target: the prelude, header and container reader on arbitrary bytes.
// Invariants checked beyond "no crash": an accepted header re-encodes to the very bytes read,
// and the reader never holds a record longer than the chunk size allows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kyv_format/container.hpp"

namespace {

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "fuzz invariant violated: %s\n", what);
  std::abort();
}

void check_area(kyv_base::ByteView area) {
  auto h = kyv_format::header::Header::decode(area);
  if (!h) return;
  auto again = h->encode();
  if (!again) violated("decoded header does not encode");
  if (kyv_base::Bytes(area.begin(), area.end()) != *again) violated("header does not re-encode to its bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kyv_base::ByteView input(data, size);
  check_area(input);

  auto r = kyv_format::container::Reader::new_(std::make_unique<kyv_format::io::ViewReader>(input));
  if (!r) return 0;
  check_area(r->header_region().subspan(kyv_format::header::kPreludeLen));
  kyv_base::Bytes buf;
  const std::uint64_t max_len = std::uint64_t(r->header().chunk_size) + kyv_format::container::kTagLen;
  for (;;) {
    auto c = r->next_chunk(buf);
    if (!c) return 0;
    if (!*c) break;
    if ((*c)->len != buf.size() || buf.size() > max_len) violated("record length");
  }
  auto fin = std::move(*r).finish();
  if (fin) {
    auto t = fin->trailer.encode();
    if (!t) violated("accepted trailer does not encode");
  }
  return 0;
}
