#include "kyv_client/folder.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kyv_base/utf8.hpp"

namespace kyv_client::folder {
namespace {

bool forbidden_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  constexpr std::u32string_view kForbidden = U"\"*:<>?\\|";
  return kForbidden.find(c) != std::u32string_view::npos;
}

// Names that some systems open as devices whatever the extension.
bool reserved_device(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  std::ranges::transform(stem, stem.begin(), [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; });
  constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::ranges::find(kNames, stem) != kNames.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

std::optional<std::string_view> check_component(std::string_view c) {
  if (c.empty()) return "empty or absolute path component";
  if (c == "." || c == "..") return "relative path component";
  for (std::size_t i = 0; i < c.size();) {
    char32_t cp = 0;
    const std::size_t n = kyv_base::utf8::decode(c, i, cp);
    if (n == 0 || forbidden_char(cp)) return "character not allowed in file names";
    i += n;
  }
  if (c.back() == ' ' || c.back() == '.') return "name ends with a dot or space";
  if (reserved_device(c)) return "reserved device name";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> check_entry_name(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name.size() > 4096) return "name too long";
  std::size_t start = 0;
  while (true) {
    const auto slash = name.find('/', start);
    const auto component = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto reason = check_component(component)) return reason;
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

ClientError zip_err(zip_error_t* error) {
  if (zip_error_system_type(error) == ZIP_ET_SYS) {
    return ClientError(IoError::from_errno(zip_error_code_system(error)));
  }
  return ClientError::other(fmt::format("zip: {}", zip_error_strerror(error)));
}

}  // namespace kyv_client::folder
