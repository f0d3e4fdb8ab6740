/*
 * Turns paths and strings into text that can be shown or written as JSON, and takes names apart.
 * Paths are raw bytes here, so there are two ways out: lossy_utf8 replaces what is broken, for
 * display, while path_text, path_json and dump_checked refuse it. The functions share no state.
 */
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "kyv_base/utf8.hpp"

namespace kyv_app::detail {

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = kyv_base::utf8::decode(s, i, cp);
    // One replacement per broken byte, then decoding resumes at the next: "a", two stray bytes and
    // "b" come out as a, U+FFFD twice, b.
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<std::string> path_text(const std::filesystem::path& p) {
  if (!kyv_base::utf8::valid(p.native())) return std::nullopt;
  return p.native();
}

std::expected<Json, AppError> path_json(const std::filesystem::path& p) {
  auto text = path_text(p);
  if (!text) return std::unexpected(AppError::other(std::string(kInvalidPathText)));
  return Json(std::move(*text));
}

std::expected<Json, AppError> path_json(const std::optional<std::filesystem::path>& p) {
  if (!p) return Json(nullptr);
  // The dereferenced path picks the overload above, so this does not call itself.
  return path_json(*p);
}

}  // namespace kyv_app::detail

namespace kyv_app::detail {

std::expected<std::string, AppError> dump_checked(const Json& v, int indent) {
  // Turns the writer's exception into a returned error, so callers handle it like any other
  // AppError.
  try {
    return v.dump(indent);
  } catch (const nlohmann::json::exception&) {
    // The writer's one failure: a string that is not valid UTF-8 (in practice a path).
    return std::unexpected(AppError::other(std::string(kInvalidPathText)));
  }
}

}  // namespace kyv_app::detail

namespace kyv_app::detail {
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One forward pass notes where the first non-space character starts and where the last one ends: "
// a b " gives begin 1 and end 4. The result is a view into s and must not outlive it.
std::string_view trim_unicode(std::string_view s) {
  // Started the wrong way round, so that empty or all-space text leaves begin >= end and yields an
  // empty view.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = kyv_base::utf8::decode(s, i, cp);
    const bool space = n != 0 && is_unicode_space(cp);
    if (n == 0) n = 1;  // a broken byte is kept as text
    if (!space) {
      begin = std::min(begin, i);
      end = i + n;
    }
    i += n;
  }
  return begin >= end ? std::string_view() : s.substr(begin, end - begin);
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const std::string_view t = trim_unicode(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string last_component(const std::filesystem::path& path) {
  std::string last;
  for (const auto& part : path) {
    // "." and the separators between components name no file.
    if (part.empty() || part == "." || part == "/") continue;
    last = part.native();
  }
  // Checked after the loop because only a final ".." matters: "a/../b" gives "b", "a/.." gives
  // nothing.
  if (last == "..") return {};
  return last;
}

std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // ".profile" has no extension, "a.tar.gz" has "gz", and "a." has an empty one, which is not the
  // same as none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace kyv_app::detail
