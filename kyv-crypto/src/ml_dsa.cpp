/*
 * Derives ML-DSA key pairs from a seed, signs and verifies, with one set of templates serving
 * parameter sets 65 and 87. Key generation and decoding expand the public matrix and store the key
 * vectors in the NTT domain, so that signing and verifying multiply coefficient by coefficient.
 * Signing retries with fresh masks until its bound checks and the hint count pass; verifying
 * rebuilds the high bits from the signature and compares the recomputed challenge. Polynomial
 * helpers hand over to AVX2 kernels when these are available. The classes at the end check
 * lengths, form mu and pick the parameter set.
 */
#include "kyv_crypto/ml_dsa.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include "kyv_base/ct.hpp"
#include "kyv_crypto/keccak.hpp"
#include "ml_dsa_internal.hpp"
#include "simd.hpp"

// Arithmetic follows the usual Montgomery layout: R = 2^32, NTT outputs in the normal domain,
// pointwise products carry R^-1 and the inverse transform multiplies it back. All reductions on
// secret values are multiply-and-shift; nothing here branches on or indexes by secret data except
// the rejection samplers and the final accept/reject decision of a signing attempt, which the
// algorithm itself makes.

namespace kyv_crypto::ml_dsa::detail {
namespace {

constexpr std::int32_t Q = kQ;
constexpr int N = 256;
constexpr int D = 13;
constexpr std::int32_t GAMMA1 = 1 << 19;      // both parameter sets
constexpr std::int32_t GAMMA2 = (Q - 1) / 32;  // both parameter sets
constexpr std::size_t kZPolyBytes = 640;       // 20 bits per coefficient
constexpr std::size_t kT1PolyBytes = 320;      // 10 bits per coefficient
constexpr std::size_t kW1PolyBytes = 128;      // 4 bits per coefficient
// Attempts before signing gives up (FIPS 204 asks for at least 814 if a bound is set).
constexpr int kMaxAttempts = 1000;

constexpr std::uint32_t inverse_mod_2_32(std::uint32_t a) {
  std::uint32_t x = a;  // correct to 3 bits for odd a; each step doubles that
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::uint32_t QINV = inverse_mod_2_32(Q);
static_assert(std::uint32_t(Q) * QINV == 1u);

constexpr const auto& kZetas = kNttZetas;
static_assert(powmod(1753, 512) == 1 && powmod(1753, 256) == Q - 1);  // primitive 512th root

// Returns a * 2^-32 mod q. t is chosen so that t * Q has the same low 32 bits as a, which makes
// the difference divisible by 2^32 and the shift exact. For |a| < 2^31 * q the result is below q
// in absolute value; for a = 2^32 the low half is zero, so t is 0 and the result is 1.
inline std::int32_t mont(std::int64_t a) {
  std::int32_t t = std::int32_t(std::uint32_t(std::uint64_t(a)) * QINV);
  return std::int32_t((a - std::int64_t(t) * Q) >> 32);
}
// Representative of a in about (-6.3e6, 6.3e6) for |a| < 2^31 - 2^22.
inline std::int32_t reduce32(std::int32_t a) {
  // Adding 2^22 rounds a / 2^23 to the nearest integer, and q is close enough to 2^23 for that to
  // serve as the quotient. a = q gives t = 1 and result 0; 4194303 gives t = 0 and stays, while
  // 4194304 becomes -4186113.
  std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * Q;
}
inline std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & Q); }
// reduce32 stays inside (-q, q), so one conditional addition is enough to reach the unique value
// in [0, q) that decompose and power2round expect.
inline std::int32_t freeze(std::int32_t a) { return caddq(reduce32(a)); }

// At 1024 bytes, a multiple of the alignment, arrays of Poly have no gaps. The AVX2 calls depend
// on this: they receive the first polynomial's pointer and step 256 coefficients to reach the
// next.
struct alignas(32) Poly {
  std::int32_t c[N];
};

void ntt(Poly& p) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::ntt(p.c);
#endif
  std::int32_t* a = p.c;
  unsigned k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const std::int64_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        // t stays below q in absolute value, so each of the eight layers adds less than q to a
        // coefficient's size. Inputs below q end below 9q, about 7.5e7, which fits 32 bits without
        // a reduction between layers.
        std::int32_t t = mont(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Inverse transform times R; inputs must be below q in absolute value.
void invntt_tomont(Poly& p) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::invntt_tomont(p.c);
#endif
  std::int32_t* a = p.c;
  unsigned k = N;
  for (int len = 1; len < N; len <<= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const std::int64_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        std::int32_t t = a[j];
        // Sums can double in each layer: starting below q they stay under 256q = 2145386752, just
        // below 2^31. Larger inputs could overflow here.
        a[j] = t + a[j + len];
        a[j + len] = mont(zeta * (t - a[j + len]));
      }
    }
  }
  // Eight layers leave a factor of 256; this multiplication removes it, brings in the R that
  // cancels a product's R^-1 and takes every coefficient back below q.
  for (int j = 0; j < N; ++j) a[j] = mont(std::int64_t(kInvNttF) * a[j]);
}

void reduce(Poly& p) {
  for (auto& x : p.c) x = reduce32(x);
}
void freeze(Poly& p) {
  for (auto& x : p.c) x = freeze(x);
}

void pointwise(Poly& out, const Poly& a, const Poly& b) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::pointwise(out.c, a.c, b.c);
#endif
  for (int i = 0; i < N; ++i) out.c[i] = mont(std::int64_t(a.c[i]) * b.c[i]);
}

// out = sum_j row[j] * v[j] (pointwise, one reduction per coefficient).
template <int L>
void row_times_vec(Poly& out, const Poly* row, const Poly* v) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::dot(out.c, row[0].c, v[0].c, L, nullptr, nullptr);
#endif
  // Products are summed at 64 bits and reduced once. With matrix entries below q and transformed
  // vectors below 9q, seven terms stay under 63q^2, well inside mont's range, and the output is
  // below q as invntt_tomont requires.
  std::int64_t acc[N];
  for (int i = 0; i < N; ++i) acc[i] = std::int64_t(row[0].c[i]) * v[0].c[i];
  for (int j = 1; j < L; ++j)
    for (int i = 0; i < N; ++i) acc[i] += std::int64_t(row[j].c[i]) * v[j].c[i];
  for (int i = 0; i < N; ++i) out.c[i] = mont(acc[i]);
}

// out = sum_j a[j] * z[j] - c * t1 (pointwise, one reduction per coefficient).
template <int L>
void az_minus_ct1(Poly& out, const Poly* a, const Poly* z, const Poly& c, const Poly& t1) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::dot(out.c, a[0].c, z[0].c, L, c.c, t1.c);
#endif
  std::int64_t acc[N];
  for (int n = 0; n < N; ++n) acc[n] = -std::int64_t(c.c[n]) * t1.c[n];
  for (int j = 0; j < L; ++j)
    for (int n = 0; n < N; ++n) acc[n] += std::int64_t(a[j].c[n]) * z[j].c[n];
  for (int n = 0; n < N; ++n) out.c[n] = mont(acc[n]);
}

// 1 when some |a_i| >= bound, for coefficients reduced by reduce32 and bound <= (q-1)/8.
std::uint32_t exceeds(const Poly& p, std::int32_t bound) {
  std::uint32_t bad = 0;
  for (int i = 0; i < N; ++i) {
    std::int32_t a = p.c[i];
    std::int32_t m = a >> 31;
    std::int32_t abs = (a ^ m) - m;
    // The difference is negative exactly when abs >= bound, and its top bit is collected without a
    // branch or early exit. For bound 100, abs 99 leaves 0 and abs 100 leaves -1, whose top bit is
    // 1.
    bad |= std::uint32_t(bound - 1 - abs) >> 31;
  }
  return bad;
}

// Decompose for gamma2 = (q-1)/32, a in [0, q): a = a1 * 2 gamma2 + a0 with the corner case
// a - a0 = q - 1 folded to a1 = 0, a0 - 1.
inline std::int32_t decompose(std::int32_t& a0, std::int32_t a) {
  // Divides by 2 * GAMMA2 = 4092 * 128 without a division: first a rounded-up quotient by 128,
  // then 1025 / 2^22 in place of 1 / 4092. For a = 1000000 this gives 7813, then 2, and a0 =
  // 1000000 - 2 * 523776 = -47552.
  std::int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  // For the topmost inputs the quotient is 16, and the mask folds it to 0. With a = q - 1, a0 is
  // first q - 1 and the last step subtracts q to leave -1.
  a1 &= 15;
  a0 = a - a1 * 2 * GAMMA2;
  a0 -= (((Q - 1) / 2 - a0) >> 31) & Q;
  return a1;
}
inline std::int32_t high_bits(std::int32_t a) {
  std::int32_t a0;
  return decompose(a0, a);
}
// a in [0, q): a = a1 * 2^d + a0, a0 in (-2^(d-1), 2^(d-1)].
inline std::int32_t power2round(std::int32_t& a0, std::int32_t a) {
  // Adding 2^12 - 1 before the shift makes a tie round down: 4096 gives a1 = 0 and a0 = 4096,
  // while 4097 gives a1 = 1 and a0 = -4095. The largest input, q - 1, gives 1023, so a1 fits the
  // 10 bits of pack_t1.
  std::int32_t a1 = (a + (1 << (D - 1)) - 1) >> D;
  a0 = a - (a1 << D);
  return a1;
}
inline std::int32_t use_hint(std::int32_t a, std::int32_t hint) {
  std::int32_t a0;
  std::int32_t a1 = decompose(a0, a);
  std::int32_t positive = (-a0 >> 31) & 1;  // a0 > 0
  // A hint of 1 moves to the neighbouring high part, up when a0 is positive and down otherwise,
  // wrapping mod 16: 15 goes up to 0, and 0 goes down to 15. A hint of 0 leaves a1 as it is.
  return (a1 + hint * (2 * positive - 1)) & 15;
}

// --- sampling ---

void rej_ntt_poly(Poly& out, const std::uint8_t seed[34]) {
  keccak::Shake128 xof;
  xof.absorb({seed, 34});
  std::uint8_t buf[168];
  int n = 0;
  while (n < N) {
    xof.squeeze(buf);
    for (int i = 0; i + 3 <= 168 && n < N; i += 3) {
      std::int32_t t = std::int32_t(buf[i]) | (std::int32_t(buf[i + 1]) << 8) | (std::int32_t(buf[i + 2] & 0x7f) << 16);
      // Of the 23-bit candidates, the 8191 from q upward are dropped rather than reduced, which
      // would favour small values. A block holds 56 whole candidates, so none straddles two
      // squeezes.
      if (t < Q) out.c[n++] = t;
    }
  }
}

template <int ETA>
void rej_bounded_poly(Poly& out, const std::uint8_t seed[66]) {
  keccak::Shake256 xof;
  xof.absorb({seed, 66});
  std::uint8_t buf[136];
  int n = 0;
  while (n < N) {
    xof.squeeze(buf);
    n = rej_eta<ETA>(out.c, n, buf, sizeof buf);
  }
  kyv_base::cleanse(buf, sizeof buf);
}

void unpack_z(Poly& out, const std::uint8_t* in) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::unpack_z(in, out.c);
#endif
  for (int i = 0; i < N / 2; ++i) {
    const std::uint8_t* b = in + 5 * i;
    // Five bytes hold two 20-bit values, and the middle byte gives its low half to the first and
    // its high half to the second. Storing GAMMA1 - v maps 0 to 524288 and 1048575 to -524287, so
    // every bit pattern is a valid coefficient.
    std::int32_t v0 = std::int32_t(b[0]) | (std::int32_t(b[1]) << 8) | (std::int32_t(b[2] & 0x0f) << 16);
    std::int32_t v1 = std::int32_t(b[2] >> 4) | (std::int32_t(b[3]) << 4) | (std::int32_t(b[4]) << 12);
    out.c[2 * i] = GAMMA1 - v0;
    out.c[2 * i + 1] = GAMMA1 - v1;
  }
}

void pack_z(std::uint8_t* out, const Poly& z) {
  for (int i = 0; i < N / 2; ++i) {
    // The difference must fit 20 bits, which holds in signing because z is packed after its bound
    // check has passed. z = -1 is stored as 524289.
    std::uint32_t v0 = std::uint32_t(GAMMA1 - z.c[2 * i]);
    std::uint32_t v1 = std::uint32_t(GAMMA1 - z.c[2 * i + 1]);
    std::uint8_t* b = out + 5 * i;
    b[0] = std::uint8_t(v0);
    b[1] = std::uint8_t(v0 >> 8);
    b[2] = std::uint8_t((v0 >> 16) | (v1 << 4));
    b[3] = std::uint8_t(v1 >> 4);
    b[4] = std::uint8_t(v1 >> 12);
  }
}

void expand_mask(Poly& out, const std::uint8_t rhopp[64], std::uint16_t nonce) {
  keccak::Shake256 xof;
  xof.absorb({rhopp, 64});
  const std::uint8_t nb[2] = {std::uint8_t(nonce), std::uint8_t(nonce >> 8)};
  xof.absorb(nb);
  std::uint8_t buf[kZPolyBytes];
  xof.squeeze(buf);
  unpack_z(out, buf);
  kyv_base::cleanse(buf, sizeof buf);
}

// y[j] = ExpandMask(rhopp, kappa + j) for j < count.
void expand_masks(Poly* y, const std::uint8_t rhopp[64], std::uint16_t kappa, int count) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::expand_mask(rhopp, kappa, count, y[0].c);
#endif
  for (int j = 0; j < count; ++j) expand_mask(y[j], rhopp, std::uint16_t(kappa + j));
}

void pack_t1(std::uint8_t* out, const Poly& t1) {
  for (int i = 0; i < N / 4; ++i) {
    const std::int32_t* t = t1.c + 4 * i;
    std::uint8_t* b = out + 5 * i;
    b[0] = std::uint8_t(t[0]);
    b[1] = std::uint8_t((t[0] >> 8) | (t[1] << 2));
    b[2] = std::uint8_t((t[1] >> 6) | (t[2] << 4));
    b[3] = std::uint8_t((t[2] >> 4) | (t[3] << 6));
    b[4] = std::uint8_t(t[3] >> 2);
  }
}

// t1 * 2^d from its 320 bytes.
void unpack_t1_shifted(Poly& out, const std::uint8_t* in) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::unpack_t1_shifted(in, out.c);
#endif
  for (int i = 0; i < N / 4; ++i) {
    const std::uint8_t* b = in + 5 * i;
    std::int32_t* t = out.c + 4 * i;
    t[0] = (std::int32_t(b[0]) | (std::int32_t(b[1]) << 8)) & 0x3ff;
    t[1] = ((std::int32_t(b[1]) >> 2) | (std::int32_t(b[2]) << 6)) & 0x3ff;
    t[2] = ((std::int32_t(b[2]) >> 4) | (std::int32_t(b[3]) << 4)) & 0x3ff;
    t[3] = ((std::int32_t(b[3]) >> 6) | (std::int32_t(b[4]) << 2)) & 0x3ff;
  }
  // The largest value becomes 1023 * 8192 = 8380416 = q - 1, so the result is already in range for
  // ntt.
  for (auto& x : out.c) x <<= D;
}

void pack_w1(std::uint8_t* out, const Poly& w1) {
  for (int i = 0; i < N / 2; ++i) out[i] = std::uint8_t(w1.c[2 * i] | (w1.c[2 * i + 1] << 4));
}

// --- the per-polynomial steps of signing and verifying ---

// w = freeze(w); out = w1Encode(HighBits(w)).
void freeze_high_bits(Poly& w, std::uint8_t* out) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::freeze_high_bits(w.c, out);
#endif
  // The frozen w is needed again: signing passes it to sub_low_exceeds once the challenge is
  // known.
  freeze(w);
  Poly w1;
  for (int n = 0; n < N; ++n) w1.c[n] = high_bits(w.c[n]);
  pack_w1(out, w1);
}

// z = reduce32(z + y); 1 when some |z_i| >= bound.
std::uint32_t add_exceeds(Poly& z, const Poly& y, std::int32_t bound) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::add_exceeds(z.c, y.c, bound);
#endif
  // z arrives as c * s1 in some representative between -q and q. Since the true sum is small,
  // reduce32 lands on it whichever one came in: q + 5 becomes 5, so the bound check sees the real
  // size.
  for (int n = 0; n < N; ++n) z.c[n] = reduce32(z.c[n] + y.c[n]);
  return exceeds(z, bound);
}

// r = freeze(w - cs2); 1 when some |LowBits(r)_i| >= bound.
std::uint32_t sub_low_exceeds(Poly& r, const Poly& w, const Poly& cs2, std::int32_t bound) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::sub_low_exceeds(r.c, w.c, cs2.c, bound);
#endif
  Poly low;
  for (int n = 0; n < N; ++n) {
    r.c[n] = freeze(w.c[n] - cs2.c[n]);
    std::int32_t r0;
    decompose(r0, r.c[n]);
    low.c[n] = r0;
  }
  return exceeds(low, bound);
}

// ct0 reduced; h = whether adding ct0 to r moves the high bits, counted into `ones`; 1 when some
// |ct0_i| >= gamma2.
std::uint32_t make_hints(Poly& h, const Poly& r, Poly& ct0, std::int32_t& ones) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::make_hints(h.c, r.c, ct0.c, ones);
#endif
  reduce(ct0);
  const std::uint32_t bad = exceeds(ct0, GAMMA2);
  for (int n = 0; n < N; ++n) {
    std::int32_t a = high_bits(freeze(r.c[n] + ct0.c[n]));
    std::int32_t b = high_bits(r.c[n]);
    std::uint32_t x = std::uint32_t(a ^ b);
    // x | -x has its top bit set for every nonzero x, which turns a difference in the high parts
    // into 1 without a branch: 0 gives 0, and 1 gives 0xffffffff >> 31 = 1.
    std::int32_t hint = std::int32_t((x | (0u - x)) >> 31);
    h.c[n] = hint;
    ones += hint;
  }
  return bad;
}

// out = w1Encode(UseHint(h, freeze(w))); w is left as scratch.
void use_hints(Poly& w, const Poly& h, std::uint8_t* out) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::use_hints(w.c, h.c, out);
#endif
  for (int n = 0; n < N; ++n) w.c[n] = use_hint(freeze(w.c[n]), h.c[n]);
  pack_w1(out, w);
}

void sample_in_ball(Poly& c, const std::uint8_t* seed, std::size_t seed_len, int tau) {
  keccak::Shake256 xof;
  xof.absorb({seed, seed_len});
  std::uint8_t buf[136];
  xof.squeeze(buf);
  // The first eight bytes supply 64 sign bits, enough for the 49 or 60 nonzero coefficients;
  // positions are read from byte 8 on.
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t(buf[i]) << (8 * i);
  unsigned pos = 8;
  std::memset(c.c, 0, sizeof c.c);
  for (int i = N - tau; i < N; ++i) {
    unsigned j;
    do {
      if (pos == sizeof buf) {
        xof.squeeze(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > unsigned(i));
    // The old value at j moves to i before j receives its sign, so exactly tau coefficients end up
    // nonzero. If j equals i, the sign is simply written there. With tau = 49, i runs from 207 to
    // 255.
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * std::int32_t(signs & 1);
    signs >>= 1;
  }
}

template <int K_, int L_, int ETA_, int TAU_, int OMEGA_, int CTILDE_>
struct Params {
  static constexpr int K = K_, L = L_, ETA = ETA_, TAU = TAU_, OMEGA = OMEGA_;
  static constexpr std::size_t CTILDE = CTILDE_;
  // Bounds each coefficient of c * s1 and c * s2: tau terms of size at most ETA, so 49 * 4 = 196
  // and 60 * 2 = 120. Signing tightens two of its limits by this amount.
  static constexpr std::int32_t BETA = TAU * ETA;
  static constexpr std::size_t PK_BYTES = 32 + kT1PolyBytes * K;
  // The layout is challenge, packed z, OMEGA hint positions and K running counts: 48 + 3200 + 55 +
  // 6 = 3309 bytes for P65 and 64 + 4480 + 75 + 8 = 4627 for P87.
  static constexpr std::size_t SIG_BYTES = CTILDE + kZPolyBytes * L + OMEGA + K;
};
using P65 = Params<6, 5, 4, 49, 55, 48>;
using P87 = Params<8, 7, 2, 60, 75, 64>;
static_assert(P65::PK_BYTES == public_key_len(ParamSet::MlDsa65) && P65::SIG_BYTES == signature_len(ParamSet::MlDsa65));
static_assert(P87::PK_BYTES == public_key_len(ParamSet::MlDsa87) && P87::SIG_BYTES == signature_len(ParamSet::MlDsa87));

template <class P>
void expand_a(Poly (&a)[P::K][P::L], const std::uint8_t rho[32]) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::expand_a(rho, P::K, P::L, a[0][0].c);
#endif
  std::uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  for (int r = 0; r < P::K; ++r)
    for (int s = 0; s < P::L; ++s) {
      seed[32] = std::uint8_t(s);
      seed[33] = std::uint8_t(r);
      rej_ntt_poly(a[r][s], seed);
    }
}

template <class P>
struct SecretKey {
  // The secret parts, wiped on release; the public parts after them (the matrix alone is most of
  // the key) are not.
  std::uint8_t key[32];
  Poly s1[P::L];  // NTT domain, reduced
  Poly s2[P::K];
  Poly t0[P::K];
  std::uint8_t rho[32];
  std::uint8_t tr[64];
  std::uint8_t pk[P::PK_BYTES];
  Poly a[P::K][P::L];  // NTT domain
  // Wipes every byte before rho, so a new secret field has to be declared above rho to be covered.
  ~SecretKey() { kyv_base::cleanse(this, offsetof(SecretKey, rho)); }
};

template <class P>
struct PublicKeyData {
  std::uint8_t pk[P::PK_BYTES];
  std::uint8_t tr[64];
  Poly a[P::K][P::L];  // NTT domain
  Poly t1[P::K];       // NTT(t1 * 2^d), reduced
};

template <class P>
void keygen(SecretKey<P>& sk, const std::uint8_t xi[32]) {
  struct Work {
    std::uint8_t seeds[128];
    std::uint8_t bseed[66];
    Poly s1[P::L], s1hat[P::L], s2[P::K], t[P::K];
    ~Work() { kyv_base::cleanse(this, sizeof *this); }
  };
  auto w = std::make_unique_for_overwrite<Work>();
  keccak::Shake256 h;
  h.absorb({xi, 32});
  // Hashing K and L along with the seed makes the same xi yield unrelated keys for the two
  // parameter sets.
  const std::uint8_t kl[2] = {std::uint8_t(P::K), std::uint8_t(P::L)};
  h.absorb(kl);
  h.squeeze(w->seeds);
  // The 128 bytes split into rho (0 to 31), the seed for s1 and s2 (32 to 95) and the signing key
  // (96 to 127).
  std::memcpy(sk.rho, w->seeds, 32);
  std::memcpy(sk.key, w->seeds + 96, 32);
  expand_a<P>(sk.a, sk.rho);

  std::memcpy(w->bseed, w->seeds + 32, 64);
#if KYV_SIMD_X86
  if (simd::avx2()) {
    std::int32_t* out[P::L + P::K];
    for (int r = 0; r < P::L + P::K; ++r) out[r] = r < P::L ? w->s1[r].c : w->s2[r - P::L].c;
    avx2::expand_s(P::ETA, w->bseed, P::L + P::K, out);
  } else
#endif
    for (int r = 0; r < P::L + P::K; ++r) {
      w->bseed[64] = std::uint8_t(r);
      w->bseed[65] = std::uint8_t(r >> 8);
      rej_bounded_poly<P::ETA>(r < P::L ? w->s1[r] : w->s2[r - P::L], w->bseed);
    }
  for (int j = 0; j < P::L; ++j) {
    w->s1hat[j] = w->s1[j];
    ntt(w->s1hat[j]);
  }
  std::memcpy(sk.pk, sk.rho, 32);
  for (int i = 0; i < P::K; ++i) {
    Poly& t = w->t[i];
    row_times_vec<P::L>(t, sk.a[i], w->s1hat);
    invntt_tomont(t);
    Poly t1;
    for (int n = 0; n < N; ++n) {
      std::int32_t t0;
      // t = A * s1 + s2 is frozen and split here: the high part goes to the public key, and t is
      // overwritten with the low part that later becomes sk.t0.
      t1.c[n] = power2round(t0, freeze(t.c[n] + w->s2[i].c[n]));
      t.c[n] = t0;
    }
    pack_t1(sk.pk + 32 + kT1PolyBytes * i, t1);
  }
  // tr hashes the complete encoding, so this has to follow the loop that packs t1.
  keccak::shake256(sk.pk, sk.tr);
  for (int j = 0; j < P::L; ++j) {
    sk.s1[j] = w->s1hat[j];
    reduce(sk.s1[j]);
  }
  for (int i = 0; i < P::K; ++i) {
    sk.s2[i] = w->s2[i];
    ntt(sk.s2[i]);
    reduce(sk.s2[i]);
    sk.t0[i] = w->t[i];
    ntt(sk.t0[i]);
    reduce(sk.t0[i]);
  }
  // From here on the key is secret; the memcheck test proves signing never branches on it.
  KYV_CT_SECRET(sk.key, sizeof sk.key);
  KYV_CT_SECRET(sk.s1, sizeof sk.s1);
  KYV_CT_SECRET(sk.s2, sizeof sk.s2);
  KYV_CT_SECRET(sk.t0, sizeof sk.t0);
}

template <class P>
std::optional<kyv_base::Bytes> sign_mu(const SecretKey<P>& sk, const std::uint8_t mu[64], const std::uint8_t rnd[32]) {
  struct Work {
    std::uint8_t rhopp[64];
    std::uint8_t w1enc[kW1PolyBytes * P::K];
    std::uint8_t ctilde[P::CTILDE];
    Poly y[P::L], yhat[P::L], z[P::L];
    Poly w[P::K], r[P::K], h[P::K], tmp, c;
    ~Work() { kyv_base::cleanse(this, sizeof *this); }
  };
  auto wk = std::make_unique_for_overwrite<Work>();
  Work& w = *wk;
  {
    // The mask seed depends on the secret key, rnd and mu, so another message gives other masks
    // even when rnd repeats. Reusing a mask with a different challenge would reveal s1.
    keccak::Shake256 hh;
    hh.absorb({sk.key, 32});
    hh.absorb({rnd, 32});
    hh.absorb({mu, 64});
    hh.squeeze(w.rhopp);
  }
  // Whether an attempt is rejected is public (it only shows how many attempts it took).
  std::uint32_t bad = 0;
  const auto rejected = [&bad] {
    KYV_CT_DECLASSIFY(&bad, sizeof bad);
    return bad != 0;
  };
  // Each attempt uses L nonces and then moves on by L, so no nonce repeats. The highest is 999 * 7
  // + 6 = 6999, which fits the 16-bit cast.
  std::uint32_t kappa = 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt, kappa += P::L) {
    expand_masks(w.y, w.rhopp, std::uint16_t(kappa), P::L);
    for (int j = 0; j < P::L; ++j) {
      w.yhat[j] = w.y[j];
      ntt(w.yhat[j]);
    }
    for (int i = 0; i < P::K; ++i) {
      row_times_vec<P::L>(w.w[i], sk.a[i], w.yhat);
      invntt_tomont(w.w[i]);
      freeze_high_bits(w.w[i], w.w1enc + kW1PolyBytes * i);
    }
    {
      keccak::Shake256 hh;
      hh.absorb({mu, 64});
      hh.absorb(w.w1enc);
      hh.squeeze(w.ctilde);
    }
    KYV_CT_DECLASSIFY(w.ctilde, sizeof w.ctilde);  // the challenge is published in the signature
    sample_in_ball(w.c, w.ctilde, P::CTILDE, P::TAU);
    ntt(w.c);

    bad = 0;
    for (int j = 0; j < P::L; ++j) {
      pointwise(w.z[j], w.c, sk.s1[j]);
      invntt_tomont(w.z[j]);
      // The bound is BETA short of the mask range so that an accepted z says nothing about s1:
      // whatever c * s1 is, some y could have led to the same z. A larger z would leak the secret,
      // so the whole vector must pass before it is packed.
      bad |= add_exceeds(w.z[j], w.y[j], GAMMA1 - P::BETA);
    }
    if (rejected()) continue;

    // r = w - cs2 (in [0, q)); its low bits must stay clear of the rounding boundary.
    for (int i = 0; i < P::K; ++i) {
      pointwise(w.tmp, w.c, sk.s2[i]);
      invntt_tomont(w.tmp);
      bad |= sub_low_exceeds(w.r[i], w.w[i], w.tmp, GAMMA2 - P::BETA);
    }
    if (rejected()) continue;

    // h = MakeHint(-ct0, w - cs2 + ct0): whether adding ct0 moves the high bits.
    std::int32_t ones = 0;
    for (int i = 0; i < P::K; ++i) {
      pointwise(w.tmp, w.c, sk.t0[i]);
      invntt_tomont(w.tmp);
      bad |= make_hints(w.h[i], w.r[i], w.tmp, ones);
    }
    // Negative, and so 1 after the shift, when more than OMEGA hints were set; the signature has
    // room for just OMEGA positions.
    bad |= std::uint32_t(P::OMEGA - ones) >> 31;
    if (rejected()) continue;
    KYV_CT_DECLASSIFY(w.h, sizeof w.h);  // accepted: the hints are published in the signature

    kyv_base::Bytes sig(P::SIG_BYTES);
    std::uint8_t* out = sig.data();
    std::memcpy(out, w.ctilde, P::CTILDE);
    out += P::CTILDE;
    for (int j = 0; j < P::L; ++j, out += kZPolyBytes) pack_z(out, w.z[j]);
    // HintBitPack; one spare slot so the unconditional store stays in bounds.
    std::uint8_t idx_buf[P::OMEGA + 1] = {};
    int idx = 0;
    for (int i = 0; i < P::K; ++i) {
      for (int n = 0; n < N; ++n) {
        // Every position is stored, but idx moves on just for a hint, so the next store overwrites
        // a non-hint. The count is at most OMEGA here, so idx cannot pass the spare slot.
        idx_buf[idx] = std::uint8_t(n);
        idx += w.h[i].c[n];
      }
      // Stores the running total, not this polynomial's own count: three hints in the first and
      // two in the second are written as 3 and 5.
      out[P::OMEGA + i] = std::uint8_t(idx);
    }
    std::memcpy(out, idx_buf, P::OMEGA);
    // The slot at idx can still hold the last non-hint position, and unpack_hints refuses nonzero
    // bytes there, so the unused tail is cleared.
    std::memset(out + idx, 0, P::OMEGA - idx);
    return sig;
  }
  return std::nullopt;
}

template <class P>
bool decode_public(PublicKeyData<P>& pk, kyv_base::ByteView bytes) {
  if (bytes.size() != P::PK_BYTES) return false;
  std::memcpy(pk.pk, bytes.data(), P::PK_BYTES);
  bool have_tr = false;
#if KYV_SIMD_X86
  if (simd::avx2()) {
    avx2::expand_a(pk.pk, P::K, P::L, pk.a[0][0].c, pk.pk, P::PK_BYTES, pk.tr);
    have_tr = true;
  }
#endif
  if (!have_tr) expand_a<P>(pk.a, pk.pk);
  // Every 10-bit pattern is a coefficient of t1, so encoding the decoded key again always gives
  // back the input; only the length can be wrong.
  for (int i = 0; i < P::K; ++i) {
    unpack_t1_shifted(pk.t1[i], pk.pk + 32 + kT1PolyBytes * i);
    ntt(pk.t1[i]);
    reduce(pk.t1[i]);
  }
  if (!have_tr) keccak::shake256({pk.pk, P::PK_BYTES}, pk.tr);
  return true;
}

// HintBitUnpack with every malformation refused.
template <class P>
bool unpack_hints(Poly (&h)[P::K], const std::uint8_t* y) {
  std::memset(h, 0, sizeof h);
  unsigned index = 0;
  for (int i = 0; i < P::K; ++i) {
    unsigned end = y[P::OMEGA + i];
    // The ends are running totals, so they may not go down, and the upper limit also keeps
    // y[index] inside the OMEGA position bytes.
    if (end < index || end > unsigned(P::OMEGA)) return false;
    unsigned first = index;
    while (index < end) {
      // Positions within one polynomial must rise strictly. Together with the zero check on the
      // unused tail, this leaves one accepted encoding per hint set, so reordering the hints
      // cannot produce a second valid signature.
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i].c[y[index]] = 1;
      ++index;
    }
  }
  for (unsigned i = index; i < unsigned(P::OMEGA); ++i)
    if (y[i] != 0) return false;
  return true;
}

template <class P>
bool verify_mu(const PublicKeyData<P>& pk, const std::uint8_t mu[64], kyv_base::ByteView sig) {
  if (sig.size() != P::SIG_BYTES) return false;
  struct Work {
    Poly z[P::L], h[P::K], c, w;
    std::uint8_t w1enc[kW1PolyBytes * P::K];
  };
  auto wk = std::make_unique_for_overwrite<Work>();
  Work& w = *wk;
  const std::uint8_t* ctilde = sig.data();
  const std::uint8_t* zbytes = ctilde + P::CTILDE;
  const std::uint8_t* hbytes = zbytes + kZPolyBytes * P::L;
  if (!unpack_hints<P>(w.h, hbytes)) return false;
  std::uint32_t bad = 0;
  for (int j = 0; j < P::L; ++j) {
    unpack_z(w.z[j], zbytes + kZPolyBytes * j);
    // Measured before ntt, which overwrites z with values whose size says nothing about the bound.
    bad |= exceeds(w.z[j], GAMMA1 - P::BETA);
    ntt(w.z[j]);
  }
  if (bad) return false;
  sample_in_ball(w.c, ctilde, P::CTILDE, P::TAU);
  ntt(w.c);
  for (int i = 0; i < P::K; ++i) {
    // With t1 already multiplied by 2^d, this equals A * y - c * s2 + c * t0 for a genuine
    // signature, the very value signing made its hints for.
    az_minus_ct1<P::L>(w.w, pk.a[i], w.z, w.c, pk.t1[i]);
    reduce(w.w);
    invntt_tomont(w.w);
    use_hints(w.w, w.h[i], w.w1enc + kW1PolyBytes * i);
  }
  std::uint8_t again[P::CTILDE];
  keccak::Shake256 hh;
  hh.absorb({mu, 64});
  hh.absorb(w.w1enc);
  hh.squeeze(again);
  return kyv_base::ct_equal({again, P::CTILDE}, {ctilde, P::CTILDE});
}

// mu = H(tr || M') with M' = 0x00 || len(ctx) || ctx || msg when `pure`, else M' = msg.
void compute_mu(std::uint8_t mu[64], const std::uint8_t tr[64], kyv_base::ByteView msg, kyv_base::ByteView ctx,
                bool pure) {
  keccak::Shake256 h;
  h.absorb({tr, 64});
  if (pure) {
    // One byte holds the context length, so ctx must be at most 255 bytes; sign and verify check
    // this before calling.
    const std::uint8_t pre[2] = {0, std::uint8_t(ctx.size())};
    h.absorb(pre);
    h.absorb(ctx);
  }
  h.absorb(msg);
  h.squeeze({mu, 64});
}

}  // namespace
}  // namespace kyv_crypto::ml_dsa::detail

namespace kyv_crypto::ml_dsa {

using namespace detail;

// from_seed sets exactly one of k65 and k87, matching ps. The members test k65 and otherwise
// dereference k87 without a check.
struct PrivateKey::Impl {
  ParamSet ps;
  std::unique_ptr<SecretKey<P65>> k65;
  std::unique_ptr<SecretKey<P87>> k87;

  const std::uint8_t* tr() const { return k65 ? k65->tr : k87->tr; }
  std::optional<kyv_base::Bytes> sign_mu(const std::uint8_t mu[64], const std::uint8_t rnd[32]) const {
    return k65 ? detail::sign_mu<P65>(*k65, mu, rnd) : detail::sign_mu<P87>(*k87, mu, rnd);
  }
};

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

std::optional<PrivateKey> PrivateKey::from_seed(ParamSet p, kyv_base::ByteView xi) {
  if (xi.size() != kSeedLen) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->ps = p;
  if (p == ParamSet::MlDsa65) {
    impl->k65 = std::make_unique_for_overwrite<SecretKey<P65>>();
    keygen<P65>(*impl->k65, xi.data());
  } else {
    impl->k87 = std::make_unique_for_overwrite<SecretKey<P87>>();
    keygen<P87>(*impl->k87, xi.data());
  }
  return PrivateKey(std::move(impl));
}

ParamSet PrivateKey::params() const { return impl_->ps; }

// The view points into the key's own storage, so it must not be used after that storage is gone.
kyv_base::ByteView PrivateKey::public_key() const {
  if (impl_->k65) return {impl_->k65->pk, P65::PK_BYTES};
  return {impl_->k87->pk, P87::PK_BYTES};
}

std::optional<kyv_base::Bytes> PrivateKey::sign_mu(kyv_base::ByteView mu, kyv_base::ByteView rnd) const {
  if (mu.size() != kMuLen || rnd.size() != kRndLen) return std::nullopt;
  return impl_->sign_mu(mu.data(), rnd.data());
}

std::optional<kyv_base::Bytes> PrivateKey::sign_internal(kyv_base::ByteView m_prime, kyv_base::ByteView rnd) const {
  if (rnd.size() != kRndLen) return std::nullopt;
  std::uint8_t mu[64];
  // m_prime is hashed as given, without the prefix that sign adds, so any domain separation has to
  // be in it already.
  compute_mu(mu, impl_->tr(), m_prime, {}, false);
  return impl_->sign_mu(mu, rnd.data());
}

std::optional<kyv_base::Bytes> PrivateKey::sign(kyv_base::ByteView msg, kyv_base::ByteView ctx,
                                                kyv_base::ByteView rnd) const {
  if (ctx.size() > 255 || rnd.size() != kRndLen) return std::nullopt;
  std::uint8_t mu[64];
  compute_mu(mu, impl_->tr(), msg, ctx, true);
  return impl_->sign_mu(mu, rnd.data());
}

struct PublicKey::Impl {
  ParamSet ps;
  std::unique_ptr<PublicKeyData<P65>> k65;
  std::unique_ptr<PublicKeyData<P87>> k87;

  const std::uint8_t* tr() const { return k65 ? k65->tr : k87->tr; }
  bool verify_mu(const std::uint8_t mu[64], kyv_base::ByteView sig) const {
    return k65 ? detail::verify_mu<P65>(*k65, mu, sig) : detail::verify_mu<P87>(*k87, mu, sig);
  }
};

PublicKey::PublicKey(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}

std::optional<PublicKey> PublicKey::decode(ParamSet p, kyv_base::ByteView pk) {
  auto impl = std::make_shared<Impl>();
  impl->ps = p;
  bool ok;
  if (p == ParamSet::MlDsa65) {
    impl->k65 = std::make_unique_for_overwrite<PublicKeyData<P65>>();
    ok = decode_public<P65>(*impl->k65, pk);
  } else {
    impl->k87 = std::make_unique_for_overwrite<PublicKeyData<P87>>();
    ok = decode_public<P87>(*impl->k87, pk);
  }
  if (!ok) return std::nullopt;
  return PublicKey(std::move(impl));
}

ParamSet PublicKey::params() const { return impl_->ps; }

kyv_base::ByteView PublicKey::encoded() const {
  if (impl_->k65) return {impl_->k65->pk, P65::PK_BYTES};
  return {impl_->k87->pk, P87::PK_BYTES};
}

bool PublicKey::verify_mu(kyv_base::ByteView mu, kyv_base::ByteView sig) const {
  if (mu.size() != kMuLen) return false;
  // The signature length depends on the parameter set, so it is checked further down, in
  // detail::verify_mu.
  return impl_->verify_mu(mu.data(), sig);
}

bool PublicKey::verify_internal(kyv_base::ByteView m_prime, kyv_base::ByteView sig) const {
  std::uint8_t mu[64];
  compute_mu(mu, impl_->tr(), m_prime, {}, false);
  return impl_->verify_mu(mu, sig);
}

bool PublicKey::verify(kyv_base::ByteView msg, kyv_base::ByteView ctx, kyv_base::ByteView sig) const {
  if (ctx.size() > 255) return false;
  std::uint8_t mu[64];
  compute_mu(mu, impl_->tr(), msg, ctx, true);
  return impl_->verify_mu(mu, sig);
}

}  // namespace kyv_crypto::ml_dsa
