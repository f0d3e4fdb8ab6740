#pragma once
// The pages built into the program: a static table from the path a page is served under to
// its Brotli-compressed bytes, generated when the program is built, with the policy sources
// ('sha256-…') of the script files.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kyv_desktop::assets {

struct Entry {
  std::string_view path;  // "/index.html", "/assets/main.js", ...
  std::span<const unsigned char> compressed;
  std::size_t size;  // uncompressed
};

std::span<const Entry> table();
std::span<const std::string_view> script_hashes();

// The entry a request path is served from: the path percent-decoded without a trailing "/"
// (empty is "index.html"), looked up as it is, then with ".html", then with "/index.html";
// "/index.html" when none matches.
const Entry& look_up(std::string_view request_path);
// The uncompressed bytes; an error text when the stored bytes do not decompress.
[[nodiscard]] std::expected<std::string, std::string> contents(const Entry& entry);
// The media type by the file name.
std::string_view media_type(std::string_view path);

}  // namespace kyv_desktop::assets
