#pragma once
// ML-DSA pieces shared by the portable code and the AVX2 kernels behind the run-time switch.
#include <array>
#include <cstddef>
#include <cstdint>

namespace kyv_crypto::ml_dsa::detail {

inline constexpr std::int32_t kQ = 8380417;

constexpr std::uint64_t powmod(std::uint64_t b, std::uint64_t e) {
  std::uint64_t r = 1;
  b %= kQ;
  while (e) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

constexpr std::int32_t centered(std::uint64_t x) {
  std::int64_t v = std::int64_t(x % kQ);
  if (v > kQ / 2) v -= kQ;
  return std::int32_t(v);
}

// zetas[k] = 1753^bitrev8(k) * 2^32 mod q, centred.
constexpr std::array<std::int32_t, 256> make_zetas() {
  std::array<std::int32_t, 256> z{};
  for (unsigned k = 0; k < 256; ++k) {
    unsigned r = 0;
    for (int b = 0; b < 8; ++b) r |= ((k >> b) & 1u) << (7 - b);
    z[k] = centered((powmod(1753, r) << 32) % kQ);
  }
  return z;
}
inline constexpr auto kNttZetas = make_zetas();
// R^2 / 256 mod q: the last step of the inverse transform scales by 1/256 and restores R.
inline constexpr std::int32_t kInvNttF = centered(powmod(std::uint64_t(1) << 32, 2) * powmod(256, kQ - 2) % kQ);

// RejBoundedPoly's inner step: coefficients in [-eta, eta] from the nibbles of `len` bytes, appended
// to out[n..256); returns the new count. Every candidate is stored and the count moves on only for
// accepted ones, so no branch depends on a nibble; a rejected value left at out[n] is overwritten
// by the next accepted one.
template <int ETA>
int rej_eta(std::int32_t* out, int n, const std::uint8_t* buf, std::size_t len) {
  static_assert(ETA == 2 || ETA == 4);
  const auto put = [out, &n](std::int32_t b) {
    if constexpr (ETA == 2) {
      out[n] = 2 - (b - 5 * ((205 * b) >> 10));  // 2 - (b mod 5)
      n += int(std::uint32_t(b - 15) >> 31);     // b < 15
    } else {
      out[n] = 4 - b;
      n += int(std::uint32_t(b - 9) >> 31);  // b < 9
    }
  };
  std::size_t i = 0;
  for (; i < len && n < 255; ++i) {  // both nibbles fit
    put(buf[i] & 15);
    put(buf[i] >> 4);
  }
  for (; i < len && n < 256; ++i) {
    put(buf[i] & 15);
    if (n < 256) put(buf[i] >> 4);
  }
  return n;
}

// The same operations as the portable code, value for value, on polynomials of 256 coefficients.
// Only called where simd::avx2() holds.
namespace avx2 {

void ntt(std::int32_t a[256]);
void invntt_tomont(std::int32_t a[256]);
void pointwise(std::int32_t out[256], const std::int32_t a[256], const std::int32_t b[256]);
// out = sum_j a[j] * b[j] - sub_a * sub_b (the last term only when sub_a is given), reduced once.
void dot(std::int32_t out[256], const std::int32_t* a, const std::int32_t* b, int terms,
         const std::int32_t* sub_a, const std::int32_t* sub_b);
// The k x l matrix from rho, row-major, 256 coefficients per entry; with tr given, also
// tr = H(pk, 64) on the same Keccak lanes.
void expand_a(const std::uint8_t rho[32], int k, int l, std::int32_t* out, const std::uint8_t* pk = nullptr,
              std::size_t pk_len = 0, std::uint8_t tr[64] = nullptr);
// out[r] = RejBoundedPoly(seed || r) for r < count.
void expand_s(int eta, const std::uint8_t seed[64], int count, std::int32_t* const* out);
// out[j] = the mask polynomial of nonce kappa + j for j < count.
void expand_mask(const std::uint8_t rhopp[64], std::uint16_t kappa, int count, std::int32_t* out);

// The z polynomial (gamma1 minus each 20-bit value) from 640 bytes.
void unpack_z(const std::uint8_t in[640], std::int32_t out[256]);
// t1 * 2^d from the 320 bytes of one polynomial of the public key.
void unpack_t1_shifted(const std::uint8_t in[320], std::int32_t out[256]);

// The per-polynomial steps of signing and verifying (see ml_dsa.cpp).
void freeze_high_bits(std::int32_t w[256], std::uint8_t out[128]);
std::uint32_t add_exceeds(std::int32_t z[256], const std::int32_t y[256], std::int32_t bound);
std::uint32_t sub_low_exceeds(std::int32_t r[256], const std::int32_t w[256], const std::int32_t cs2[256],
                              std::int32_t bound);
std::uint32_t make_hints(std::int32_t h[256], const std::int32_t r[256], std::int32_t ct0[256], std::int32_t& ones);
void use_hints(const std::int32_t w[256], const std::int32_t h[256], std::uint8_t out[128]);

}  // namespace avx2
}  // namespace kyv_crypto::ml_dsa::detail
