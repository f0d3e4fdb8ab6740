#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace kyv_desktop::assets {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

const Entry* find(std::string_view path) {
  const auto t = table();
  const auto it = std::find_if(t.begin(), t.end(), [&](const Entry& e) { return e.path == path; });
  return it == t.end() ? nullptr : &*it;
}

}  // namespace

const Entry& look_up(std::string_view request_path) {
  std::string path = percent_decode(request_path);
  if (path.ends_with('/')) path.pop_back();
  if (path.empty()) path = "/index.html";
  for (const auto& candidate : {path, path + ".html", path + "/index.html"})
    if (const Entry* e = find(candidate)) return *e;
  return *find("/index.html");
}

std::expected<std::string, std::string> contents(const Entry& entry) {
  std::string out(entry.size, '\0');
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
