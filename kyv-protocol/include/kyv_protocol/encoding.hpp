#pragma once
// Byte strings inside wire records: standard Base64 for opaque values, fixed-length hex for
// ids and digests, bounded hex for public keys. Size limits are checked on the text before
// any decoding, so an oversized field costs neither time nor a buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include "kyv_base/bytes.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_base/try.hpp"

namespace kyv_protocol::encoding {

inline constexpr std::size_t kB64MaxChars = 2'097'152;  // decodes to at most 1,572,864 bytes
inline constexpr std::size_t kHexVecMaxChars = 8'192;   // at most 4,096 bytes

// Reader errors are short texts; the two size refusals are fixed:
inline constexpr std::string_view kB64TooLarge = "base64 value too large";
inline constexpr std::string_view kHexTooLarge = "hex value too large";

// Standard Base64 (RFC 4648 section 4) with padding. Cannot fail.
std::string b64_encode(kyv_base::ByteView bytes);
// Canonical form only: padding exactly as written, zero trailing bits, no white space.
[[nodiscard]] std::expected<kyv_base::Bytes, std::string> b64_decode(std::string_view text);

// Lower-case hex, high nibble first (the writer of both hex encodings).
std::string hex_encode(kyv_base::ByteView bytes);
// Exactly out.size() bytes from 2*out.size() hex digits of either case. Odd length is
// reported before wrong length, both before any character is looked at; a bad character
// is reported with its position. On failure `out` is left zeroed.
[[nodiscard]] std::expected<void, std::string> hex_decode_exact(std::string_view text, kyv_base::MutByteView out);
template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, std::string> hex_array_decode(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  KYV_TRY(hex_decode_exact(text, out));
  return out;
}
// Even number of digits of either case, at most kHexVecMaxChars; "" gives no bytes.
[[nodiscard]] std::expected<kyv_base::Bytes, std::string> hex_vec_decode(std::string_view text);

// Field codecs for the record layer, e.g. r.req_with("signature", encoding::B64::read) and
// w.field("key_id", encoding::Hex16::write(id)). Anything but a JSON string is refused.
using kyv_base::json::Json;
template <class T>
using Result = kyv_base::json::Result<T>;

[[nodiscard]] Result<std::string_view> json_string(const Json& value);

struct B64 {
  [[nodiscard]] static Result<kyv_base::Bytes> read(const Json& value);
  static std::string write(kyv_base::ByteView bytes) { return b64_encode(bytes); }
};

template <std::size_t N>
struct HexArray {
  static_assert(N == 16 || N == 32, "ids are 16 bytes, digests 32");
  [[nodiscard]] static Result<std::array<std::uint8_t, N>> read(const Json& value) {
    KYV_TRY_LET(s, json_string(value));
    auto r = hex_array_decode<N>(s);
    if (!r) return std::unexpected(kyv_base::json::JsonError(std::move(r.error())));
    return *r;
  }
  static std::string write(const std::array<std::uint8_t, N>& bytes) { return hex_encode(bytes); }
};
using Hex16 = HexArray<16>;
using Hex32 = HexArray<32>;

struct HexVec {
  [[nodiscard]] static Result<kyv_base::Bytes> read(const Json& value);
  static std::string write(kyv_base::ByteView bytes) { return hex_encode(bytes); }
};

}  // namespace kyv_protocol::encoding
