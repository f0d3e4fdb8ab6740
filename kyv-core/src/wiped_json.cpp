/*
 * Parses JSON text by recursive descent into a tree whose string values are overwritten when the
 * owning document is destroyed, after success and failure alike. The root is placed in its
 * document before parsing starts, so whatever reaches the tree can be wiped. One cursor walks the
 * text, and each string is decoded in a shared scratch buffer, then copied once to its
 * destination. Values not yet in the tree sit in guards that wipe them on an early return. Parsing
 * functions return false on failure and leave the error in err_, which run hands back.
 */
#include "kyv_core/wiped_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "kyv_base/bytes.hpp"
#include "kyv_base/utf8.hpp"
#include "text_util.hpp"

namespace kyv_core::detail {

using kyv_base::json::Json;
using kyv_base::json::JsonError;
using kyv_base::json::Result;

namespace {

using Member = std::pair<std::string, Json>;

// Finds a repeated member name. Small objects are searched in place; past a few members a set of
// indices (it holds no copy of a name) keeps an object of a million members from being compared
// pairwise.
class RepeatedNames {
 public:
  // The hash and equality objects point at the vector, not at its elements, so stored indices stay
  // valid when the vector reallocates as members are added.
  explicit RepeatedNames(const std::vector<Member>& members)
      : members_(members), seen_(0, Hash{&members}, Same{&members}) {}

  // Whether the last member's name came before.
  bool last_repeats() {
    constexpr std::size_t kSearched = 16;
    // The list must not be empty, or this subtraction wraps.
    const std::size_t last = members_.size() - 1;
    if (members_.size() <= kSearched) {
      for (std::size_t k = 0; k < last; ++k)
        if (members_[k].first == members_[last].first) return true;
      return false;
    }
    // The 17th member is the first to get here: indices 0 to 15 go in at once, then 16 is tested.
    // Later calls insert just the newest index, so the check must run after every append or a name
    // would be missed.
    if (seen_.empty())
      for (std::size_t k = 0; k < last; ++k) seen_.insert(k);
    return !seen_.insert(last).second;
  }

 private:
  // Hashes the name behind an index, so two indices with equal names collide and Same then treats
  // them as one key. Names must not change while the set is being searched.
  struct Hash {
    const std::vector<Member>* members;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>{}((*members)[i].first); }
  };
  struct Same {
    const std::vector<Member>* members;
    bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
  };
  const std::vector<Member>& members_;
  std::unordered_set<std::size_t, Hash, Same> seen_;
};

// Recurses through arrays and objects to reach string values. The parser's depth limit also bounds
// this recursion for the trees it builds.
void wipe_strings(Json& v) noexcept {
  if (v.is_string()) {
    auto& s = v.get_ref<Json::string_t&>();
    // Capacity rather than size, so bytes beyond the current end of the string are overwritten
    // too.
    kyv_base::cleanse(s.data(), s.capacity());
  } else if (v.is_array()) {
    for (auto& e : v.get_ref<Json::array_t&>()) wipe_strings(e);
  } else if (v.is_object()) {
    for (auto& [k, e] : v.get_ref<Json::object_t&>()) wipe_strings(e);
  }
}

// A value being built: wiped if parsing fails before it joins the tree.
struct Partial {
  Json value;
  ~Partial() { wipe_strings(value); }
};

// Used for member names. A short name that was moved out can leave its bytes in the string's
// inline buffer with size 0, and wiping by capacity still covers them.
void wipe(std::string& s) noexcept { kyv_base::cleanse(s.data(), s.capacity()); }

class Parser {
 public:
  // Decoded strings are never longer than the text, so the scratch buffer never moves.
  Parser(std::string_view text, bool locate) : t_(text), locate_(locate) { scratch_.reserve(text.size()); }

  [[nodiscard]] Result<void> run(Json& root) {
    skip_ws();
    if (!value(root, 0)) return std::unexpected(*err_);
    skip_ws();
    if (i_ != t_.size()) return std::unexpected(at("unexpected characters after the value"));
    return {};
  }

 private:
  JsonError at(std::string_view what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < i_ && k < t_.size(); ++k) {
      if (t_[k] == '\n') ++line, column = 1;
      else ++column;
    }
    return JsonError(fmt::format("invalid JSON: {} at line {} column {}", what, line, column));
  }
  bool fail(std::string_view what) {
    err_ = at(what);
    return false;
  }
  bool fail(JsonError e) {
    err_ = std::move(e);
    return false;
  }

  // Adds where the failure lies when asked to; always false, for the failing path.
  bool within(std::string_view segment) {
    // Runs while the calls unwind, innermost segment first. With a bad second element in the array
    // under "a", the array adds "[1]" before the object adds "a".
    if (locate_ && err_) err_->within(segment);
    return false;
  }

  bool more() const { return i_ < t_.size(); }
  // Needs more() to be true, since the index is not checked here.
  char peek() const { return t_[i_]; }
  void skip_ws() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  // Picks the parser from the first byte, which it leaves for that parser to consume. The depth is
  // checked by object and array alone, so a scalar may still sit inside the deepest permitted
  // container.
  bool value(Json& out, std::size_t depth) {
    if (!more()) return fail("unexpected end of input");
    switch (peek()) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"':
        // The value becomes an empty string first, so decoding writes straight into the place that
        // the guards and the document wipe.
        out = Json::string_t();
        return string(out.get_ref<Json::string_t&>());
      case 't': return literal("true", out, true);
      case 'f': return literal("false", out, false);
      case 'n': return literal("null", out, nullptr);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return fail("unexpected character");
    }
  }

  template <class V>
  bool literal(std::string_view word, Json& out, V v) {
    // The substring is cut at the end of the text, so a shortened word such as "tru" compares
    // unequal instead of reading past the end. In "truex" the word matches and the caller then
    // rejects the x.
    if (t_.substr(i_, word.size()) != word) return fail("invalid literal");
    i_ += word.size();
    out = v;
    return true;
  }

  // Leaves out untouched until the closing brace; before that, every name and value lives in the
  // gathered list, whose destructor wipes it on each failing return.
  bool object(Json& out, std::size_t depth) {
    if (depth >= kyv_base::json::kMaxDepth)
      return fail(fmt::format("nesting deeper than {} levels", kyv_base::json::kMaxDepth));
    ++i_;
    // Gathered first: the object's own vector copies its (const-keyed) members, values and
    // all, when it grows, so it is filled once at its final size.
    struct Members {
      std::vector<Member> list;
      ~Members() {
        for (auto& [k, v] : list) wipe(k), wipe_strings(v);
      }
    } gathered;
    auto& members = gathered.list;
    RepeatedNames names(members);
    const auto done = [&] {
      ++i_;
      out = Json::object();
      using Base = std::vector<std::pair<const std::string, Json>>;
      // The cast reaches the vector underneath the ordered object type, whose own insertion would
      // search all earlier keys for each new one.
      auto& obj = static_cast<Base&>(out.get_ref<Json::object_t&>());
      obj.reserve(members.size());
      // Keys are checked for repeats here, so append without the map's own search.
      for (auto& [k, v] : members) obj.emplace_back(std::move(k), std::move(v));
      return true;
    };
    skip_ws();
    if (more() && peek() == '}') return done();
    for (;;) {
      skip_ws();
      if (!more() || peek() != '"') return fail("expected a member name");
      // Appended before decoding, so a member that fails halfway is already in the list that gets
      // wiped.
      members.emplace_back();
      // These references hold during the nested value call, because an inner object gathers into
      // its own list. The next append may invalidate them, so they are bound anew each round.
      auto& [key, member] = members.back();
      if (!string(key)) return false;
      if (names.last_repeats()) {
        fail(JsonError::duplicate_field(key));
        return within(key);
      }
      skip_ws();
      if (!more() || peek() != ':') return fail("expected ':'");
      ++i_;
      skip_ws();
      // After a comma the loop insists on another quoted name, so a trailing comma as in {"a":1,}
      // is refused.
      if (!value(member, depth + 1)) return within(key);
      skip_ws();
      if (!more()) return fail("unexpected end of input");
      if (peek() == '}') return done();
      if (peek() != ',') return fail("expected ',' or '}'");
      ++i_;
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth >= kyv_base::json::kMaxDepth)
      return fail(fmt::format("nesting deeper than {} levels", kyv_base::json::kMaxDepth));
    ++i_;
    out = Json::array();
    auto& elems = out.get_ref<Json::array_t&>();
    skip_ws();
    if (more() && peek() == ']') return ++i_, true;
    for (;;) {
      skip_ws();
      Partial elem;
      // The failing element has not been pushed yet, so the current size is its index.
      if (!value(elem.value, depth + 1)) return within("[" + std::to_string(elems.size()) + "]");
      // Moving leaves a null behind, so the guard's destructor finds nothing to wipe once the
      // array owns the element.
      elems.push_back(std::move(elem.value));
      skip_ws();
      if (!more()) return fail("unexpected end of input");
      if (peek() == ']') return ++i_, true;
      if (peek() != ',') return fail("expected ',' or ']'");
      ++i_;
    }
  }

  // Appends one code point as one to four UTF-8 bytes. U+20AC takes the three-byte branch and
  // gives e2 82 ac. Surrogates must be ruled out by the caller, as escape does.
  void put_utf8(char32_t cp) {
    if (cp < 0x80) {
      scratch_.push_back(std::uint8_t(cp));
    } else if (cp < 0x800) {
      scratch_.push_back(std::uint8_t(0xc0 | cp >> 6));
      scratch_.push_back(std::uint8_t(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      scratch_.push_back(std::uint8_t(0xe0 | cp >> 12));
      scratch_.push_back(std::uint8_t(0x80 | ((cp >> 6) & 0x3f)));
      scratch_.push_back(std::uint8_t(0x80 | (cp & 0x3f)));
    } else {
      scratch_.push_back(std::uint8_t(0xf0 | cp >> 18));
      scratch_.push_back(std::uint8_t(0x80 | ((cp >> 12) & 0x3f)));
      scratch_.push_back(std::uint8_t(0x80 | ((cp >> 6) & 0x3f)));
      scratch_.push_back(std::uint8_t(0x80 | (cp & 0x3f)));
    }
  }

  // Four hex digits after "\u" at i_; -1 when malformed.
  long hex4() {
    // The cursor moves only after all four digits are read, so a malformed escape leaves it on the
    // first of them.
    if (i_ + 4 > t_.size()) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(t_[i_ + k]);
      if (d < 0) return -1;
      v = v << 4 | d;
    }
    i_ += 4;
    return v;
  }

  bool escape() {
    if (!more()) return fail("unterminated string");
    // The cursor is already past the backslash, and this steps past the escape letter too, leaving
    // it on the digits that hex4 expects.
    const char c = t_[i_++];
    switch (c) {
      case '"': case '\\': case '/': scratch_.push_back(std::uint8_t(c)); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': break;
      default: return fail("invalid escape in a string");
    }
    long cp = hex4();
    if (cp < 0) return fail("invalid \\u escape");
    if (cp >= 0xdc00 && cp <= 0xdfff) return fail("unpaired surrogate in a string");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (t_.substr(i_, 2) != "\\u") return fail("unpaired surrogate in a string");
      i_ += 2;
      const long lo = hex4();
      // The lower bound also catches the -1 of a malformed second escape.
      if (lo < 0xdc00 || lo > 0xdfff) return fail("unpaired surrogate in a string");
      // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
      cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
    }
    put_utf8(char32_t(cp));
    return true;
  }

  // Decodes the string at i_ (on its opening quote) into dst with a single allocation.
  bool string(std::string& dst) {
    ++i_;
    scratch_.clear();
    for (;;) {
      if (!more()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') break;
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        ++i_;
        if (!escape()) return false;
        continue;
      }
      char32_t cp;
      const std::size_t n = kyv_base::utf8::decode(t_, i_, cp);
      if (n == 0) return fail("invalid UTF-8 in a string");
      scratch_.insert(scratch_.end(), t_.begin() + std::ptrdiff_t(i_), t_.begin() + std::ptrdiff_t(i_ + n));
      i_ += n;
    }
    ++i_;
    dst.assign(reinterpret_cast<const char*>(scratch_.data()), scratch_.size());
    // The size is enough here, as the buffer was cleared at the start and every earlier string was
    // overwritten in its turn.
    kyv_base::cleanse(scratch_.data(), scratch_.size());
    return true;
  }

  // Integers become unsigned (non-negative) or signed (negative, and -0) values, as the
  // library's own parser does; anything with a fraction or exponent, or beyond 64 bits, a float.
  bool number(Json& out) {
    const std::size_t start = i_;
    const auto digits = [&] {
      const std::size_t from = i_;
      while (more() && peek() >= '0' && peek() <= '9') ++i_;
      return i_ - from;
    };
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (!more() || peek() < '0' || peek() > '9') return fail("invalid number");
    // A leading zero must stand alone. In "01" the number ends after the 0, and the caller then
    // rejects the 1.
    if (peek() == '0') ++i_;
    else digits();
    bool integral = true;
    if (more() && peek() == '.') {
      ++i_;
      integral = false;
      if (digits() == 0) return fail("invalid number");
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      integral = false;
      if (more() && (peek() == '+' || peek() == '-')) ++i_;
      if (digits() == 0) return fail("invalid number");
    }
    const char* first = t_.data() + start;
    const char* last = t_.data() + i_;
    if (integral) {
      if (negative) {
        std::int64_t v;
        // An integer that does not fit falls through to the floating-point path:
        // 18446744073709551616, one past the unsigned maximum, becomes a float.
        if (std::from_chars(first, last, v).ec == std::errc{}) return out = Json::number_integer_t(v), true;
      } else {
        std::uint64_t v;
        if (std::from_chars(first, last, v).ec == std::errc{}) return out = Json::number_unsigned_t(v), true;
      }
    }
    double d;
    // Works on the bounded range, so the text needs no terminating zero. A range error does not
    // say whether the value was too large or too small and leaves d unset, hence the separate test
    // and the explicit zero.
    const auto ec = std::from_chars(first, last, d).ec;
    if (ec == std::errc::result_out_of_range && below_one(std::string_view(first, last))) {
      // Too small to tell from zero: zero with its sign, as the library's parser (strtod) gives.
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || !std::isfinite(d)) {
      return fail("number out of range");
    }
    out = Json::number_float_t(d);
    return true;
  }

  // Whether a well-formed number's magnitude is below 1, which tells underflow from overflow:
  // its leading digit's place (digits before the point, less the zeros that lead them) plus the
  // exponent is not positive.
  static bool below_one(std::string_view num) {
    // Capping keeps the multiplication by ten well inside 64 bits, while an exponent this large
    // still outweighs any digit count and so decides the sign of the sum.
    constexpr std::int64_t kCap = std::int64_t(1) << 52;  // beyond any text's length
    std::int64_t place = 0;
    bool fraction = false, leading = true;
    std::size_t k = num.starts_with('-') ? 1 : 0;
    for (; k < num.size() && num[k] != 'e' && num[k] != 'E'; ++k) {
      if (num[k] == '.') {
        fraction = true;
      } else if (leading && num[k] == '0') {
        if (fraction) --place;
      } else {
        leading = false;
        if (!fraction) ++place;
      }
    }
    std::int64_t exponent = 0;
    bool minus = false;
    if (k < num.size()) {
      ++k;
      if (num[k] == '+' || num[k] == '-') minus = num[k++] == '-';
      for (; k < num.size(); ++k) exponent = std::min(kCap, exponent * 10 + (num[k] - '0'));
    }
    // For 0.00123e2 the place is -2 and the exponent 2, so the sum is 0 and the value, 0.123, is
    // below 1. For 1e400 the sum is 401, which means overflow.
    return place + (minus ? -exponent : exponent) <= 0;
  }

  std::string_view t_;
  bool locate_;
  std::size_t i_ = 0;
  kyv_base::SecretVec scratch_;
  std::optional<JsonError> err_;
};

}  // namespace

WipedDocument::WipedDocument(std::unique_ptr<Json> root) noexcept : root_(std::move(root)) {}
WipedDocument::WipedDocument(WipedDocument&&) noexcept = default;
WipedDocument::~WipedDocument() {
  // A moved-from document holds a null root, so the tree is wiped once, by its last owner.
  if (root_) wipe_strings(*root_);
}

namespace {

Result<WipedDocument> parse_into_wiped(std::string_view text, bool locate) {
  auto root = std::make_unique<Json>();
  // Taken before the pointer is moved; the tree itself stays where it is on the heap, so the
  // reference remains valid.
  Json& tree = *root;
  // A failure leaves a partial tree, which the document wipes all the same.
  WipedDocument doc(std::move(root));
  Parser p(text, locate);
  KYV_JSON_TRY(p.run(tree));
  return doc;
}

}  // namespace

Result<WipedDocument> parse_wiped(std::string_view text) { return parse_into_wiped(text, false); }

Result<WipedDocument> parse_wiped_located(std::string_view text) { return parse_into_wiped(text, true); }

}  // namespace kyv_core::detail
