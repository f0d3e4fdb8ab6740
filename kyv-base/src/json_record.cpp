#include "kyv_base/json_record.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_base/utf8.hpp"

namespace kyv_base::json {

// ---------------------------------------------------------------- errors

namespace {

template <class Names>
std::string expected_list(const Names& names) {
  switch (names.size()) {
    case 0: return "no fields";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string s = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += fmt::format("`{}`", names[i]);
      }
      return s;
    }
  }
}

}  // namespace

JsonError JsonError::unknown_field(std::string_view key, const std::vector<std::string>& expected) {
  return JsonError(fmt::format("unknown field `{}`, expected {}", key, expected_list(expected)));
}
JsonError JsonError::duplicate_field(std::string_view key) {
  return JsonError(fmt::format("duplicate field `{}`", key));
}
JsonError JsonError::missing_field(std::string_view key) {
  return JsonError(fmt::format("missing field `{}`", key));
}
JsonError JsonError::unknown_variant(std::string_view value, std::span<const std::string_view> expected) {
  return JsonError(fmt::format("unknown variant `{}`, expected {}", value, expected_list(expected)));
}
JsonError JsonError::invalid_type(const Json& found, std::string_view what) {
  return JsonError(fmt::format("invalid type: {}, expected {}", describe(found), what));
}

JsonError& JsonError::within(std::string_view segment) {
  if (path_.empty()) path_ = std::string(segment);
  else if (path_.front() == '[') path_ = std::string(segment) + path_;
  else path_ = std::string(segment) + "." + path_;
  return *this;
}

// ---------------------------------------------------------------- document

Document::Document() : root_(std::make_unique<Json>()) {}
Document::Document(std::unique_ptr<Json> root) : root_(std::move(root)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

// Builds the tree like nlohmann's own DOM parser, and refuses a key given twice in one object
// (the DOM parser would silently keep the last). The elements of a streamed array are built
// apart, one at a time, and handed to the sink instead of being kept.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictBuilder(Json& root, Duplicates duplicates, std::span<const std::string_view> map_keys, std::size_t max_values,
                std::span<const std::string_view> stream_keys = {}, const ElementSink* sink = nullptr)
      : root_(root),
        duplicates_(duplicates),
        map_keys_(map_keys),
        max_values_(max_values),
        stream_keys_(stream_keys),
        sink_(sink) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(number_integer_t v) { return value(v); }
  bool number_unsigned(number_unsigned_t v) { return value(v); }
  bool number_float(number_float_t v, const string_t&) { return value(v); }
  bool string(string_t& v) { return value(std::move(v)); }
  bool binary(binary_t&) { return fault("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    if (seen_before(k)) {
      if (!last_wins_.back()) {
        error_ = JsonError::duplicate_field(k);
        return false;
      }
      stack_.back()->erase(k);  // the later value replaces the earlier one
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    }
    return fault("invalid JSON: " + what);
  }

  std::optional<JsonError> error_;

 private:
  bool fault(std::string msg) {
    if (!error_) error_ = JsonError(std::move(msg));
    return false;
  }

  template <class V>
  Json* place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    if (stack_.back() == streamed_) {
      element_ = Json(std::forward<V>(v));
      return &element_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<Json::array_t&>().emplace_back(std::forward<V>(v));
      return &top.get_ref<Json::array_t&>().back();
    }
    // Keys are unique here, so append without the map's linear search.
    auto& obj = top.get_ref<Json::object_t&>();
    using Base = std::vector<std::pair<const std::string, Json>>;
    static_cast<Base&>(obj).emplace_back(std::move(key_), Json(std::forward<V>(v)));
    return &static_cast<Base&>(obj).back().second;
  }

  // Whether the open object has the key already. A small object is searched as it stands,
  // which spares a set and its allocations for every record; past kScannedKeys its keys go
  // into a set, so that an object of very many keys still costs one pass.
  static constexpr std::size_t kScannedKeys = 16;
  bool seen_before(const std::string& k) {
    auto& seen = keys_.back();
    if (seen.empty()) {
      const auto& obj = stack_.back()->get_ref<const Json::object_t&>();
      if (obj.size() < kScannedKeys) {
        for (const auto& kv : obj)
          if (kv.first == k) return true;
        return false;
      }
      for (const auto& kv : obj) seen.insert(kv.first);
    }
    return !seen.insert(k).second;
  }

  // Counts one value against the bound.
  bool count() {
    if (values_ == max_values_) return fault(fmt::format("invalid JSON: more than {} values", max_values_));
    ++values_;
    return true;
  }

  template <class V>
  bool value(V&& v) {
    const bool element = begin_element();
    if (!count()) return false;
    place(std::forward<V>(v));
    if (element) end_element();
    return true;
  }

  bool open(Json empty) {
    begin_element();
    if (!count()) return false;
    if (stack_.size() >= kMaxDepth) return fault(fmt::format("invalid JSON: nesting deeper than {} levels", kMaxDepth));
    const bool streams = empty.is_array() && streams_here();
    last_wins_.push_back(empty.is_object() && last_wins_here());
    stack_.push_back(place(std::move(empty)));
    keys_.emplace_back();  // arrays keep an unused set, so push and pop stay paired
    if (streams) {
      streamed_ = stack_.back();
      stream_key_ = &object_key_at(*stack_.front(), object_size(*stack_.front()) - 1);
      index_ = 0;
    }
    return true;
  }
  bool close() {
    if (stack_.back() == streamed_) streamed_ = nullptr;
    stack_.pop_back();
    keys_.pop_back();
    last_wins_.pop_back();
    if (streamed_ && stack_.back() == streamed_) end_element();
    return true;
  }
  // Whether an array opened now is streamed: it is the value of a stream key in the top-level
  // object.
  bool streams_here() const {
    if (!sink_ || stack_.size() != 1 || !stack_.front()->is_object()) return false;
    return std::find(stream_keys_.begin(), stream_keys_.end(), key_) != stream_keys_.end();
  }
  // At the start of a value, whether it is an element of the streamed array; if so, it counts
  // against a bound of its own.
  bool begin_element() {
    if (!streamed_ || stack_.back() != streamed_) return false;
    outer_values_ = values_;
    values_ = 0;
    return true;
  }
  void end_element() {
    (*sink_)(*stream_key_, index_++, element_);
    element_ = Json();
    values_ = outer_values_;
  }
  // Whether an object opened now (under key_, when inside an object) keeps the last of two
  // equal keys.
  bool last_wins_here() const {
    if (stack_.empty()) return duplicates_ == Duplicates::LastWinsAtTop;
    if (stack_.size() != 1 || !stack_.front()->is_object()) return false;
    for (auto k : map_keys_)
      if (k == key_) return true;
    return false;
  }

  Json& root_;
  Duplicates duplicates_;
  std::span<const std::string_view> map_keys_;
  std::size_t max_values_;
  std::span<const std::string_view> stream_keys_;
  const ElementSink* sink_;
  std::size_t values_ = 0;
  std::size_t outer_values_ = 0;
  Json* streamed_ = nullptr;           // the array whose elements go to the sink
  const std::string* stream_key_ = nullptr;
  std::size_t index_ = 0;
  Json element_;                       // the element being built
  std::vector<Json*> stack_;
  std::vector<bool> last_wins_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string key_;
};

[[nodiscard]] Result<Document> parse_impl(std::string_view text, Duplicates duplicates, std::span<const std::string_view> map_keys,
                            std::size_t max_values, std::span<const std::string_view> stream_keys = {},
                            const ElementSink* sink = nullptr) {
  // The library's lexer skips a leading byte-order mark; no text we read or write has one, and
  // the reader of secrets refuses it, so this one does too.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonError(
        "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - byte-order mark; "
        "expected value"));
  auto root = std::make_unique<Json>();
  StrictBuilder b(*root, duplicates, map_keys, max_values, stream_keys, sink);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    // The parser reports through the handler; anything thrown here is allocation failure or a bug.
    return std::unexpected(JsonError(std::string("invalid JSON: ") + e.what()));
  }
  if (!ok) return std::unexpected(b.error_.value_or(JsonError("invalid JSON")));
  // The lexer takes a NUL byte for the end of the input, so bytes after the value could hide
  // behind one. A NUL is never part of a valid text, and on success the first one follows the
  // value: refuse it as the parser refuses other trailing bytes.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const auto line_start = text.rfind('\n', nul);
    const auto line = 1 + std::count(text.begin(), text.begin() + std::ptrdiff_t(nul), '\n');
    const auto column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return std::unexpected(JsonError(fmt::format(
        "invalid JSON: parse error at line {}, column {}: syntax error while parsing value - NUL byte; "
        "expected end of input",
        line, column)));
  }
  return Document(std::move(root));
}

}  // namespace

Result<Document> parse(std::string_view text, Duplicates duplicates, std::size_t max_values) {
  return parse_impl(text, duplicates, {}, max_values);
}

Result<Document> parse_with_maps(std::string_view text, std::span<const std::string_view> map_keys,
                                 std::size_t max_values) {
  return parse_impl(text, Duplicates::Refuse, map_keys, max_values);
}

Result<Document> parse_streamed(std::string_view text, std::span<const std::string_view> stream_keys,
                                const ElementSink& sink, std::size_t max_values) {
  return parse_impl(text, Duplicates::Refuse, {}, max_values, stream_keys, &sink);
}

// ---------------------------------------------------------------- primitives

bool is_null(const Json& v) noexcept { return v.is_null(); }
bool is_object(const Json& v) noexcept { return v.is_object(); }
bool is_array(const Json& v) noexcept { return v.is_array(); }
std::size_t array_size(const Json& v) noexcept { return v.is_array() ? v.size() : 0; }
const Json& array_at(const Json& v, std::size_t i) noexcept { return v.get_ref<const Json::array_t&>()[i]; }
std::size_t object_size(const Json& v) noexcept { return v.is_object() ? v.size() : 0; }
const std::string& object_key_at(const Json& v, std::size_t i) noexcept {
  using Base = std::vector<std::pair<const std::string, Json>>;
  return static_cast<const Base&>(v.get_ref<const Json::object_t&>())[i].first;
}
const Json& object_value_at(const Json& v, std::size_t i) noexcept {
  using Base = std::vector<std::pair<const std::string, Json>>;
  return static_cast<const Base&>(v.get_ref<const Json::object_t&>())[i].second;
}
const Json* find(const Json& obj, std::string_view key) noexcept {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.get_ref<const Json::object_t&>())
    if (k == key) return &v;
  return nullptr;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a value";
  }
}

namespace detail {
std::string int_name(bool is_signed, int bits) {
  return fmt::format("{} {}-bit integer", is_signed ? "a signed" : "an unsigned", bits);
}
}  // namespace detail

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(JsonError::invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

Result<std::size_t> read_variant(const Json& v, std::span<const std::string_view> names) {
  if (!v.is_string()) return std::unexpected(JsonError::invalid_type(v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return std::unexpected(JsonError::unknown_variant(s, names));
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(JsonError::invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::uint64_t> read_uint(const Json& v, std::uint64_t max, std::string_view what) {
  std::uint64_t x = 0;
  if (v.is_number_unsigned()) {
    x = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    // nlohmann stores non-negative literals as unsigned; a signed one here is negative, or
    // zero written as -0.
    if (v.get<std::int64_t>() != 0)
      return std::unexpected(
          JsonError(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), what)));
  } else {
    return std::unexpected(JsonError::invalid_type(v, what));
  }
  if (x > max) return std::unexpected(JsonError(fmt::format("invalid value: integer `{}`, expected {}", x, what)));
  return x;
}

Result<std::int64_t> read_int(const Json& v, std::int64_t min, std::int64_t max, std::string_view what) {
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    if (x > static_cast<std::uint64_t>(max))
      return std::unexpected(JsonError(fmt::format("invalid value: integer `{}`, expected {}", x, what)));
    return static_cast<std::int64_t>(x);
  }
  if (v.is_number_integer()) {
    const auto x = v.get<std::int64_t>();
    if (x < min || x > max)
      return std::unexpected(JsonError(fmt::format("invalid value: integer `{}`, expected {}", x, what)));
    return x;
  }
  return std::unexpected(JsonError::invalid_type(v, what));
}

// ---------------------------------------------------------------- record reader

RecordReader::RecordReader(const Json& value, Mode mode)
    : value_(value), mode_(mode), is_object_(value.is_object()) {}

const Json* RecordReader::lookup(std::string_view name) {
  known(name);
  return is_object_ ? find(value_, name) : nullptr;
}

void RecordReader::known(std::string_view name) {
  if (std::find(known_.begin(), known_.end(), name) == known_.end()) known_.emplace_back(name);
}

void RecordReader::missing(std::string_view name) {
  if (is_object_) missing_.emplace_back(name);
}

void RecordReader::field_error(std::string_view name, JsonError e) {
  e.within(name);
  field_errors_.emplace_back(std::string(name), std::move(e));
}

void RecordReader::fail(JsonError e) { record_errors_.push_back(std::move(e)); }

bool RecordReader::ok() const noexcept { return finish().has_value(); }

Result<void> RecordReader::finish() const {
  if (!is_object_) return std::unexpected(JsonError::invalid_type(value_, "an object"));
  for (const auto& [k, v] : value_.get_ref<const Json::object_t&>()) {
    for (const auto& [name, err] : field_errors_)
      if (name == k) return std::unexpected(err);
    if (mode_ == Mode::Strict && std::find(known_.begin(), known_.end(), k) == known_.end())
      return std::unexpected(JsonError::unknown_field(k, known_));
  }
  if (!missing_.empty()) return std::unexpected(JsonError::missing_field(missing_.front()));
  if (!record_errors_.empty()) return std::unexpected(record_errors_.front());
  return {};
}

// ---------------------------------------------------------------- writer

namespace {

template <class Out>
void append_string(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes that stand for themselves are copied a run at a time, not one by one.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      if (const std::size_t n = utf8::decode(s, i, cp)) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + plain, i - plain);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          // Never emit invalid UTF-8: a broken byte becomes U+FFFD.
          out += "\xef\xbf\xbd";
        }
    }
    plain = ++i;
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

}  // namespace

void write_string(Text& out, std::string_view s) { append_string(out, s); }
void write_string(std::string& out, std::string_view s) { append_string(out, s); }

void write_uint(Text& out, std::uint64_t v) { out += std::to_string(v); }
void write_uint(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void write_int(Text& out, std::int64_t v) { out += std::to_string(v); }
void write_int(std::string& out, std::int64_t v) { out += std::to_string(v); }

void RecordWriter::key(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  write_string(out_, name);
  out_ += ':';
}

RecordWriter& RecordWriter::raw(std::string_view name, std::string_view json_text) {
  key(name);
  out_.append(json_text);
  return *this;
}

std::string RecordWriter::finish() && {
  out_ += '}';
  return std::string(out_.data(), out_.size());
}

Text RecordWriter::finish_secret() && {
  out_ += '}';
  return std::move(out_);
}

std::string RecordWriter::str() const {
  std::string s(out_.data(), out_.size());
  s += '}';
  return s;
}

}  // namespace kyv_base::json
