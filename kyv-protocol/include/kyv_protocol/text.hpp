#pragma once
// Small text rules shared by the protocol's records, paths and forms.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "kyv_base/bytes.hpp"

namespace kyv_protocol::text {

// The text without the characters of Unicode's White_Space property (ASCII and beyond, in
// UTF-8) at both ends.
std::string_view trim_unicode_space(std::string_view text);

// Same length and the same bytes, where A-Z count as a-z.
bool ascii_caseless_equal(std::string_view a, std::string_view b);

// The byte serialisation of application/x-www-form-urlencoded: a-z, A-Z, 0-9, "*", "-",
// "." and "_" stay, a space becomes "+", every other byte "%XX" (upper-case hex).
std::string form_encode(std::string_view value);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Pairs in that serialisation: name=value, joined by "&".
std::string form_encode(const FormPairs& pairs);
// The same, built in wiping storage (for forms that carry secrets).
kyv_base::SecretText form_encode_secret(const FormPairs& pairs);
// The pairs of a form-encoded text (a URL's query), in order; repeated names kept, empty
// parts skipped, a part without "=" read as a name with an empty value.
FormPairs form_decode(std::string_view text);

// "%XX" escapes turned into their bytes; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

// Marks that reorder how text around them is shown (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069).
bool is_bidi_control(char32_t c);

// The most of a service's own text that is shown: a display length, in code points.
inline constexpr std::size_t kMaxShownChars = 2000;

// Outside text as it may be shown: each control character other than a line break (LF, or CR
// before LF), each bidirectional control and each byte that is not UTF-8 becomes U+FFFD, and
// a text of more than `max_chars` code points keeps the first `max_chars` followed by "…".
std::string shown_text(std::string_view text, std::size_t max_chars = kMaxShownChars);

}  // namespace kyv_protocol::text
