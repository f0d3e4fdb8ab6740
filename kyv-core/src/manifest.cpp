#include "kyv_core/manifest.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kyv_base/json_record.hpp"
#include "kyv_base/utf8.hpp"

namespace kyv_core::manifest {
namespace {

namespace json = kyv_base::json;
using error::CoreError;

constexpr bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Calls f for every code point; false when the text is not well-formed UTF-8 or f refuses one.
template <class F>
bool all_code_points(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = kyv_base::utf8::decode(s, i, cp);
    if (n == 0 || !f(cp)) return false;
    i += n;
  }
  return true;
}

bool is_reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

bool text_ok(std::string_view s) {
  if (s.size() > Manifest::kMaxTextLen) return false;
  return all_code_points(s, [](char32_t cp) { return cp == U'\n' || !is_control(cp); });
}

// The name as a double-quoted string with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = kyv_base::utf8::decode(s, i, cp);
    if (n == 0) {  // a stray byte: shown by value
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_control(cp)) out += fmt::format("\\u{{{:x}}}", std::uint32_t(cp));
        else out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string reader_message(const json::JsonError& e) {
  return e.path().empty() ? e.message() : fmt::format("{} at {}", e.message(), e.path());
}

json::Result<FileEntry> read_entry(const json::Json& v) {
  if (!json::is_object(v)) return std::unexpected(json::JsonError::invalid_type(v, "struct FileEntry"));
  json::RecordReader r(v, json::Mode::Lenient);
  FileEntry e;
  e.name = r.req<std::string>("name");
  e.size = r.req<std::uint64_t>("size");
  e.content_type = r.opt<std::string>("content_type");
  KYV_JSON_TRY(r.finish());
  return e;
}

json::Result<std::vector<FileEntry>> read_files(const json::Json& v) {
  if (!json::is_array(v)) return std::unexpected(json::JsonError::invalid_type(v, "a sequence"));
  return json::read_array(v, read_entry);
}

json::Result<Manifest> read_manifest(const json::Json& v) {
  if (!json::is_object(v)) return std::unexpected(json::JsonError::invalid_type(v, "struct Manifest"));
  json::RecordReader r(v, json::Mode::Lenient);
  Manifest m;
  m.version = r.req<std::uint32_t>("kyv_manifest");
  m.files = r.req_with("files", read_files);
  m.classification = r.opt<std::string>("classification");
  m.description = r.opt<std::string>("description");
  KYV_JSON_TRY(r.finish());
  return m;
}

}  // namespace

bool is_safe_file_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > Manifest::kMaxNameLen || name == "..") return false;
  if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; })) return false;
  const bool chars_ok = all_code_points(name, [](char32_t cp) {
    return !is_control(cp) && cp != U'/' && cp != U':' && cp != U'\\';
  });
  if (!chars_ok) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  return !is_reserved_device_name(name);
}

std::expected<void, CoreError> Manifest::validate() const {
  if (version != kVersion) return std::unexpected(CoreError::invalid_manifest(
                               fmt::format("unsupported manifest version {}", version)));
  if (files.size() != 1)
    return std::unexpected(CoreError::invalid_manifest("KYV 1.0 manifests carry exactly one file"));
  const FileEntry& f = files.front();
  if (!is_safe_file_name(f.name))
    return std::unexpected(CoreError::invalid_manifest(fmt::format("unsafe file name {}", quoted(f.name))));
  const std::pair<const std::optional<std::string>*, const char*> texts[] = {
      {&f.content_type, "content_type"}, {&classification, "classification"}, {&description, "description"}};
  for (const auto& [t, what] : texts)
    if (*t && !text_ok(**t)) return std::unexpected(CoreError::invalid_manifest(fmt::format("invalid {}", what)));
  return {};
}

std::expected<Manifest, CoreError> Manifest::from_bytes(kyv_base::ByteView bytes) {
  auto doc = json::parse(kyv_base::as_chars(bytes));
  if (!doc) return std::unexpected(CoreError::invalid_manifest(reader_message(doc.error())));
  auto m = read_manifest(doc->root());
  if (!m) return std::unexpected(CoreError::invalid_manifest(reader_message(m.error())));
  if (auto ok = m->validate(); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*m);
}

std::expected<kyv_base::Bytes, CoreError> Manifest::to_bytes() const {
  if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
  json::RecordWriter w;
  w.field("kyv_manifest", version);
  std::string files_json = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    json::RecordWriter e;
    e.field("name", files[i].name).field("size", files[i].size).opt_field("content_type", files[i].content_type);
    if (i) files_json += ',';
    files_json += std::move(e).finish();
  }
  files_json += ']';
  w.raw("files", files_json);
  w.opt_field("classification", classification).opt_field("description", description);
  std::string text = std::move(w).finish();
  kyv_base::Bytes out(text.begin(), text.end());
  // The caller wipes the bytes after sealing them; leave no copy of the names behind here.
  kyv_base::cleanse(text.data(), text.size());
  kyv_base::cleanse(files_json.data(), files_json.size());
  return out;
}

Manifest Manifest::single_file(std::string name, std::uint64_t size) {
  Manifest m;
  m.files.push_back(FileEntry{std::move(name), size, std::nullopt});
  return m;
}

std::uint64_t Manifest::total_size() const noexcept {
  std::uint64_t n = 0;
  for (const auto& f : files) n += f.size;
  return n;
}

}  // namespace kyv_core::manifest
