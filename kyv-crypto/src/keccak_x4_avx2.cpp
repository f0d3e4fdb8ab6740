/*
 * Runs four Keccak states at once, one per 64-bit element of an AVX2 register. X4 keeps four
 * equal-length messages in step, while run_jobs() schedules jobs of different lengths and rates
 * over the four lanes and hands each output block to the job's sink. Both share permute4() and
 * extract4(), which transposes the interleaved lanes into four separate byte streams. The code is
 * built for AVX2, so the CPU must be checked before it is entered.
 */
#include "keccak_x4.hpp"

#include <cstring>
#include "keccak_rounds.hpp"
#include "kyv_base/bytes.hpp"
#include "simd.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

namespace kyv_crypto::keccak {
namespace {

using u64x4 = std::uint64_t __attribute__((vector_size(32)));

// The cast treats each row of four words as one vector, so the state must be 32-byte aligned.
__attribute__((noinline)) void permute4_avx2(std::uint64_t (*s)[4]) { detail::rounds(reinterpret_cast<u64x4*>(s)); }

// The same rounds on the same 256-bit registers where the CPU also has AVX-512VL: the compiler
// turns each rotation into one instruction and the five-way and and-not-xor steps into three-input
// logic, about half the instructions.
__attribute__((target("avx2,avx512f,avx512vl"), noinline)) void permute4_avx512vl(std::uint64_t (*s)[4]) {
  detail::rounds(reinterpret_cast<u64x4*>(s));
}

inline void permute4(std::uint64_t (*s)[4]) {
  if (simd::avx512vl())
    permute4_avx512vl(s);
  else
    permute4_avx2(s);
}

// The first `lanes` lanes of each of the four states to out[j] + off.
void extract4(const std::uint64_t (*s)[4], unsigned lanes, std::uint8_t* const out[4], std::size_t off) {
  // A rate of 168 bytes is 21 lanes: five transposes cover 20 and the tail loop copies the last.
  unsigned i = 0;
  // Four lanes of four sponges at a time: a 4x4 transpose of 64-bit words.
  for (; i + 4 <= lanes; i += 4) {
    const __m256i r0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(s[i]));
    const __m256i r1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(s[i + 1]));
    const __m256i r2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(s[i + 2]));
    const __m256i r3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(s[i + 3]));
    // The unpacks pair words of the same sponge: t0 and t2 hold those of sponges 0 and 2, t1 and
    // t3 those of 1 and 3.
    const __m256i t0 = _mm256_unpacklo_epi64(r0, r1), t1 = _mm256_unpackhi_epi64(r0, r1);
    const __m256i t2 = _mm256_unpacklo_epi64(r2, r3), t3 = _mm256_unpackhi_epi64(r2, r3);
    // 0x20 joins the low halves, giving sponges 0 and 1; 0x31 joins the high halves, giving 2 and
    // 3.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + off + 8 * i), _mm256_permute2x128_si256(t0, t2, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + off + 8 * i), _mm256_permute2x128_si256(t1, t3, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + off + 8 * i), _mm256_permute2x128_si256(t0, t2, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + off + 8 * i), _mm256_permute2x128_si256(t1, t3, 0x31));
  }
  for (; i < lanes; ++i)
    for (int j = 0; j < 4; ++j) std::memcpy(out[j] + off + 8 * i, &s[i][j], 8);
}

}  // namespace

// Pads and absorbs one block per sponge, then permutes, so the first output block is ready. len
// must be below the rate, because the domain byte goes at block[len].
X4::X4(unsigned rate_bytes, std::uint8_t domain, const std::uint8_t* const in[4], std::size_t len) noexcept
    : rate_(rate_bytes) {
  std::memset(s_, 0, sizeof s_);
  alignas(8) std::uint8_t block[200];
  for (int j = 0; j < 4; ++j) {
    std::memset(block, 0, rate_);
    if (len) std::memcpy(block, in[j], len);
    block[len] ^= domain;
    block[rate_ - 1] ^= 0x80;
    for (unsigned i = 0; i < rate_ / 8; ++i) {
      std::uint64_t w;
      std::memcpy(&w, block + 8 * i, 8);  // little-endian host
      s_[i][j] = w;
    }
  }
  // The block still holds the last message, which may be a secret seed.
  kyv_base::cleanse(block, sizeof block);
  permute4(s_);
}

X4::~X4() { kyv_base::cleanse(s_, sizeof s_); }

void X4::squeeze_blocks(std::uint8_t* const out[4], std::size_t blocks) noexcept {
  const unsigned lanes = rate_ / 8;
  for (std::size_t b = 0; b < blocks; ++b) {
    // The permutation is put off until another block is wanted, so the last block of a call costs
    // none, and a later call goes on where this one stopped.
    if (pending_) permute4(s_);
    pending_ = true;
    const std::size_t off = std::size_t(rate_) * b;
    extract4(s_, lanes, out, off);
  }
}

bool DigestSink::take(const std::uint8_t* block) noexcept {
  std::memcpy(out_, block, len_);
  // Returning false ends the job after its first block, so len_ may not exceed the rate.
  return false;
}

void run_jobs(const Job* jobs, std::size_t count) noexcept {
  alignas(32) std::uint64_t s[25][4];
  std::memset(s, 0, sizeof s);
  struct Lane {
    const Job* job;
    std::size_t off;
    bool squeezing;
  };
  Lane lane[4];
  std::size_t next = 0;
  auto start = [&](int j) {
    // Clears only column j; the other three lanes may be in the middle of a job.
    for (auto& w : s) w[j] = 0;
    // When the jobs run out the lane gets a null job and idles. It is still permuted with the
    // rest, but its output is not read.
    lane[j] = {next < count ? &jobs[next++] : nullptr, 0, false};
  };
  for (int j = 0; j < 4; ++j) start(j);
  alignas(32) std::uint8_t block[200 + 32] = {};
  alignas(32) std::uint8_t blocks[4][200 + 32] = {};
  for (;;) {
    bool busy = false;
    for (int j = 0; j < 4; ++j) {
      Lane& l = lane[j];
      if (!l.job) continue;
      busy = true;
      // A squeezing lane absorbs nothing; the next permutation alone produces its next block.
      if (l.squeezing) continue;
      const Job& b = *l.job;
      const std::size_t rest = b.len - l.off;
      const std::uint8_t* src = b.in + l.off;
      // A message that ends on a block boundary still needs a padding block: 136 bytes at rate 136
      // take one full block, then one with rest 0.
      if (rest >= b.rate) {
        l.off += b.rate;
      } else {
        // The final block: what is left, the domain byte and the last padding bit.
        std::memset(block, 0, b.rate);
        if (rest) std::memcpy(block, src, rest);
        block[rest] ^= b.domain;
        block[b.rate - 1] ^= 0x80;
        src = block;
        l.squeezing = true;
      }
      for (unsigned i = 0; i < b.rate / 8; ++i) {
        std::uint64_t w;
        std::memcpy(&w, src + 8 * i, 8);  // little-endian host
        s[i][j] ^= w;
      }
    }
    if (!busy) break;
    permute4(s);
    bool all = true;
    // The tests stop at the first failure, so lane[0].job is read only once it is known not to be
    // null.
    for (const Lane& l : lane) all = all && l.job && l.squeezing && l.job->rate == lane[0].job->rate;
    if (all) {
      // The usual case: four blocks at once, by 4x4 transposes.
      std::uint8_t* o[4] = {blocks[0], blocks[1], blocks[2], blocks[3]};
      extract4(s, lane[0].job->rate / 8, o, 0);
      // All four blocks were copied out beforehand, so restarting one lane cannot affect the
      // others' output.
      for (int j = 0; j < 4; ++j)
        if (!lane[j].job->sink->take(blocks[j])) start(j);
      continue;
    }
    for (int j = 0; j < 4; ++j) {
      Lane& l = lane[j];
      // Lanes still absorbing have no output yet, so only squeezing ones are served.
      if (!l.job || !l.squeezing) continue;
      for (unsigned i = 0; i < l.job->rate / 8; ++i) std::memcpy(block + 8 * i, &s[i][j], 8);
      if (!l.job->sink->take(block)) start(j);
    }
  }
  kyv_base::cleanse(s, sizeof s);
  kyv_base::cleanse(block, sizeof block);
  kyv_base::cleanse(blocks, sizeof blocks);
}

}  // namespace kyv_crypto::keccak

#pragma GCC pop_options
#endif
