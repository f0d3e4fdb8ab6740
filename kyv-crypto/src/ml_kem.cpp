/*
 * Generates ML-KEM key pairs, encapsulates a shared secret to a public key and recovers it from a
 * ciphertext, for the two parameter sets that shape() describes. Polynomials are sampled from hash
 * output, multiplied in the NTT domain and rounded into packed bytes; keygen_internal, pke_encrypt
 * and pke_decrypt string these steps together. Decapsulation decrypts, encrypts again with the
 * recovered coins and compares, so encryption has to be a pure function of its inputs. Factors of
 * 2^16 and coefficient ranges are carried from one helper to the next, which makes the order of
 * multiply, reduce, transform and add significant. Most heavy steps switch to AVX2 routines when
 * simd::avx2() holds.
 */
#include "kyv_crypto/ml_kem.hpp"

#include <array>
#include <cstring>
#include "kyv_base/ct.hpp"
#include "kyv_base/random.hpp"
#include "kyv_crypto/keccak.hpp"
#include "ml_kem_internal.hpp"
#include "simd.hpp"

// Arithmetic follows the usual 16-bit layout: Montgomery multiplication inside the NTT,
// Barrett reduction elsewhere. Nothing here divides or branches on a secret value; the only
// data-dependent loops are rejection sampling of the public matrix and the packing loops,
// whose shape depends on the parameter set alone.

namespace kyv_crypto::ml_kem {
namespace detail {

namespace {

constexpr int16_t kQ = 3329;
constexpr int16_t kQinv = -3327;  // q^-1 mod 2^16
constexpr int kN = 256;

struct Poly {
  int16_t c[kN];
};

// Returns a * 2^-16 mod q, within (-q, q) as long as |a| < q * 2^15. t is chosen so that a - t * q
// is a multiple of 2^16, which makes the shift exact. For a = 1, t is -3327, the difference is
// 11075584 = 169 * 65536 and the result is 169.
constexpr int16_t montgomery_reduce(int32_t a) {
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQinv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

// The product carries a factor 2^-16, so if one operand was already scaled by 2^16 the result is
// the plain product.
constexpr int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(static_cast<int32_t>(a) * b); }

// Centred representative of a mod q.
constexpr int16_t barrett_reduce(int16_t a) {
  // v is 2^26 / q rounded, 20159, and adding 2^25 makes the quotient round to nearest. The result
  // lies in [-1664, 1664]: 1664 stays as it is, while 1665 gives t = 1 and becomes -1664.
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<int16_t>(a - t * kQ);
}

// Representative in [0, q) of a centred value.
inline uint16_t to_unsigned(int16_t a) {
  // Centring first guarantees that adding q once is enough: -1 becomes 3328. The mask does this
  // without a branch on the sign.
  a = barrett_reduce(a);
  return static_cast<uint16_t>(a + (kyv_base::ct::mask_if_negative(a) & kQ));
}

constexpr const auto& kZetas = kNttZetas;
// -1044 is 2^16 mod q (65536 - 20 * 3329), so the table holds the roots already scaled by 2^16 and
// fqmul with an entry adds no stray factor.
static_assert(kZetas[0] == -1044 && kZetas[1] == -758);

// Seven in-place layers that stop at pairs, leaving 128 polynomials of degree one. Each layer adds
// less than q to a coefficient's magnitude, so input below q in magnitude stays under 8q = 26632
// and fits int16_t with no reduction between layers.
void ntt(Poly& p) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::ntt(p.c);
#endif
  int16_t* r = p.c;
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      // The layers have 1, 2, 4, ... 64 blocks, 127 in total, so k runs through entries 1 to 127
      // once each.
      const int16_t zeta = kZetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const int16_t t = fqmul(zeta, r[j + len]);
        // The upper half is written first because both results need the old r[j].
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
  for (auto& x : p.c) x = barrett_reduce(x);
}

// Inverse NTT; the result carries an extra Montgomery factor that cancels basemul's.
void invntt_tomont(Poly& p) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::invntt_tomont(p.c);
#endif
  int16_t* r = p.c;
  // Multiplying by f through fqmul leaves 2^16 / 128: the 1/128 undoes the doubling of seven
  // layers, and the 2^16 cancels the 2^-16 left by basemul.
  constexpr int16_t f = 1441;  // 2^32 / 128 mod q
  // The table is walked backwards. Entries mirrored within a layer multiply to -1, so the entry
  // read here is the negated inverse of the forward root; taking the difference below as second
  // minus first absorbs that sign.
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const int16_t zeta = kZetas[k--];
      for (unsigned j = start; j < start + len; ++j) {
        const int16_t t = r[j];
        // Sums would double in size at every layer, so they are reduced at once. The difference
        // needs no Barrett step because fqmul brings it back below q in magnitude.
        r[j] = barrett_reduce(static_cast<int16_t>(t + r[j + len]));
        r[j + len] = static_cast<int16_t>(r[j + len] - t);
        r[j + len] = fqmul(zeta, r[j + len]);
      }
    }
  }
  for (auto& x : p.c) x = fqmul(x, f);
}

// Multiplies two degree-one polynomials modulo X^2 - zeta: r[0] = a0*b0 + a1*b1*zeta and r[1] =
// a0*b1 + a1*b0, both times 2^-16. The second fqmul on r[0] adds no further factor, since zeta is
// stored scaled. Each result is below 2q in magnitude.
inline void basemul(int16_t r[2], const int16_t a[2], const int16_t b[2], int16_t zeta) {
  r[0] = fqmul(a[1], b[1]);
  r[0] = fqmul(r[0], zeta);
  r[0] = static_cast<int16_t>(r[0] + fqmul(a[0], b[0]));
  r[1] = fqmul(a[0], b[1]);
  r[1] = static_cast<int16_t>(r[1] + fqmul(a[1], b[0]));
}

// r += a * b in the NTT domain (times 2^-16).
void basemul_acc(Poly& r, const Poly& a, const Poly& b) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::basemul_acc(r.c, a.c, b.c);
#endif
  // Each root serves two neighbouring pairs, once as it is and once negated. Sums are not reduced
  // here: four accumulated products can reach almost 8q, which still fits int16_t, so callers
  // start from zero, add at most kMaxK products and then call reduce.
  for (int i = 0; i < kN / 4; ++i) {
    int16_t t[2];
    basemul(t, &a.c[4 * i], &b.c[4 * i], kZetas[64 + i]);
    r.c[4 * i] = static_cast<int16_t>(r.c[4 * i] + t[0]);
    r.c[4 * i + 1] = static_cast<int16_t>(r.c[4 * i + 1] + t[1]);
    basemul(t, &a.c[4 * i + 2], &b.c[4 * i + 2], static_cast<int16_t>(-kZetas[64 + i]));
    r.c[4 * i + 2] = static_cast<int16_t>(r.c[4 * i + 2] + t[0]);
    r.c[4 * i + 3] = static_cast<int16_t>(r.c[4 * i + 3] + t[1]);
  }
}

void reduce(Poly& p) {
  for (auto& x : p.c) x = barrett_reduce(x);
}

void add_to(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}

// Multiplying by 2^32 through fqmul leaves a net 2^16, which cancels basemul's 2^-16. Key
// generation needs this because its result stays in the NTT domain and never passes through
// invntt_tomont.
void tomont(Poly& p) {
  constexpr int16_t f = static_cast<int16_t>((1ULL << 32) % kQ);
  for (auto& x : p.c) x = fqmul(x, f);
}

// Little-endian bit packing of 256 values of D bits.
template <unsigned D>
void encode(const uint16_t* a, uint8_t* out) {
  // Writes exactly 32 * D bytes. Fewer than 8 bits are left over between values, so acc cannot
  // overflow for the widths used. Values must be below 2^D, or their high bits would spill into
  // the next one. With D = 12, 0xABC then 0x123 give the bytes BC 3A 12.
  uint32_t acc = 0;
  unsigned bits = 0;
  std::size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<uint32_t>(a[i]) << bits;
    bits += D;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <unsigned D>
void decode(const uint8_t* in, uint16_t* a) {
  uint32_t acc = 0;
  unsigned bits = 0;
  std::size_t ip = 0;
  for (int i = 0; i < kN; ++i) {
    // A byte is fetched only when the bits in hand run short, so exactly 32 * D bytes are read.
    while (bits < D) {
      acc |= static_cast<uint32_t>(in[ip++]) << bits;
      bits += 8;
    }
    a[i] = static_cast<uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

void poly_tobytes(const Poly& p, uint8_t* out) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::to_bytes(p.c, out);
#endif
  uint16_t t[kN];
  // Coefficients may be negative or unreduced here; the 12-bit field needs the representative in
  // [0, q).
  for (int i = 0; i < kN; ++i) t[i] = to_unsigned(p.c[i]);
  encode<12>(t, out);
  kyv_base::cleanse(t, sizeof t);
}

// ByteDecode12 without the reduction; callers check or trust the range.
void poly_frombytes(const uint8_t* in, Poly& p) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::from_bytes(in, p.c);
#endif
  // Values up to 4095 can come out, because 12 bits hold more than q - 1.
  uint16_t t[kN];
  decode<12>(in, t);
  for (int i = 0; i < kN; ++i) p.c[i] = static_cast<int16_t>(t[i]);
  kyv_base::cleanse(t, sizeof t);
}

template <unsigned D>
void poly_compress(const Poly& p, uint8_t* out) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::compress(D, p.c, out);
#endif
  uint16_t t[kN];
  for (int i = 0; i < kN; ++i) t[i] = compress(D, to_unsigned(p.c[i]));
  encode<D>(t, out);
  kyv_base::cleanse(t, sizeof t);
}

template <unsigned D>
void poly_decompress(const uint8_t* in, Poly& p) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::decompress(D, in, p.c);
#endif
  uint16_t t[kN];
  decode<D>(in, t);
  for (int i = 0; i < kN; ++i) p.c[i] = static_cast<int16_t>(decompress(D, t[i]));
}

void poly_frommsg(const uint8_t m[32], Poly& p) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::from_msg(m, p.c);
#endif
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 8; ++j) {
      const auto bit = static_cast<uint16_t>((m[i] >> j) & 1);
      // A set bit becomes 1665, about q/2 and so as far from 0 as possible, which lets the bit
      // survive the noise. The mask avoids branching on the message.
      p.c[8 * i + j] = static_cast<int16_t>(kyv_base::ct::mask_from_bit(bit) & ((kQ + 1) / 2));
    }
}

void poly_tomsg(const Poly& p, uint8_t m[32]) {
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::to_msg(p.c, m);
#endif
  for (int i = 0; i < 32; ++i) {
    uint8_t b = 0;
    // compress(1, x) gives 1 for x from 833 to 2496, the half of the range nearest q/2, and 0
    // elsewhere.
    for (int j = 0; j < 8; ++j) b = static_cast<uint8_t>(b | (compress(1, to_unsigned(p.c[8 * i + j])) << j));
    m[i] = b;
  }
}

// SampleNTT over SHAKE128(rho || a || b).
void sample_ntt(const uint8_t rho[32], uint8_t a, uint8_t b, Poly& p) {
  keccak::Shake128 xof;
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = a;
  seed[33] = b;
  xof.absorb(seed);
  // 168 bytes is one SHAKE128 block. Three blocks yield 336 candidates, of which about 81% fall
  // below q, so the first squeeze usually fills all 256 slots. 168 is a multiple of 3, so a refill
  // happens only when the buffer is used up exactly and no bytes are dropped.
  uint8_t buf[168 * 3];
  xof.squeeze(buf);
  std::size_t len = sizeof buf, pos = 0;
  int ctr = 0;
  while (ctr < kN) {
    if (pos + 3 > len) {
      xof.squeeze({buf, 168});
      len = 168;
      pos = 0;
    }
    // Three bytes hold two 12-bit candidates: 34 12 56 in hex gives d1 = 0x234 and d2 = 0x561.
    const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) p.c[ctr++] = static_cast<int16_t>(d1);
    // d1 may just have taken the last slot, so the count is checked again before storing d2.
    if (d2 < kQ && ctr < kN) p.c[ctr++] = static_cast<int16_t>(d2);
  }
}

// SamplePolyCBD with eta = 2 over PRF(sigma, n) = SHAKE256(sigma || n, 128).
void sample_cbd2(const uint8_t sigma[32], uint8_t n, Poly& p) {
  uint8_t in[33];
  std::memcpy(in, sigma, 32);
  in[32] = n;
  uint8_t buf[128];
  keccak::shake256(in, buf);
  for (int i = 0; i < kN / 8; ++i) {
    uint32_t t;
    std::memcpy(&t, buf + 4 * i, 4);  // little-endian host
    // Adding the even and odd bits leaves a count of 0 to 2 in every two-bit field. A coefficient
    // is the low field of a nibble minus the high one: nibble 0111 gives 2 - 1 = 1. Results lie in
    // [-2, 2].
    uint32_t d = t & 0x55555555u;
    d += (t >> 1) & 0x55555555u;
    for (int j = 0; j < 8; ++j) {
      const int16_t a = static_cast<int16_t>((d >> (4 * j)) & 3);
      const int16_t b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<int16_t>(a - b);
    }
  }
  kyv_base::cleanse(in, sizeof in);
  kyv_base::cleanse(buf, sizeof buf);
}

// out[i] = SamplePolyCBD2(PRF(sigma, n0 + i)) for i < count (at most 2k + 1).
void sample_cbd2_run(const uint8_t sigma[32], uint8_t n0, Poly* const* out, unsigned count) {
#if KYV_SIMD_X86
  if (simd::avx2()) {
    // Nine slots cover the largest request, 2 * 4 + 1 polynomials in pke_encrypt.
    int16_t* o[9];
    for (unsigned i = 0; i < count; ++i) o[i] = out[i]->c;
    return avx2::sample_cbd2(sigma, n0, o, count);
  }
#endif
  for (unsigned i = 0; i < count; ++i) sample_cbd2(sigma, static_cast<uint8_t>(n0 + i), *out[i]);
}

// k is the vector length; du and dv are the bits kept per coefficient in the two ciphertext parts,
// u and v.
struct Shape {
  unsigned k;
  unsigned du;
  unsigned dv;
};
constexpr Shape shape(Params p) { return p == Params::MlKem768 ? Shape{3, 10, 4} : Shape{4, 11, 5}; }

constexpr unsigned kMaxK = 4;

// Sized for the larger parameter set; only the first k entries are filled and used.
struct PolyVec {
  Poly v[kMaxK];
};

// The seed bytes and destinations of the k * k matrix entries, row by row.
struct MatrixEntries {
  uint8_t idx[kMaxK * kMaxK][2];
  int16_t* out[kMaxK * kMaxK];
  MatrixEntries(unsigned k, bool transposed, PolyVec m[kMaxK]) {
    unsigned n = 0;
    for (unsigned i = 0; i < k; ++i)
      for (unsigned j = 0; j < k; ++j, ++n) {
        // The column byte comes before the row byte, so A[0][1] is sampled from rho || 1 || 0.
        // Swapping the two bytes yields the transpose directly, with no matrix to rearrange. The
        // out pointers refer into m, which must outlive this object.
        idx[n][0] = static_cast<uint8_t>(transposed ? i : j);
        idx[n][1] = static_cast<uint8_t>(transposed ? j : i);
        out[n] = m[i].v[j].c;
      }
  }
};

// Matrix entry (i, j): A[i][j] = SampleNTT(rho || j || i), or its transpose.
void gen_matrix(const uint8_t rho[32], unsigned k, bool transposed, PolyVec m[kMaxK]) {
#if KYV_SIMD_X86
  if (simd::avx2()) {
    const MatrixEntries e(k, transposed, m);
    return avx2::sample_ntt(rho, e.idx, e.out, k * k);
  }
#endif
  for (unsigned i = 0; i < k; ++i)
    for (unsigned j = 0; j < k; ++j)
      sample_ntt(rho, static_cast<uint8_t>(transposed ? i : j), static_cast<uint8_t>(transposed ? j : i), m[i].v[j]);
}

// Holds a secret and erases it on every way out of the scope, early returns included. Copying is
// disabled so that no second copy escapes the wipe. v starts zeroed, which pke_decrypt relies on
// when it accumulates into w.
template <class T>
struct Wiped {
  T v{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { kyv_base::cleanse(&v, sizeof v); }
};

void compress_u(unsigned du, const Poly& p, uint8_t* out) {
  if (du == 10)
    poly_compress<10>(p, out);
  else
    poly_compress<11>(p, out);
}
void compress_v(unsigned dv, const Poly& p, uint8_t* out) {
  if (dv == 4)
    poly_compress<4>(p, out);
  else
    poly_compress<5>(p, out);
}
void decompress_u(unsigned du, const uint8_t* in, Poly& p) {
  if (du == 10)
    poly_decompress<10>(in, p);
  else
    poly_decompress<11>(in, p);
}
void decompress_v(unsigned dv, const uint8_t* in, Poly& p) {
  if (dv == 4)
    poly_decompress<4>(in, p);
  else
    poly_decompress<5>(in, p);
}

// The transposed matrix of ek and H(ek); J(z || c) as well when z is given.
void matrix_and_hashes(Params params, kyv_base::ByteView ek, PolyVec at[kMaxK], uint8_t h[32], const uint8_t* z,
                       kyv_base::ByteView ct, uint8_t* k_bar) {
  const unsigned k = shape(params).k;
#if KYV_SIMD_X86
  if (simd::avx2()) {
    const MatrixEntries e(k, true, at);
    return avx2::matrix_and_hashes(ek.data(), ek.size(), k, e.idx, e.out, h, z, ct.data(), ct.size(), k_bar);
  }
#endif
  // rho is the last 32 bytes of ek, after k polynomials of 384 bytes each.
  gen_matrix(ek.data() + 384 * k, k, true, at);
  const auto hh = keccak::sha3_256(ek);
  std::memcpy(h, hh.data(), 32);
  // Encapsulation passes a null z, in which case ct and k_bar are not touched.
  if (z) {
    keccak::Shake256 j;
    j.absorb({z, 32});
    j.absorb(ct);
    j.squeeze({k_bar, 32});
  }
}

// K-PKE.Encrypt with the transposed matrix `at` of ek; ek has passed the modulus check.
void pke_encrypt(Params params, const uint8_t* ek, const PolyVec at[kMaxK], const uint8_t m[32], const uint8_t r[32],
                 uint8_t* ct) {
  // Computes u = A^T * y + e1 and v = t * y + e2 + mu, then rounds both into ct. All randomness
  // comes from r, so the same ek, m and r reproduce the same ciphertext; decaps depends on that.
  const Shape s = shape(params);
  const unsigned k = s.k;
  PolyVec t_hat;
  for (unsigned i = 0; i < k; ++i) poly_frombytes(ek + 384 * i, t_hat.v[i]);

  Wiped<PolyVec> y, e1, u;
  Wiped<Poly> e2, mu, v;
  {
    Poly* noise[2 * kMaxK + 1];
    unsigned n = 0;
    for (unsigned i = 0; i < k; ++i) noise[n++] = &y.v.v[i];
    for (unsigned i = 0; i < k; ++i) noise[n++] = &e1.v.v[i];
    noise[n++] = &e2.v;
    // The position in noise sets the nonce: y takes 0 to k - 1, e1 takes k to 2k - 1 and e2 takes
    // 2k. Reordering the list would change every ciphertext.
    sample_cbd2_run(r, 0, noise, n);
  }
  for (unsigned i = 0; i < k; ++i) ntt(y.v.v[i]);

  for (unsigned i = 0; i < k; ++i) {
    std::memset(&u.v.v[i], 0, sizeof(Poly));
    for (unsigned j = 0; j < k; ++j) basemul_acc(u.v.v[i], at[i].v[j], y.v.v[j]);
    // The accumulated sum can be near the int16_t limit, and the first additions in invntt_tomont
    // would overflow without this.
    reduce(u.v.v[i]);
    invntt_tomont(u.v.v[i]);
    add_to(u.v.v[i], e1.v.v[i]);
    reduce(u.v.v[i]);
  }
  std::memset(&v.v, 0, sizeof(Poly));
  for (unsigned j = 0; j < k; ++j) basemul_acc(v.v, t_hat.v[j], y.v.v[j]);
  reduce(v.v);
  invntt_tomont(v.v);
  // The message and the noise are added after the inverse transform because they are plain
  // coefficients, not NTT values.
  poly_frommsg(m, mu.v);
  add_to(v.v, e2.v);
  add_to(v.v, mu.v);
  reduce(v.v);

  // 256 coefficients of du bits take 32 * du bytes: 320 for du = 10 and 352 for du = 11.
  const std::size_t ubytes = 32 * s.du;
  for (unsigned i = 0; i < k; ++i) compress_u(s.du, u.v.v[i], ct + ubytes * i);
  compress_v(s.dv, v.v, ct + ubytes * k);
}

// Computes v - s * u, which leaves the encoded message plus small noise; poly_tomsg rounds the
// noise away. u goes through the NTT to match the stored key, which is kept in that domain.
void pke_decrypt(Params params, const uint8_t* dk_pke, const uint8_t* ct, uint8_t m[32]) {
  const Shape s = shape(params);
  const unsigned k = s.k;
  const std::size_t ubytes = 32 * s.du;
  PolyVec u;
  Poly v;
  for (unsigned i = 0; i < k; ++i) {
    decompress_u(s.du, ct + ubytes * i, u.v[i]);
    ntt(u.v[i]);
  }
  decompress_v(s.dv, ct + ubytes * k, v);
  Wiped<PolyVec> s_hat;
  Wiped<Poly> w;
  for (unsigned i = 0; i < k; ++i) poly_frombytes(dk_pke + 384 * i, s_hat.v.v[i]);
  for (unsigned i = 0; i < k; ++i) basemul_acc(w.v, s_hat.v.v[i], u.v[i]);
  reduce(w.v);
  invntt_tomont(w.v);
  for (int i = 0; i < kN; ++i) w.v.c[i] = static_cast<int16_t>(v.c[i] - w.v.c[i]);
  reduce(w.v);
  poly_tomsg(w.v, m);
}

}  // namespace

// Constant-time floor(n / q) for n < 2^24: multiply by ceil(2^40 / q), shift by 40.
uint32_t div_q(uint32_t n) {
  // Rounding m up adds less than n / 2^40 < 2^-16 to the quotient, which is smaller than 1/q and
  // so cannot push it over the next integer.
  constexpr uint64_t m = ((uint64_t{1} << 40) + kQ - 1) / kQ;
  return static_cast<uint32_t>((static_cast<uint64_t>(n) * m) >> 40);
}

// x must be in [0, q). The final mask wraps values that round up to 2^d: for d = 4, x = 3328 gives
// 54912 / 3329 = 16, which becomes 0.
uint16_t compress(unsigned d, uint16_t x) {
  // round(2^d * x / q): no ties occur because q is odd.
  return static_cast<uint16_t>(div_q((static_cast<uint32_t>(x) << d) + (kQ - 1) / 2) & ((1u << d) - 1));
}

// Rounds q * y / 2^d to nearest: d = 4 and y = 8 give (26632 + 8) >> 4 = 1665.
uint16_t decompress(unsigned d, uint16_t y) {
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

}  // namespace detail

using namespace detail;

// Deterministic: the same d and z give the same key pair. Both must hold at least 32 bytes.
KeyPair keygen_internal(Params params, kyv_base::ByteView d, kyv_base::ByteView z) {
  const Shape s = shape(params);
  const unsigned k = s.k;
  const Sizes sz = sizes(params);

  Wiped<std::array<uint8_t, 64>> g;  // rho || sigma
  {
    keccak::Sha3_512 h;
    h.absorb(d.first(32));
    // Hashing k along with d makes the same seed give unrelated keys for the two parameter sets.
    const uint8_t kb = static_cast<uint8_t>(k);
    h.absorb({&kb, 1});
    h.squeeze(g.v);
  }
  const uint8_t* rho = g.v.data();
  const uint8_t* sigma = g.v.data() + 32;

  PolyVec a[kMaxK];
  gen_matrix(rho, k, false, a);
  Wiped<PolyVec> s_hat, e_hat;
  PolyVec t_hat;
  {
    Poly* noise[2 * kMaxK];
    unsigned n = 0;
    for (unsigned i = 0; i < k; ++i) noise[n++] = &s_hat.v.v[i];
    for (unsigned i = 0; i < k; ++i) noise[n++] = &e_hat.v.v[i];
    // s takes nonces 0 to k - 1 and e takes k to 2k - 1.
    sample_cbd2_run(sigma, 0, noise, n);
  }
  for (unsigned i = 0; i < k; ++i) {
    ntt(s_hat.v.v[i]);
    ntt(e_hat.v.v[i]);
  }
  for (unsigned i = 0; i < k; ++i) {
    std::memset(&t_hat.v[i], 0, sizeof(Poly));
    for (unsigned j = 0; j < k; ++j) basemul_acc(t_hat.v[i], a[i].v[j], s_hat.v.v[j]);
    reduce(t_hat.v[i]);
    // Has to come before e_hat is added, since e_hat carries no 2^-16 factor.
    tomont(t_hat.v[i]);
    add_to(t_hat.v[i], e_hat.v.v[i]);
    reduce(t_hat.v[i]);
  }

  KeyPair kp;
  kp.ek.resize(sz.ek);
  for (unsigned i = 0; i < k; ++i) poly_tobytes(t_hat.v[i], kp.ek.data() + 384 * i);
  std::memcpy(kp.ek.data() + 384 * k, rho, 32);

  // dk = dk_pke || ek || H(ek) || z
  kp.dk = kyv_base::SecretBytes(sz.dk);
  // For k = 3 the parts start at 0, 1152, 2336 and 2368, for 2400 bytes in all. decaps computes
  // the same offsets, so the two must change together.
  uint8_t* out = kp.dk.data();
  for (unsigned i = 0; i < k; ++i) poly_tobytes(s_hat.v.v[i], out + 384 * i);
  std::memcpy(out + 384 * k, kp.ek.data(), sz.ek);
  const auto h = keccak::sha3_256(kp.ek);
  std::memcpy(out + 384 * k + sz.ek, h.data(), 32);
  std::memcpy(out + 384 * k + sz.ek + 32, z.data(), 32);
  return kp;
}

KeyPair keygen(Params p) {
  auto seeds = kyv_base::random_secret(64);
  return keygen_internal(p, seeds.view().first(32), seeds.view().subspan(32, 32));
}

// Accepts a key only if its length fits and every 12-bit coefficient is below q, so each key has a
// single encoding. The trailing rho can be any 32 bytes. Leaving early is fine because ek is
// public.
bool check_encapsulation_key(Params params, kyv_base::ByteView ek) {
  const Shape s = shape(params);
  if (ek.size() != sizes(params).ek) return false;
#if KYV_SIMD_X86
  if (simd::avx2()) return avx2::below_q(ek.data(), s.k);
#endif
  for (unsigned i = 0; i < s.k; ++i) {
    uint16_t t[kN];
    decode<12>(ek.data() + 384 * i, t);
    for (auto x : t)
      if (x >= kQ) return false;
  }
  return true;
}

std::optional<Encapsulation> encaps_internal(Params params, kyv_base::ByteView ek, kyv_base::ByteView m) {
  // The key is checked before anything reads it, as the later steps take its length and
  // coefficient range for granted.
  if (!check_encapsulation_key(params, ek) || m.size() != 32) return std::nullopt;
  // (K, r) = G(m || H(ek))
  std::array<uint8_t, 32> h;
  PolyVec at[kMaxK];
  matrix_and_hashes(params, ek, at, h.data(), nullptr, {}, nullptr);
  Wiped<std::array<uint8_t, 64>> kr;
  {
    keccak::Sha3_512 g;
    g.absorb(m);
    g.absorb(h);
    g.squeeze(kr.v);
  }
  Encapsulation e;
  e.ct.resize(sizes(params).ct);
  pke_encrypt(params, ek.data(), at, m.data(), kr.v.data() + 32, e.ct.data());
  // The first 32 bytes of G are the shared secret; the other 32 served as the encryption coins.
  e.shared = kyv_base::SecretBytes(kyv_base::ByteView(kr.v).first(32));
  return e;
}

std::optional<Encapsulation> encaps(Params p, kyv_base::ByteView ek) {
  auto m = kyv_base::random_secret(32);
  return encaps_internal(p, ek, m);
}

// Returns nullopt for a wrong length or a key whose stored hash does not match its ek. A
// ciphertext that fails the re-encryption test still yields a key, derived from z and ct, and the
// caller is not told.
std::optional<kyv_base::SecretBytes> decaps(Params params, kyv_base::ByteView dk, kyv_base::ByteView ct) {
  const Shape s = shape(params);
  const Sizes sz = sizes(params);
  if (dk.size() != sz.dk || ct.size() != sz.ct) return std::nullopt;
  const uint8_t* dk_pke = dk.data();
  const kyv_base::ByteView ek = dk.subspan(384 * s.k, sz.ek);
  const uint8_t* h = dk.data() + 384 * s.k + sz.ek;
  const uint8_t* z = h + 32;
  std::array<uint8_t, 32> hh;
  Wiped<std::array<uint8_t, 32>> k_bar;  // J(z || c)
  PolyVec at[kMaxK];
  // The rejection key is computed for every ciphertext, before it is known whether it will be
  // needed, so the work done does not reveal the outcome.
  matrix_and_hashes(params, ek, at, hh.data(), z, ct, k_bar.v.data());
  if (std::memcmp(hh.data(), h, 32) != 0) return std::nullopt;  // public data

  Wiped<std::array<uint8_t, 32>> m;
  pke_decrypt(params, dk_pke, ct.data(), m.v.data());
  Wiped<std::array<uint8_t, 64>> kr;  // K' || r'
  {
    keccak::Sha3_512 g;
    g.absorb(m.v);
    g.absorb({h, 32});
    g.squeeze(kr.v);
  }
  kyv_base::SecretBytes c2(sz.ct);
  pke_encrypt(params, ek.data(), at, m.v.data(), kr.v.data() + 32, c2.data());

  // FIPS 203 Alg. 18, l. 9-11: K' when the ciphertexts agree, else the implicit rejection key.
  const uint8_t fail = kyv_base::ct::differ(ct, c2);
  // out starts as the rejection key and is overwritten with K' through a mask instead of a branch,
  // keeping the comparison result out of the control flow.
  kyv_base::SecretBytes out(k_bar.v);
  kyv_base::ct::cmov(out.mut_view(), kyv_base::ByteView(kr.v).first(32), static_cast<uint8_t>(~fail));
  return out;
}

}  // namespace kyv_crypto::ml_kem
