#pragma once
// Small text rules shared by the protocol's records, paths and forms.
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

}  // namespace kyv_protocol::text
