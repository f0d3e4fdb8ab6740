#pragma once
// Strict hex and Base64 codecs. Decoders never accept whitespace, missing padding or stray bytes.
#include <optional>
#include <string>
#include <string_view>
#include "kyv_base/bytes.hpp"

namespace kyv_base {

enum class HexCase { Lower, Either };

std::string hex_encode(ByteView b);  // lower case
// nullopt on odd length or any byte that is not a hex digit of the allowed case.
std::optional<Bytes> hex_decode(std::string_view s, HexCase accept = HexCase::Either);

std::string base64_encode(ByteView b);  // standard alphabet, with padding
// Canonical standard Base64 with padding only: wrong length, a foreign byte, misplaced
// padding or non-zero bits after the last symbol all give nullopt.
std::optional<Bytes> base64_decode(std::string_view s);
// URL-safe alphabet without padding (as JOSE uses it); non-canonical trailing bits refused.
std::string base64url_encode(ByteView b);
std::optional<Bytes> base64url_decode(std::string_view s);

}  // namespace kyv_base
