#pragma once
// Small text rules shared by the protocol's records and paths.
#include <string>
#include <string_view>

namespace kyv_protocol::text {

// The text without the characters of Unicode's White_Space property (ASCII and beyond, in
// UTF-8) at both ends.
std::string_view trim_unicode_space(std::string_view text);

// Same length and the same bytes, where A-Z count as a-z.
bool ascii_caseless_equal(std::string_view a, std::string_view b);

// The byte serialisation of application/x-www-form-urlencoded: a-z, A-Z, 0-9, "*", "-",
// "." and "_" stay, a space becomes "+", every other byte "%XX" (upper-case hex).
std::string form_encode(std::string_view value);

}  // namespace kyv_protocol::text
