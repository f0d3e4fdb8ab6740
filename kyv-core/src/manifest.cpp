#include "kyv_core/manifest.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kyv_base/json_record.hpp"
#include "kyv_base/try.hpp"
#include "kyv_base/utf8.hpp"
#include "kyv_core/wiped_json.hpp"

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
  const std::string_view stem = name.substr(0, name.find('.'));
  if (stem.size() != 3 && stem.size() != 4) return false;
  // Upper-cased in a fixed buffer: no copy of the name on the heap.
  char up[4];
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    up[i] = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  }
  const std::string_view u(up, stem.size());
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  return u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '0' && u[3] <= '9';
}

// The controls that reorder displayed text (embeddings, overrides, isolates): a name holding
// one can show another extension than the one it has.
constexpr bool is_bidi_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

bool text_ok(std::string_view s) {
  if (s.size() > Manifest::kMaxTextLen) return false;
  return all_code_points(s, [](char32_t cp) { return cp == U'\n' || !is_control(cp); });
}

// The name as a double-quoted string with quotes, backslashes and control characters escaped.
std::string escaped_name(std::string_view s) {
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
        if (is_control(cp) || is_bidi_control(cp)) out += fmt::format("\\u{{{:x}}}", std::uint32_t(cp));
        else out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// The reader's message; where a value was at fault, its position is added. A missing key is
// named alone, as the reader's fixed text.
std::string reader_message(const json::JsonError& e) {
  if (e.path().empty() || e.message().starts_with("missing field `")) return e.message();
  return fmt::format("{} at {}", e.message(), e.path());
}

// The JSON text of a valid manifest. Each text byte takes at most six bytes written ("\u00XX"),
// so the buffer is sized once and no partial copy of a name or description is ever released.
std::string manifest_json(const Manifest& m) {
  std::size_t bound = 64;
  const auto add = [&](const std::optional<std::string>& t) { bound += t ? 32 + 6 * t->size() : 0; };
  for (const auto& f : m.files) {
    bound += 64 + 6 * f.name.size();
    add(f.content_type);
  }
  add(m.classification);
  add(m.description);
  std::string out;
  out.reserve(bound);
  const auto opt = [&](std::string_view key, const std::optional<std::string>& t) {
    if (!t) return;
    out += ",\"";
    out += key;
    out += "\":";
    json::write_string(out, *t);
  };
  out += "{\"kyv_manifest\":";
  json::write_uint(out, m.version);
  out += ",\"files\":[";
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    json::write_string(out, m.files[i].name);
    out += ",\"size\":";
    json::write_uint(out, m.files[i].size);
    opt("content_type", m.files[i].content_type);
    out += '}';
  }
  out += ']';
  opt("classification", m.classification);
  opt("description", m.description);
  out += '}';
  return out;
}

[[nodiscard]] json::Result<FileEntry> read_entry(const json::Json& v) {
  if (!json::is_object(v)) return std::unexpected(json::JsonError::invalid_type(v, "struct FileEntry"));
  json::RecordReader r(v, json::Mode::Lenient);
  FileEntry e;
  e.name = r.req<std::string>("name");
  e.size = r.req<std::uint64_t>("size");
  e.content_type = r.opt<std::string>("content_type");
  KYV_JSON_TRY(r.finish());
  return e;
}

[[nodiscard]] json::Result<std::vector<FileEntry>> read_files(const json::Json& v) {
  if (!json::is_array(v)) return std::unexpected(json::JsonError::invalid_type(v, "a sequence"));
  return json::read_array(v, read_entry);
}

[[nodiscard]] json::Result<Manifest> read_manifest(const json::Json& v) {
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
    return std::unexpected(CoreError::invalid_manifest(fmt::format("unsafe file name {}", escaped_name(f.name))));
  const std::pair<const std::optional<std::string>*, const char*> texts[] = {
      {&f.content_type, "content_type"}, {&classification, "classification"}, {&description, "description"}};
  for (const auto& [t, what] : texts)
    if (*t && !text_ok(**t)) return std::unexpected(CoreError::invalid_manifest(fmt::format("invalid {}", what)));
  return {};
}

std::expected<Manifest, CoreError> Manifest::from_bytes(kyv_base::ByteView bytes) {
  auto doc = parse_wiped(kyv_base::as_chars(bytes));
  if (!doc) return std::unexpected(CoreError::invalid_manifest(reader_message(doc.error())));
  auto m = read_manifest(doc->root());
  if (!m) return std::unexpected(CoreError::invalid_manifest(reader_message(m.error())));
  KYV_TRY(m->validate());
  return std::move(*m);
}

std::expected<kyv_base::Bytes, CoreError> Manifest::to_bytes() const {
  KYV_TRY(validate());
  // Names that reorder their display are refused for new artifacts; stored ones stay readable.
  const auto& name = files.front().name;
  if (!all_code_points(name, [](char32_t cp) { return !is_bidi_control(cp); }))
    return std::unexpected(CoreError::invalid_manifest(fmt::format("unsafe file name {}", escaped_name(name))));
  std::string text = manifest_json(*this);
  kyv_base::Bytes out(text.begin(), text.end());
  // The caller wipes the bytes after sealing them; leave no copy of the names behind here.
  kyv_base::cleanse(text.data(), text.capacity());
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
