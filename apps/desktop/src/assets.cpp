/*
 * Serves the embedded pages: look_up turns a request path into a table entry, contents
 * decompresses that entry, and media_type picks the type from a path's ending.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "kyv_protocol/text.hpp"

namespace kyv_desktop::assets {
namespace {

const Entry* find(std::string_view path) {
  const auto t = table();
  const auto it = std::find_if(t.begin(), t.end(), [&](const Entry& e) { return e.path == path; });
  return it == t.end() ? nullptr : &*it;
}

}  // namespace

const Entry& look_up(std::string_view request_path) {
  std::string path = kyv_protocol::text::percent_decode(request_path);
  if (path.ends_with('/')) path.pop_back();
  if (path.empty()) path = "/index.html";
  // "/docs/" has become "/docs" here and is tried as "/docs", "/docs.html" and "/docs/index.html",
  // the first hit winning.
  for (const auto& candidate : {path, path + ".html", path + "/index.html"})
    if (const Entry* e = find(candidate)) return *e;
  // The table must hold this page, since a returned reference cannot report a miss.
  return *find("/index.html");
}

std::expected<std::string, std::string> contents(const Entry& entry) {
  std::string out(entry.size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so the later comparison
  // catches a page that unpacks shorter than recorded.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry.size)
    return std::unexpected("the page " + std::string(entry.path) + " is damaged");
  return out;
}

std::string_view media_type(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"},
  };
  for (const auto& t : kTypes)
    if (path.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

}  // namespace kyv_desktop::assets
