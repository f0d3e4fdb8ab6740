#pragma once
// ML-KEM arithmetic exposed for exhaustive checks, and the AVX2 kernels behind the run-time switch.
#include <array>
#include <cstddef>
#include <cstdint>
#include "keccak_x4.hpp"

namespace kyv_crypto::ml_kem::detail {

uint32_t div_q(uint32_t n);                  // floor(n / 3329) for n < 2^24, constant time
uint16_t compress(unsigned d, uint16_t x);   // x in [0, q)
uint16_t decompress(unsigned d, uint16_t y); // y < 2^d

// zetas[i] = 2^16 * 17^bitrev7(i) mod q, centred.
constexpr std::array<int16_t, 128> make_zetas() {
  std::array<int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    unsigned r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
    int64_t p = 1;
    for (unsigned e = 0; e < r; ++e) p = (p * 17) % 3329;
    int64_t v = (p * 65536) % 3329;
    if (v > 3329 / 2) v -= 3329;
    z[i] = static_cast<int16_t>(v);
  }
  return z;
}
inline constexpr std::array<int16_t, 128> kNttZetas = make_zetas();

// The same operations as the portable code, value for value, on polynomials of 256 coefficients.
// Only called where simd::avx2() holds.
namespace avx2 {

void ntt(int16_t r[256]);
void invntt_tomont(int16_t r[256]);
void basemul_acc(int16_t r[256], const int16_t a[256], const int16_t b[256]);
// out[i] = SampleNTT(rho || idx[i][0] || idx[i][1]) for i < count (at most 16), with up to two
// further jobs on the same lanes.
void sample_ntt(const uint8_t rho[32], const uint8_t (*idx)[2], int16_t* const* out, unsigned count,
                const keccak::Job* extra = nullptr, unsigned n_extra = 0);
// out[i] = SamplePolyCBD2(PRF(sigma, n0 + i)) for i < count.
void sample_cbd2(const uint8_t sigma[32], uint8_t n0, int16_t* const* out, unsigned count);

void to_bytes(const int16_t p[256], uint8_t out[384]);   // ByteEncode12 of the [0, q) representatives
void from_bytes(const uint8_t in[384], int16_t p[256]);  // ByteDecode12 without reduction
bool below_q(const uint8_t* in, unsigned polys);         // every 12-bit value of `polys` polynomials < q
void compress(unsigned d, const int16_t p[256], uint8_t* out);  // d in {4, 5, 10, 11}
void decompress(unsigned d, const uint8_t* in, int16_t p[256]);
void from_msg(const uint8_t m[32], int16_t p[256]);
void to_msg(const int16_t p[256], uint8_t m[32]);

// The transposed matrix of ek (entries at[i] = SampleNTT(rho || idx[i])) and H(ek) on shared
// Keccak lanes, and J(z || c) as well when z is given.
void matrix_and_hashes(const uint8_t* ek, std::size_t ek_len, unsigned k, const uint8_t (*idx)[2],
                       int16_t* const* at, uint8_t h[32], const uint8_t* z, const uint8_t* ct, std::size_t ct_len,
                       uint8_t* k_bar);

}  // namespace avx2
}  // namespace kyv_crypto::ml_kem::detail
