#pragma once
// Strict JSON records: a parser that refuses duplicate keys, a reader that takes an object
// apart by key (required, optional, unknown keys refused or skipped), and a compact writer
// that emits fields in the order they are written.
//
//   Result<Foo> Foo::read_json(const Json& j) {
//     RecordReader r(j);                      // Mode::Lenient to skip unknown keys
//     Foo f;
//     f.name = r.req<std::string>("name");
//     f.size = r.opt<std::uint64_t>("size");  // absent or null: no value
//     f.key = r.req_with("key", read_key);    // any Result<U>(const Json&) reader
//     KYV_TRY(r.finish());
//     return f;
//   }
//   void Foo::write_json(RecordWriter& w) const { w.field("name", name).field("size", size); }
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kyv_base/bytes.hpp"
#include "kyv_base/try.hpp"

namespace kyv_base::json {

// Objects keep their document order, so errors name the first offending key as written.
using Json = nlohmann::ordered_json;

class JsonError {
 public:
  JsonError() = default;
  explicit JsonError(std::string message) : message_(std::move(message)) {}

  static JsonError unknown_field(std::string_view key, const std::vector<std::string>& expected);
  static JsonError duplicate_field(std::string_view key);
  static JsonError missing_field(std::string_view key);
  static JsonError unknown_variant(std::string_view value, std::span<const std::string_view> expected);
  // "invalid type: {found}, expected {what}"
  static JsonError invalid_type(const Json& found, std::string_view what);

  const std::string& message() const noexcept { return message_; }
  // Where in the document the fault sits ("outer.list[2].key"); empty at the top level.
  const std::string& path() const noexcept { return path_; }
  // Prefixes a path segment: a key, or "[i]" for an array element.
  JsonError& within(std::string_view segment);

  bool operator==(const JsonError&) const = default;

 private:
  std::string message_;
  std::string path_;
};

template <class T>
using Result = std::expected<T, JsonError>;

// The older spelling of KYV_TRY, kept for the callers that still use it.
#define KYV_JSON_TRY(expr) KYV_TRY(expr)

// A parsed document; owns its tree.
class Document {
 public:
  Document();
  explicit Document(std::unique_ptr<Json> root);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();
  const Json& root() const noexcept { return *root_; }

 private:
  std::unique_ptr<Json> root_;
};

// Nesting deeper than this is refused while parsing.
inline constexpr std::size_t kMaxDepth = 128;

// What a key given twice in one object does to the parse.
enum class Duplicates {
  Refuse,          // anywhere: "duplicate field `{}`"
  LastWinsAtTop,   // in the top-level object (a map by name) the last one stands; refused below it
};

// No bound on the number of values in a document.
inline constexpr std::size_t kNoValueLimit = std::numeric_limits<std::size_t>::max();

// Parses one JSON value (any type at the top). Refuses a key given twice (see Duplicates),
// trailing bytes, invalid UTF-8, nesting beyond kMaxDepth and a document of more than
// `max_values` values (each scalar, array and object counts one), which is refused as soon
// as the count passes the bound, so the tree never holds more. A number too large for a
// double is refused; one too small to tell from zero reads as zero, keeping its sign.
[[nodiscard]] Result<Document> parse(std::string_view text, Duplicates duplicates = Duplicates::Refuse,
                                     std::size_t max_values = kNoValueLimit);
// As parse(text), except in the objects that are the values of `map_keys` in the top-level
// object (maps by name inside a record): there the last of two equal keys stands.
[[nodiscard]] Result<Document> parse_with_maps(std::string_view text, std::span<const std::string_view> map_keys,
                                               std::size_t max_values = kNoValueLimit);

// Takes one element of a streamed array: the key of the array and the element's place in it.
using ElementSink = std::function<void(std::string_view key, std::size_t index, const Json& element)>;
// As parse(text), except for the arrays under `stream_keys` in the top-level object: their
// elements are not kept in the document (those arrays stay empty there) but built one at a
// time, handed to `sink` as soon as each is whole, and freed. The tree never holds more than
// one element, so a long list costs what its reader keeps of it. Each element may hold
// `max_values` values, and the rest of the document as many; any fault still fails the parse.
[[nodiscard]] Result<Document> parse_streamed(std::string_view text, std::span<const std::string_view> stream_keys,
                                              const ElementSink& sink, std::size_t max_values = kNoValueLimit);

// ---- Primitive readers (no field context; the record reader adds the path).
[[nodiscard]] Result<std::string> read_string(const Json& v);
[[nodiscard]] Result<bool> read_bool(const Json& v);
// Integers only: no fraction, no exponent form, within [0, max] or [min, max].
[[nodiscard]] Result<std::uint64_t> read_uint(const Json& v, std::uint64_t max, std::string_view what);
[[nodiscard]] Result<std::int64_t> read_int(const Json& v, std::int64_t min, std::int64_t max, std::string_view what);

// A string naming one of `names` exactly (case included): its index.
[[nodiscard]] Result<std::size_t> read_variant(const Json& v, std::span<const std::string_view> names);
// The same for an enumeration whose values are 0, 1, ... in the order of `names`.
template <class E, std::size_t N>
[[nodiscard]] Result<E> read_enum(const Json& v, const std::array<std::string_view, N>& names) {
  KYV_TRY_LET(i, read_variant(v, names));
  return static_cast<E>(i);
}

bool is_null(const Json& v) noexcept;
bool is_object(const Json& v) noexcept;
bool is_array(const Json& v) noexcept;
std::size_t array_size(const Json& v) noexcept;
const Json& array_at(const Json& v, std::size_t i) noexcept;
std::size_t object_size(const Json& v) noexcept;
const std::string& object_key_at(const Json& v, std::size_t i) noexcept;
const Json& object_value_at(const Json& v, std::size_t i) noexcept;
// The value under key, or nullptr.
const Json* find(const Json& obj, std::string_view key) noexcept;
// A short name of the value's type for messages ("null", "a string", ...).
std::string describe(const Json& v);

// ---- Conversion traits: JsonRead<T>::read(const Json&) -> Result<T>.
template <class T, class = void>
struct JsonRead;

template <class T>
concept JsonRecord = requires(const Json& j) {
  { T::read_json(j) } -> std::same_as<Result<T>>;
};

template <>
struct JsonRead<std::string> {
  [[nodiscard]] static Result<std::string> read(const Json& v) { return read_string(v); }
};
template <>
struct JsonRead<bool> {
  [[nodiscard]] static Result<bool> read(const Json& v) { return read_bool(v); }
};

namespace detail {
std::string int_name(bool is_signed, int bits);
}

template <class T>
struct JsonRead<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  [[nodiscard]] static Result<T> read(const Json& v) {
    static const std::string what = detail::int_name(std::is_signed_v<T>, sizeof(T) * 8);
    if constexpr (std::is_signed_v<T>) {
      KYV_TRY_LET(r, read_int(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), what));
      return static_cast<T>(r);
    } else {
      KYV_TRY_LET(r, read_uint(v, std::numeric_limits<T>::max(), what));
      return static_cast<T>(r);
    }
  }
};

template <JsonRecord T>
struct JsonRead<T> {
  [[nodiscard]] static Result<T> read(const Json& v) { return T::read_json(v); }
};

// Enumerations named on the wire: specialise EnumNames<E> with
//   static constexpr std::array<std::string_view, N> names{...};  // in the order of E's values 0, 1, ...
// and E reads and writes as one of those strings.
template <class E>
struct EnumNames;
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };
template <NamedEnum E>
constexpr std::string_view enum_name(E e) {
  return EnumNames<E>::names[static_cast<std::size_t>(e)];
}
template <NamedEnum E>
struct JsonRead<E> {
  [[nodiscard]] static Result<E> read(const Json& v) { return read_enum<E>(v, EnumNames<E>::names); }
};

// Array of values, each read with `elem`.
template <class F>
[[nodiscard]] auto read_array(const Json& v, F&& elem)
    -> Result<std::vector<typename std::invoke_result_t<F, const Json&>::value_type>> {
  using U = typename std::invoke_result_t<F, const Json&>::value_type;
  if (!is_array(v)) return std::unexpected(JsonError::invalid_type(v, "an array"));
  std::vector<U> out;
  const std::size_t n = array_size(v);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = elem(array_at(v, i));
    if (!r) return std::unexpected(std::move(r.error().within("[" + std::to_string(i) + "]")));
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T>
struct JsonRead<std::vector<T>> {
  [[nodiscard]] static Result<std::vector<T>> read(const Json& v) {
    return read_array(v, [](const Json& e) { return JsonRead<T>::read(e); });
  }
};

// An object used as a map from text keys to values.
template <class T>
struct JsonRead<std::map<std::string, T>> {
  [[nodiscard]] static Result<std::map<std::string, T>> read(const Json& v) {
    if (!is_object(v)) return std::unexpected(JsonError::invalid_type(v, "an object"));
    std::map<std::string, T> out;
    const std::size_t n = object_size(v);
    for (std::size_t i = 0; i < n; ++i) {
      auto r = JsonRead<T>::read(object_value_at(v, i));
      if (!r) return std::unexpected(std::move(r.error().within(object_key_at(v, i))));
      out.emplace(object_key_at(v, i), std::move(*r));
    }
    return out;
  }
};

template <class T>
[[nodiscard]] Result<T> read(const Json& v) {
  return JsonRead<T>::read(v);
}

// Parses text and reads it as T.
template <class T>
[[nodiscard]] Result<T> read_text(std::string_view text, std::size_t max_values = kNoValueLimit) {
  KYV_TRY_LET(doc, parse(text, Duplicates::Refuse, max_values));
  return JsonRead<T>::read(doc.root());
}

enum class Mode { Strict, Lenient };

// Reads one JSON object by key. Field readers never stop the record: they return a default
// value on failure and remember the fault; finish() reports the first one, in this order:
// a non-object value, then the keys in document order (a field that failed, or in strict
// mode a key never asked for), then the first missing required field, then fail().
class RecordReader {
 public:
  explicit RecordReader(const Json& value, Mode mode = Mode::Strict);

  template <class T>
  T req(std::string_view name) {
    return req_with(name, [](const Json& v) { return JsonRead<T>::read(v); });
  }
  // Absent: the fallback. Present: must read as T (null included, so null is refused).
  template <class T>
  T def(std::string_view name, T fallback) {
    const Json* v = lookup(name);
    if (!v) return fallback;
    auto r = JsonRead<T>::read(*v);
    if (!r) {
      field_error(name, std::move(r).error());
      return fallback;
    }
    return std::move(*r);
  }
  template <class T>
  std::optional<T> opt(std::string_view name) {
    return opt_with(name, [](const Json& v) { return JsonRead<T>::read(v); });
  }

  // With a reader of their own: F is Result<U>(const Json&).
  template <class F>
  auto req_with(std::string_view name, F&& read) -> typename std::invoke_result_t<F, const Json&>::value_type {
    using U = typename std::invoke_result_t<F, const Json&>::value_type;
    const Json* v = lookup(name);
    if (!v) {
      missing(name);
      return U{};
    }
    auto r = read(*v);
    if (!r) {
      field_error(name, std::move(r).error());
      return U{};
    }
    return std::move(*r);
  }
  template <class F>
  auto opt_with(std::string_view name, F&& read)
      -> std::optional<typename std::invoke_result_t<F, const Json&>::value_type> {
    const Json* v = lookup(name);
    if (!v || is_null(*v)) return std::nullopt;
    auto r = read(*v);
    if (!r) {
      field_error(name, std::move(r).error());
      return std::nullopt;
    }
    return std::move(*r);
  }

  // The raw value under a key (nullptr when absent); the key counts as known.
  const Json* raw(std::string_view name) { return lookup(name); }
  // A key the record accepts without reading it.
  void known(std::string_view name);
  // A fault found by the record itself (a rule between fields); reported after the others.
  void fail(JsonError e);
  void fail(std::string message) { fail(JsonError(std::move(message))); }

  bool ok() const noexcept;
  [[nodiscard]] Result<void> finish() const;

 private:
  const Json* lookup(std::string_view name);
  void missing(std::string_view name);
  void field_error(std::string_view name, JsonError e);

  const Json& value_;
  Mode mode_;
  bool is_object_;
  std::vector<std::string> known_;
  std::vector<std::string> missing_;
  std::vector<std::pair<std::string, JsonError>> field_errors_;
  std::vector<JsonError> record_errors_;
};

// ---- Writer.
class RecordWriter;

template <class T, class = void>
struct JsonWrite;

template <class T>
concept JsonWritable = requires(const T& t, RecordWriter& w) { t.write_json(w); };

// What the writer builds in: text whose every outgrown buffer is wiped, since a record may
// carry a password or a key.
using Text = SecretText;

// Appends JSON text for one value.
void write_string(Text& out, std::string_view s);
void write_string(std::string& out, std::string_view s);
void write_uint(Text& out, std::uint64_t v);
void write_uint(std::string& out, std::uint64_t v);
void write_int(Text& out, std::int64_t v);
void write_int(std::string& out, std::int64_t v);

template <>
struct JsonWrite<std::string> {
  static void write(Text& out, const std::string& v) { write_string(out, v); }
};
template <>
struct JsonWrite<std::string_view> {
  static void write(Text& out, std::string_view v) { write_string(out, v); }
};
template <>
struct JsonWrite<bool> {
  static void write(Text& out, bool v) { out += v ? "true" : "false"; }
};
template <>
struct JsonWrite<std::nullptr_t> {
  static void write(Text& out, std::nullptr_t) { out += "null"; }
};
template <class T>
struct JsonWrite<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void write(Text& out, T v) {
    if constexpr (std::is_signed_v<T>) write_int(out, v);
    else write_uint(out, v);
  }
};
template <NamedEnum E>
struct JsonWrite<E> {
  static void write(Text& out, E e) { write_string(out, enum_name(e)); }
};
template <class T>
struct JsonWrite<std::optional<T>> {
  static void write(Text& out, const std::optional<T>& v) {
    if (v) JsonWrite<T>::write(out, *v);
    else out += "null";
  }
};
template <class T>
struct JsonWrite<std::vector<T>> {
  static void write(Text& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      JsonWrite<T>::write(out, v[i]);
    }
    out += ']';
  }
};
template <class T>
struct JsonWrite<std::map<std::string, T>> {
  static void write(Text& out, const std::map<std::string, T>& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ',';
      first = false;
      write_string(out, k);
      out += ':';
      JsonWrite<T>::write(out, x);
    }
    out += '}';
  }
};

// Writes one compact object; fields appear in the order they are written. Its text is built
// in wiping storage.
class RecordWriter {
 public:
  RecordWriter() { out_ += '{'; }

  template <class T>
  RecordWriter& field(std::string_view name, const T& v) {
    key(name);
    if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>)
      write_string(out_, std::string_view(v));
    else
      JsonWrite<T>::write(out_, v);
    return *this;
  }
  // Leaves the key out altogether when there is no value (field() writes null).
  template <class T>
  RecordWriter& opt_field(std::string_view name, const std::optional<T>& v) {
    if (v) field(name, *v);
    return *this;
  }
  // A value that is already JSON text (the caller vouches for it).
  RecordWriter& raw(std::string_view name, std::string_view json_text);

  // The object's text, copied once into a buffer of its size; the writer is spent afterwards.
  std::string finish() &&;
  // The same text, kept in wiping storage.
  Text finish_secret() &&;
  std::string str() const;

 private:
  void key(std::string_view name);
  Text out_;
  bool first_ = true;
};

template <JsonWritable T>
struct JsonWrite<T> {
  static void write(Text& out, const T& v) {
    RecordWriter w;
    v.write_json(w);
    out += std::move(w).finish_secret();
  }
};

// Compact JSON text of a value, built in wiping storage.
template <class T>
Text to_secret_text(const T& v) {
  Text out;
  JsonWrite<T>::write(out, v);
  return out;
}
// The same, copied once into a buffer of its size.
template <class T>
std::string to_text(const T& v) {
  const Text out = to_secret_text(v);
  return std::string(out.data(), out.size());
}

}  // namespace kyv_base::json
