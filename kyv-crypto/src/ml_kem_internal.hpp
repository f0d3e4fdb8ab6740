#pragma once
// ML-KEM arithmetic exposed for exhaustive checks.
#include <cstdint>

namespace kyv_crypto::ml_kem::detail {

uint32_t div_q(uint32_t n);                  // floor(n / 3329) for n < 2^24, constant time
uint16_t compress(unsigned d, uint16_t x);   // x in [0, q)
uint16_t decompress(unsigned d, uint16_t y); // y < 2^d

}  // namespace kyv_crypto::ml_kem::detail
