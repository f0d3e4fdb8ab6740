#pragma once
// Constant-time P-384 scalar multiplication. Callers validate their inputs first:
// scalars with 0 < k < n, points decoded, on the curve and not at infinity.
#include <cstdint>

namespace kyv_crypto::kem_detail::p384::curve {

// k * G as 0x04 || x || y; k is 48 bytes big-endian.
void mul_base(const std::uint8_t k[48], std::uint8_t out[97]);
// The x-coordinate of k * P for P = 0x04 || x || y; false when the result is the point at infinity.
[[nodiscard]] bool mul(const std::uint8_t k[48], const std::uint8_t point[97], std::uint8_t x_out[48]);

}  // namespace kyv_crypto::kem_detail::p384::curve
