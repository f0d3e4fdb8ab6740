/*
 * Text helpers for addresses, forms and display: trimming, caseless comparison, form encoding and
 * decoding, and making foreign text fit to show. Most work on bytes and leave non-ASCII bytes
 * unchanged or escape them one at a time; only shown_text decodes UTF-8 characters. The plain and
 * the secret form encoders share one template, so their output follows the same rules.
 */
#include "kyv_protocol/text.hpp"

#include <algorithm>
#include <array>

#include "kyv_base/utf8.hpp"

namespace kyv_protocol::text {
namespace {

// UTF-8 forms of the White_Space characters beyond ASCII: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Takes either letter case, so both b and B give 11; -1 marks anything that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns the byte length of one space character at the front, or 0 if there is none, which is
// what ends the loop in trim_unicode_space. U+00A0 gives 2, U+3000 gives 3.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

// The result is a view into the caller's text, so it must not outlive it. Text made only of spaces
// becomes empty.
std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool ascii_caseless_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The bit is set only for A to Z: 'A' 0x41 becomes 0x61. Applied to every byte it would also
  // make '@' 0x40 equal to '`' 0x60. Bytes beyond ASCII must match exactly.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

namespace {

template <class Out>
void append_form_encoded(Out& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : value) {
    // A plain char may be negative, and c >> 4 would then index before the start of kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

template <class Out>
Out form_encode_pairs(const FormPairs& pairs) {
  std::size_t size = 0;
  // Upper bound: three bytes for every input byte, plus '=' and '&'. The pair "a", "b c" reserves
  // 2 + 3 * 4 = 14 and yields "a=b+c", so the appends never outgrow the buffer.
  for (const auto& [name, value] : pairs) size += 2 + 3 * (name.size() + value.size());
  Out out;
  out.reserve(size);
  for (const auto& [name, value] : pairs) {
    // Works as a first-pair test because each pair writes at least its '=', even when name and
    // value are empty.
    if (!out.empty()) out += '&';
    append_form_encoded(out, name);
    out += '=';
    append_form_encoded(out, value);
  }
  return out;
}

}  // namespace

std::string form_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 3);
  append_form_encoded(out, value);
  return out;
}

std::string form_encode(const FormPairs& pairs) { return form_encode_pairs<std::string>(pairs); }

kyv_base::SecretText form_encode_secret(const FormPairs& pairs) { return form_encode_pairs<kyv_base::SecretText>(pairs); }

// Decodes in a single pass, so "%2541" gives "%41" and not "A". An incomplete or invalid escape
// such as "%4" or "%4G" is copied as it stands, and the result may hold any byte, including zero.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
        (lo = hex_value(text[i + 2])) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

FormPairs form_decode(std::string_view text) {
  // A "+" is a space; an escaped one ("%2B") is decoded after, so it stays a "+".
  const auto unescape = [](std::string_view s) {
    std::string spaced(s);
    for (char& c : spaced)
      if (c == '+') c = ' ';
    return percent_decode(spaced);
  };
  FormPairs out;
  // Splitting comes before unescaping, so an escaped "&" or "=" stays part of its name or value.
  // "a=1&&b" gives ("a", "1") and ("b", ""), as empty pieces are skipped.
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" separates, so "a=b=c" has the value "b=c".
    const auto eq = part.find('=');
    out.emplace_back(unescape(part.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : unescape(part.substr(eq + 1)));
  }
  return out;
}

// Covers the Unicode direction marks, embeddings, overrides and isolates, which can make text
// appear in an order other than the stored one.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string shown_text(std::string_view text, std::size_t max_chars) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), max_chars * 4) + 3);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    // Reached only while text is left, so the ellipsis means something was cut: with a limit of 3,
    // "abc" stays as it is and "abcd" becomes "abc…".
    if (chars == max_chars) {
      out += "\xE2\x80\xA6";
      break;
    }
    char32_t cp = 0;
    const std::size_t n = kyv_base::utf8::decode(text, i, cp);
    // Bytes that are not valid UTF-8 are replaced one at a time. The loop header still counts each
    // one, so they use up max_chars like other characters.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // A carriage return survives only directly before a newline; alone it is replaced, as are tabs
    // and the other control characters.
    const bool line_break = cp == '\n' || (cp == '\r' && text.substr(i + 1, 1) == "\n");
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if ((control && !line_break) || is_bidi_control(cp)) out += kReplacement;
    else out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace kyv_protocol::text
