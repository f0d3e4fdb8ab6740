/*
 * Converts bytes to and from Base64 and hex text, and reads such text out of JSON values. The
 * decoders work on plain text and report failures as strings; the JSON readers first check that
 * the value is a string, then decode it and lift a failure into a JsonError. Length limits are
 * tested before decoding, so oversized text costs no decoding work or buffer.
 */
#include "kyv_protocol/encoding.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "kyv_base/codec.hpp"
#include "kyv_base/try.hpp"

namespace kyv_protocol::encoding {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Positions count bytes from 0. Anything outside printable ASCII is shown as its hex value, so the
// message never carries a raw control byte or half a UTF-8 character.
std::string bad_char(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c >= 0x20 && c < 0x7f) return fmt::format("invalid character '{}' at position {}", char(c), i);
  return fmt::format("invalid character 0x{:02x} at position {}", c, i);
}

// Decodes an even-length text already checked for size; the first bad character fails.
[[nodiscard]] std::expected<void, std::string> decode_pairs(std::string_view text, kyv_base::MutByteView out) {
  // The output size drives the loop, so the text must hold exactly two digits per output byte.
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(text[2 * i]);
    if (hi < 0) return std::unexpected(bad_char(text, 2 * i));
    int lo = hex_digit(text[2 * i + 1]);
    if (lo < 0) return std::unexpected(bad_char(text, 2 * i + 1));
    // For example "a3" gives (10 << 4) | 3 = 163.
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return {};
}

bool b64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string b64_encode(kyv_base::ByteView bytes) { return kyv_base::base64_encode(bytes); }

[[nodiscard]] std::expected<kyv_base::Bytes, std::string> b64_decode(std::string_view text) {
  if (text.size() > kB64MaxChars) return std::unexpected(std::string(kB64TooLarge));
  if (auto b = kyv_base::base64_decode(text)) return std::move(*b);
  // From here on the text is already refused; the remaining steps only pick the most telling
  // message.
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid base64 length {}", text.size()));
  // "=" is let through here, so misplaced padding reaches the last message instead of being called
  // a bad symbol.
  auto it = std::find_if(text.begin(), text.end(), [](char c) { return !b64_symbol(c) && c != '='; });
  if (it != text.end()) {
    std::size_t i = static_cast<std::size_t>(it - text.begin());
    // substr(8) drops the leading "invalid ", giving for instance "invalid base64 symbol:
    // character '!' at position 4".
    return std::unexpected("invalid base64 symbol: " + bad_char(text, i).substr(8));
  }
  return std::unexpected(std::string("invalid base64 padding or trailing bits"));
}

std::string hex_encode(kyv_base::ByteView bytes) { return kyv_base::hex_encode(bytes); }

[[nodiscard]] std::expected<void, std::string> hex_decode_exact(std::string_view text, kyv_base::MutByteView out) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd number of digits"));
  if (text.size() != 2 * out.size())
    return std::unexpected(fmt::format("invalid length {}, expected {} hex digits", text.size(), 2 * out.size()));
  auto r = decode_pairs(text, out);
  // A bad digit may come after some bytes were written; clearing them keeps a half-decoded value
  // from the caller.
  if (!r) std::fill(out.begin(), out.end(), std::uint8_t{0});
  return r;
}

[[nodiscard]] std::expected<kyv_base::Bytes, std::string> hex_vec_decode(std::string_view text) {
  if (text.size() > kHexVecMaxChars) return std::unexpected(std::string(kHexTooLarge));
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd number of digits"));
  kyv_base::Bytes out(text.size() / 2);
  KYV_TRY(decode_pairs(text, out));
  return out;
}

// The view points into the string held by the JSON value, so it must not outlive that value.
[[nodiscard]] Result<std::string_view> json_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(kyv_base::json::JsonError::invalid_type(value, "a string"));
  return std::string_view(value.get_ref<const std::string&>());
}

namespace {
[[nodiscard]] Result<kyv_base::Bytes> lift(std::expected<kyv_base::Bytes, std::string> r) {
  if (!r) return std::unexpected(kyv_base::json::JsonError(std::move(r.error())));
  return std::move(*r);
}
}  // namespace

Result<kyv_base::Bytes> B64::read(const Json& value) {
  KYV_TRY_LET(s, json_string(value));
  return lift(b64_decode(s));
}

Result<kyv_base::Bytes> HexVec::read(const Json& value) {
  KYV_TRY_LET(s, json_string(value));
  return lift(hex_vec_decode(s));
}

}  // namespace kyv_protocol::encoding
