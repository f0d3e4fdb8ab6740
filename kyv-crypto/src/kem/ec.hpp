#pragma once
// The classical halves of the KEMs: X25519 (libsodium) and P-384 (own arithmetic; OpenSSL validates received points).
#include <cstdint>
#include "kyv_base/bytes.hpp"

namespace kyv_crypto::kem_detail {

namespace x25519 {
constexpr std::size_t kLen = 32;
void base(std::uint8_t out[32], const std::uint8_t sk[32]);
// False when the result is all zeros (a low-order or otherwise degenerate point).
[[nodiscard]] bool dh(std::uint8_t out[32], const std::uint8_t sk[32], const std::uint8_t pk[32]);
}  // namespace x25519

namespace p384 {
constexpr std::size_t kScalarLen = 48;
constexpr std::size_t kPointLen = 97;  // 0x04 || x || y
constexpr std::size_t kSharedLen = 48;
// 0 < s < n for a 48-byte big-endian s; the time does not depend on s.
[[nodiscard]] bool scalar_in_range(kyv_base::ByteView s);
// s * G in uncompressed form; false when s is out of range.
[[nodiscard]] bool public_from_scalar(kyv_base::ByteView s, std::uint8_t out[97]);
// Full validation: 97 bytes, prefix 0x04, both coordinates below p, on the curve.
[[nodiscard]] bool valid_point(kyv_base::ByteView p);
// The x-coordinate of s * P; false when P fails validation or s is out of range.
[[nodiscard]] bool dh(kyv_base::ByteView s, kyv_base::ByteView p, std::uint8_t out[48]);
}  // namespace p384

}  // namespace kyv_crypto::kem_detail
