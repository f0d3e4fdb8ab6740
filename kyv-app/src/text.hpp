#pragma once
// Text helpers of the application object.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_app/error.hpp"
#include "kyv_base/json_record.hpp"

namespace kyv_app::detail {

// What the JSON writer says of a path it cannot write.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// The text with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The path's bytes when they are valid UTF-8.
std::optional<std::string> path_text(const std::filesystem::path& p);
// The path as a JSON string; Other with kInvalidPathText when it is not valid UTF-8.
[[nodiscard]] std::expected<Json, AppError> path_json(const std::filesystem::path& p);
// An optional path as a JSON string or null.
[[nodiscard]] std::expected<Json, AppError> path_json(const std::optional<std::filesystem::path>& p);

}  // namespace kyv_app::detail

namespace kyv_app::detail {

// The value's text (compact, or pretty with `indent` spaces per level); Other with
// kInvalidPathText when a string in it is not valid UTF-8.
[[nodiscard]] std::expected<std::string, AppError> dump_checked(const Json& v, int indent = -1);

// A record with a JSON writer as a JSON value; Other with kInvalidPathText when a text in it
// is not valid UTF-8.
template <class T>
[[nodiscard]] std::expected<Json, AppError> record_json(const T& rec) {
  Json v = Json::parse(kyv_base::json::to_text(rec), nullptr, false);
  if (v.is_discarded()) return std::unexpected(AppError::other(std::string(kInvalidPathText)));
  return v;
}

}  // namespace kyv_app::detail

namespace kyv_app::detail {

// A code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Unicode white space (the White_Space property) off both ends.
std::string_view trim_unicode(std::string_view s);
// The text trimmed so; none when nothing is left, or when there was none.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s);
// The path's last component, a trailing "/" or "." ignored; empty for the root folder or a
// path that ends in "..".
std::string last_component(const std::filesystem::path& path);
// The text after the last "." of a name; none without a "." or when the only one starts it.
std::optional<std::string_view> extension_of(std::string_view name);

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace kyv_app::detail
