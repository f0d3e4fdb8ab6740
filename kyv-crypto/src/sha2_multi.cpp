/*
 * Hashes batches of independent one-block messages that share a starting midstate, for SHA-256 and
 * SHA-512, and also offers a streaming SHA-512. The round functions are templates over a lane
 * type, so the same code serves one integer or a vector holding several messages side by side; the
 * SHA-extension path is written with intrinsics instead. A table built on first use checks the
 * CPU, lists the kernels it can run and records which one is preferred. The streaming class goes
 * through the single-block compress512, not through that table.
 */
#include "sha2_multi.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "kyv_base/bytes.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// The x86 kernels rely on GCC target attributes and vector types as well as on x86-64. Without
// this macro only the portable kernels are registered.
#define KYV_SHA2_X86 1
#endif

namespace kyv_crypto::sha2x {
namespace {

// First 64 bits of the fractional parts of the cube roots of the first 80 primes; SHA-256 uses the
// upper halves of the first 64.
constexpr std::uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

constexpr std::array<std::uint32_t, 64> make_k256() {
  std::array<std::uint32_t, 64> k{};
  // The shift keeps the upper half: K512[0] = 0x428a2f98d728ae22 gives k[0] = 0x428a2f98.
  for (int i = 0; i < 64; ++i) k[i] = static_cast<std::uint32_t>(K512[i] >> 32);
  return k;
}
// shani_group reads four constants at a time with an aligned 16-byte load, which faults on a
// misaligned address, so the alignment must stay at 16 or more.
alignas(64) constexpr std::array<std::uint32_t, 64> K256 = make_k256();

inline std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened before the shift; a plain uint8_t would be promoted to int, and a top
  // byte of 0x80 or more shifted by 24 would run into the sign bit.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }
inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, std::uint32_t(v >> 32));
  put32(p + 4, std::uint32_t(v));
}

// The round functions are written once over a lane type: a scalar integer or a GCC vector of them.
// Shifts by constants and bitwise operators work the same on both. (A macro, since a function
// returning a vector type would change the calling convention between targets.)
#define KYV_ROTR(x, r, bits) (((x) >> (r)) | ((x) << ((bits) - (r))))

// Compresses one block per lane and adds the result into s. The schedule is computed in place, so
// w no longer holds the message afterwards. Forced inlining makes the body compile with the
// instruction set of the function that calls it.
template <class V>
inline __attribute__((always_inline)) void rounds256(V s[8], V w[16]) {
  V a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    if (i >= 16) {
      // w is a ring of the last 16 schedule words: (i + 1) & 15 is the word 15 back, (i + 14) & 15
      // the word 2 back and (i + 9) & 15 the word 7 back. The slot being written still holds the
      // word 16 back, hence the +=. For i = 16 this reads w[1], w[14] and w[9] and updates w[0].
      const V w15 = w[(i + 1) & 15], w2 = w[(i + 14) & 15];
      const V s0 = KYV_ROTR(w15, 7, 32) ^ KYV_ROTR(w15, 18, 32) ^ (w15 >> 3);
      const V s1 = KYV_ROTR(w2, 17, 32) ^ KYV_ROTR(w2, 19, 32) ^ (w2 >> 10);
      w[i & 15] += s0 + w[(i + 9) & 15] + s1;
    }
    // g ^ (e & (f ^ g)) takes the bit of f where e is set and the bit of g elsewhere, with one
    // operation fewer than the textbook form.
    const V t1 = h + (KYV_ROTR(e, 6, 32) ^ KYV_ROTR(e, 11, 32) ^ KYV_ROTR(e, 25, 32)) + (g ^ (e & (f ^ g))) +
                 K256[i] + w[i & 15];
    // The last term is the bitwise majority of a, b and c.
    const V t2 = (KYV_ROTR(a, 2, 32) ^ KYV_ROTR(a, 13, 32) ^ KYV_ROTR(a, 22, 32)) + ((a & b) | (c & (a | b)));
    // The shift must run from h down to a, so that each variable takes its neighbour's old value;
    // e needs d before d is replaced.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The input state is added back at the end, as the hash requires, so s must still hold it
  // unchanged here.
  s[0] += a; s[1] += b; s[2] += c; s[3] += d;
  s[4] += e; s[5] += f; s[6] += g; s[7] += h;
}

// Same structure as rounds256, with 80 rounds, 64-bit words and the SHA-512 rotation counts; the
// same ring indexing applies and w is overwritten here too.
template <class V>
inline __attribute__((always_inline)) void rounds512(V s[8], V w[16]) {
  V a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 80
  for (int i = 0; i < 80; ++i) {
    if (i >= 16) {
      const V w15 = w[(i + 1) & 15], w2 = w[(i + 14) & 15];
      const V s0 = KYV_ROTR(w15, 1, 64) ^ KYV_ROTR(w15, 8, 64) ^ (w15 >> 7);
      const V s1 = KYV_ROTR(w2, 19, 64) ^ KYV_ROTR(w2, 61, 64) ^ (w2 >> 6);
      w[i & 15] += s0 + w[(i + 9) & 15] + s1;
    }
    const V t1 = h + (KYV_ROTR(e, 14, 64) ^ KYV_ROTR(e, 18, 64) ^ KYV_ROTR(e, 41, 64)) + (g ^ (e & (f ^ g))) +
                 K512[i] + w[i & 15];
    const V t2 = (KYV_ROTR(a, 28, 64) ^ KYV_ROTR(a, 34, 64) ^ KYV_ROTR(a, 39, 64)) + ((a & b) | (c & (a | b)));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  s[0] += a; s[1] += b; s[2] += c; s[3] += d;
  s[4] += e; s[5] += f; s[6] += g; s[7] += h;
}

// ---- portable ----

void many256_portable(const std::uint32_t mid[8], const std::uint8_t* const* in, std::uint8_t* const* out,
                      std::size_t count, unsigned out_words) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t s[8], w[16];
    // The rounds add into s, so each message works on its own copy and the shared midstate stays
    // intact for the next one.
    std::memcpy(s, mid, sizeof s);
    for (int j = 0; j < 16; ++j) w[j] = be32(in[i] + 4 * j);
    rounds256(s, w);
    // out_words truncates the digest and may be at most 8: a value of 4 writes 16 bytes here, but
    // 32 bytes in the SHA-512 version.
    for (unsigned j = 0; j < out_words; ++j) put32(out[i] + 4 * j, s[j]);
  }
}

void many512_portable(const std::uint64_t mid[8], const std::uint8_t* const* in, std::uint8_t* const* out,
                      std::size_t count, unsigned out_words) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t s[8], w[16];
    std::memcpy(s, mid, sizeof s);
    for (int j = 0; j < 16; ++j) w[j] = be64(in[i] + 8 * j);
    rounds512(s, w);
    for (unsigned j = 0; j < out_words; ++j) put64(out[i] + 8 * j, s[j]);
  }
}

// ---- lanes of a GCC vector: L messages side by side ----

template <class V, class W, int L>
inline __attribute__((always_inline)) void lanes256(const std::uint32_t mid[8], const std::uint8_t* const* in,
                                                     std::uint8_t* const* out, unsigned out_words) {
  // Transposed layout: t[j][l] is word j of message l, so one row loads as one vector. This needs
  // sizeof(V) == L * sizeof(W), for example 8 lanes of 4 bytes for a 32-byte vector.
  alignas(64) W t[16][L];
  for (int l = 0; l < L; ++l)
    for (int j = 0; j < 16; ++j) t[j][l] = be32(in[l] + 4 * j);
  V w[16], s[8];
  for (int j = 0; j < 16; ++j) std::memcpy(&w[j], t[j], sizeof(V));
  // Adding a scalar to a zero vector copies it into every lane, so all messages start from the
  // same midstate.
  for (int j = 0; j < 8; ++j) s[j] = V{} + mid[j];
  rounds256(s, w);
  // The message words now live in w, so t can be reused to carry the state back to scalar form.
  for (int j = 0; j < 8; ++j) std::memcpy(t[j], &s[j], sizeof(V));
  for (int l = 0; l < L; ++l)
    for (unsigned j = 0; j < out_words; ++j) put32(out[l] + 4 * j, t[j][l]);
}

template <class V, class W, int L>
inline __attribute__((always_inline)) void lanes512(const std::uint64_t mid[8], const std::uint8_t* const* in,
                                                     std::uint8_t* const* out, unsigned out_words) {
  // Word-by-message table as in lanes256, here with 64-bit words: 4 lanes fill 32 bytes and 8
  // lanes fill 64.
  alignas(64) W t[16][L];
  for (int l = 0; l < L; ++l)
    for (int j = 0; j < 16; ++j) t[j][l] = be64(in[l] + 8 * j);
  V w[16], s[8];
  for (int j = 0; j < 16; ++j) std::memcpy(&w[j], t[j], sizeof(V));
  for (int j = 0; j < 8; ++j) s[j] = V{} + mid[j];
  rounds512(s, w);
  for (int j = 0; j < 8; ++j) std::memcpy(t[j], &s[j], sizeof(V));
  for (int l = 0; l < L; ++l)
    for (unsigned j = 0; j < out_words; ++j) put64(out[l] + 8 * j, t[j][l]);
}

// Runs Body over groups of L messages; a short last group repeats its last message, whose lanes
// compute and store the same digest.
template <int L, class Mid, class Body>
inline __attribute__((always_inline)) void in_groups(const Mid* mid, const std::uint8_t* const* in,
                                                      std::uint8_t* const* out, std::size_t count,
                                                      unsigned out_words, Body body) {
  for (std::size_t i = 0; i < count; i += L) {
    // With L = 8 and count = 11, the second group starts at i = 8 with c = 3. Lanes 0 to 2 take
    // messages 8, 9 and 10, and lanes 3 to 7 repeat message 10.
    const std::size_t c = std::min<std::size_t>(L, count - i);
    if (c == L) {
      body(mid, in + i, out + i, out_words);
      continue;
    }
    // The body touches all L pointers, so a short group needs full local arrays; passing in + i
    // would read past the end of the caller's arrays.
    const std::uint8_t* pin[L];
    std::uint8_t* pout[L];
    for (std::size_t l = 0; l < L; ++l) {
      pin[l] = in[i + std::min(l, c - 1)];
      pout[l] = out[i + std::min(l, c - 1)];
    }
    body(mid, pin, pout, out_words);
  }
}

#ifdef KYV_SHA2_X86

using u32x8 = std::uint32_t __attribute__((vector_size(32)));
using u64x4 = std::uint64_t __attribute__((vector_size(32)));
using u64x8 = std::uint64_t __attribute__((vector_size(64)));

// The target attribute allows AVX2 code for the inlined lanes256 body, so this may run only on a
// CPU that passed the avx2 check in Available.
__attribute__((target("avx2"))) void group256_avx2(const std::uint32_t* mid, const std::uint8_t* const* in,
                                                    std::uint8_t* const* out, unsigned ow) {
  lanes256<u32x8, std::uint32_t, 8>(mid, in, out, ow);
}
__attribute__((target("avx2"))) void many256_avx2(const std::uint32_t mid[8], const std::uint8_t* const* in,
                                                   std::uint8_t* const* out, std::size_t count, unsigned ow) {
  in_groups<8>(mid, in, out, count, ow, group256_avx2);
}

__attribute__((target("avx2"))) void group512_avx2(const std::uint64_t* mid, const std::uint8_t* const* in,
                                                    std::uint8_t* const* out, unsigned ow) {
  lanes512<u64x4, std::uint64_t, 4>(mid, in, out, ow);
}
__attribute__((target("avx2"))) void many512_avx2(const std::uint64_t mid[8], const std::uint8_t* const* in,
                                                   std::uint8_t* const* out, std::size_t count, unsigned ow) {
  in_groups<4>(mid, in, out, count, ow, group512_avx2);
}

// Twice as many lanes as the AVX2 version. AVX-512F also has a 64-bit rotate instruction, which
// the shift pairs in KYV_ROTR can compile to.
__attribute__((target("avx512f,avx512vl"))) void group512_avx512(const std::uint64_t* mid,
                                                                 const std::uint8_t* const* in,
                                                                 std::uint8_t* const* out, unsigned ow) {
  lanes512<u64x8, std::uint64_t, 8>(mid, in, out, ow);
}
__attribute__((target("avx512f,avx512vl"))) void many512_avx512(const std::uint64_t mid[8],
                                                                const std::uint8_t* const* in,
                                                                std::uint8_t* const* out, std::size_t count,
                                                                unsigned ow) {
  in_groups<8>(mid, in, out, count, ow, group512_avx512);
}

// SHA extensions: S independent messages interleaved so that one message's rounds fill the latency
// of the other's. The state is kept in the ABEF/CDGH order the instructions use.
#define KYV_SHANI __attribute__((target("sha,sse4.1,ssse3")))

// Does 16 groups of four rounds for each of S messages. The whole of every block is loaded during
// the first four groups, and output is stored only after the last one.
template <int S>
KYV_SHANI inline __attribute__((always_inline)) void shani_group(const std::uint32_t* mid,
                                                                 const std::uint8_t* const* in,
                                                                 std::uint8_t* const* out, unsigned ow) {
  // Reverses the bytes inside each 32-bit word, turning big-endian message words into native ones
  // on load and the state back into big-endian on store.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mid)), 0xB1);  // CDAB
  __m128i u = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + 4)), 0x1B);  // EFGH
  // Joins the low half of t (AB) with the high half of u (EF); the blend on the next line takes
  // the other halves, CD and GH.
  const __m128i abef0 = _mm_alignr_epi8(t, u, 8);
  const __m128i cdgh0 = _mm_blend_epi16(u, t, 0xF0);
  __m128i A[S], C[S], M[S][4];
  for (int s = 0; s < S; ++s) {
    A[s] = abef0;
    C[s] = cdgh0;
  }
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(K256.data() + 4 * g));
#pragma GCC unroll 4
    for (int s = 0; s < S; ++s) {
      if (g < 4) M[s][g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in[s] + 16 * g)), bswap);
      __m128i m = _mm_add_epi32(M[s][g & 3], k);
      // One instruction does two rounds and returns the new ABEF, while the old ABEF serves as the
      // new CDGH. The second call swaps A and C, so after four rounds each name holds its own half
      // again.
      C[s] = _mm_sha256rnds2_epu32(C[s], A[s], m);
      // Finishes the four schedule words for group g + 1. At g = 3, x holds words 9 to 12 and
      // M[s][0] becomes words 16 to 19. Group 15 is the last, so nothing is prepared there.
      if (g >= 3 && g < 15) {
        const __m128i x = _mm_alignr_epi8(M[s][g & 3], M[s][(g + 3) & 3], 4);
        M[s][(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(M[s][(g + 1) & 3], x), M[s][g & 3]);
      }
      // The round instruction reads only the low two words of m, so the upper two are moved down
      // for the second pair of rounds.
      m = _mm_shuffle_epi32(m, 0x0E);
      A[s] = _mm_sha256rnds2_epu32(A[s], C[s], m);
      // Starts the schedule update of the previous group's words, which the msg2 step completes
      // two groups later. It has to follow the msg2 block, because x is built from these words
      // before they change.
      if (g >= 1 && g < 13) M[s][(g + 3) & 3] = _mm_sha256msg1_epu32(M[s][(g + 3) & 3], M[s][g & 3]);
    }
  }
  for (int s = 0; s < S; ++s) {
    const __m128i a = _mm_shuffle_epi32(_mm_add_epi32(A[s], abef0), 0x1B);  // FEBA
    const __m128i c = _mm_shuffle_epi32(_mm_add_epi32(C[s], cdgh0), 0xB1);  // DCHG
    const __m128i lo = _mm_shuffle_epi8(_mm_blend_epi16(a, c, 0xF0), bswap);  // A B C D
    const __m128i hi = _mm_shuffle_epi8(_mm_alignr_epi8(c, a, 8), bswap);     // E F G H
    // A shortened digest goes through a temporary, so that nothing past 4 * ow bytes of the output
    // is touched.
    if (ow == 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[s]), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[s] + 16), hi);
    } else {
      alignas(16) std::uint8_t tmp[32];
      _mm_store_si128(reinterpret_cast<__m128i*>(tmp), lo);
      _mm_store_si128(reinterpret_cast<__m128i*>(tmp + 16), hi);
      std::memcpy(out[s], tmp, 4 * ow);
    }
  }
}

KYV_SHANI void many256_shani(const std::uint32_t mid[8], const std::uint8_t* const* in, std::uint8_t* const* out,
                             std::size_t count, unsigned ow) {
  std::size_t i = 0;
  // Messages go in pairs, with a single one for an odd count: 5 messages run as pairs at 0 and 2,
  // then message 4 alone.
  for (; i + 2 <= count; i += 2) shani_group<2>(mid, in + i, out + i, ow);
  if (i < count) shani_group<1>(mid, in + i, out + i, ow);
}

#endif  // KYV_SHA2_X86

// Each array has room for exactly the kernels registered below, three per hash, so adding another
// means enlarging it. The best indices start at 0, the portable kernel, which is always present.
struct Available {
  Kernel256 k256[3];
  std::size_t n256 = 0;
  Kernel512 k512[3];
  std::size_t n512 = 0;
  std::size_t best256 = 0, best512 = 0;

  Available() {
    k256[n256++] = {"portable", many256_portable};
    k512[n512++] = {"portable", many512_portable};
#ifdef KYV_SHA2_X86
    // Fills in the feature data that __builtin_cpu_supports reads, in case this runs before the
    // runtime's own constructors have done so.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
      best256 = n256;
      k256[n256++] = {"avx2", many256_avx2};
      best512 = n512;
      k512[n512++] = {"avx2", many512_avx2};
    }
    // Later checks override earlier ones, so their order is the order of preference: avx512 beats
    // avx2 for SHA-512, and sha-ni below beats avx2 for SHA-256.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
      best512 = n512;
      k512[n512++] = {"avx512", many512_avx512};
    }
    if (__builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1")) {
      best256 = n256;
      k256[n256++] = {"sha-ni", many256_shani};
    }
#endif
  }
};

const Available& available() {
  // A function-local static is initialised once, even with concurrent first callers, and also
  // works when another static initialiser gets here first. The spans and references handed out
  // below point into it.
  static const Available a;
  return a;
}

}  // namespace

// These are the upper 32 bits of the matching kIv512 words.
const std::uint32_t kIv256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const std::uint64_t kIv512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                 0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

void compress256(std::uint32_t st[8], const std::uint8_t block[64]) {
  std::uint32_t w[16];
  for (int j = 0; j < 16; ++j) w[j] = be32(block + 4 * j);
  rounds256(st, w);
  // w ends up holding the last 16 schedule words, which depend on the block, so it is cleansed
  // before the stack space is released.
  kyv_base::cleanse(w, sizeof w);
}

void compress512(std::uint64_t st[8], const std::uint8_t block[128]) {
  std::uint64_t w[16];
  for (int j = 0; j < 16; ++j) w[j] = be64(block + 8 * j);
  rounds512(st, w);
  kyv_base::cleanse(w, sizeof w);
}

std::span<const Kernel256> kernels256() { return {available().k256, available().n256}; }
std::span<const Kernel512> kernels512() { return {available().k512, available().n512}; }
const Kernel256& best256() { return available().k256[available().best256]; }
const Kernel512& best512() { return available().k512[available().best512]; }

Sha512::Sha512() { std::memcpy(h_, kIv512, sizeof h_); }

// done is counted into total_ so that the final length covers the prefix: done = 128 followed by
// 10 bytes gives 138 bytes, or 1104 bits.
Sha512::Sha512(const std::uint64_t mid[8], std::uint64_t done) : total_(done) { std::memcpy(h_, mid, sizeof h_); }

Sha512::~Sha512() {
  kyv_base::cleanse(h_, sizeof h_);
  kyv_base::cleanse(buf_, sizeof buf_);
}

void Sha512::update(const std::uint8_t* p, std::size_t len) {
  if (len == 0) return;
  total_ += len;
  // A partly filled buffer is completed first. With fill_ = 100 and len = 200, 28 bytes complete a
  // block, one full block is then compressed straight from p, and 44 bytes are kept.
  if (fill_ > 0) {
    const std::size_t take = std::min(len, sizeof buf_ - fill_);
    std::memcpy(buf_ + fill_, p, take);
    fill_ += take;
    p += take;
    len -= take;
    if (fill_ < sizeof buf_) return;
    compress512(h_, buf_);
    fill_ = 0;
  }
  for (; len >= 128; p += 128, len -= 128) compress512(h_, p);
  if (len > 0) {
    std::memcpy(buf_, p, len);
    // fill_ stays below 128 between calls, which guarantees finish a free byte for the padding
    // marker.
    fill_ = len;
  }
}

void Sha512::finish(std::uint8_t out[64]) {
  const std::uint64_t bits = total_ * 8;
  buf_[fill_++] = 0x80;
  // The length field takes the last 16 bytes, so the marker must end by byte 112. With 111
  // buffered bytes everything fits in one block; with 112 the marker brings fill_ to 113 and an
  // extra block is needed.
  if (fill_ > 112) {
    std::memset(buf_ + fill_, 0, 128 - fill_);
    compress512(h_, buf_);
    fill_ = 0;
  }
  // Zeroing up to byte 120 also clears the upper half of the 128-bit length field. The state is
  // not reset afterwards, so finish must be the last call on the object.
  std::memset(buf_ + fill_, 0, 120 - fill_);
  put64(buf_ + 120, bits);  // lengths here stay below 2^64 bits
  compress512(h_, buf_);
  for (int j = 0; j < 8; ++j) put64(out + 8 * j, h_[j]);
}

}  // namespace kyv_crypto::sha2x
