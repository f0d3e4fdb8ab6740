/*
 * Implements the Keccak sponge and the SHA-3 and SHAKE one-shots on it. Input is XORed into the
 * first rate bytes of the state, with a permutation after each full block; the first squeeze()
 * applies the padding and switches to output. The position in the block is shared by both phases,
 * so reset() is needed before a new message.
 */
#include "kyv_crypto/keccak.hpp"

#include <cstring>
#include "keccak_rounds.hpp"
#include "simd.hpp"

namespace kyv_crypto::keccak {
namespace {

// Lanes are kept in little-endian byte order, so byte i of the state is byte i%8 of lane i/8.
inline void xor_byte(std::uint64_t* st, unsigned i, std::uint8_t b) { st[i / 8] ^= std::uint64_t(b) << (8 * (i % 8)); }
inline std::uint8_t get_byte(const std::uint64_t* st, unsigned i) { return std::uint8_t(st[i / 8] >> (8 * (i % 8))); }

// The rounds are force-inlined, so each of these wrappers compiles its own copy under its own
// target options.
__attribute__((noinline)) void permute_plain(std::uint64_t s[25]) noexcept { detail::rounds(s); }

#if KYV_SIMD_X86
// The same rounds with and-not and flagless rotations, where the CPU has them.
__attribute__((target("bmi,bmi2"), noinline)) void permute_bmi2(std::uint64_t s[25]) noexcept { detail::rounds(s); }
#endif

}  // namespace

void permute(std::uint64_t s[25]) noexcept {
#if KYV_SIMD_X86
  // Both paths compute the same permutation; the CPU check must come first, as the other one may
  // use instructions the CPU lacks.
  if (simd::bmi2()) return permute_bmi2(s);
#endif
  permute_plain(s);
}

Sponge::Sponge(unsigned rate_bytes, std::uint8_t domain) noexcept : rate_(rate_bytes), domain_(domain) { reset(); }

Sponge::~Sponge() { kyv_base::cleanse(st_, sizeof st_); }

void Sponge::reset() noexcept {
  std::memset(st_, 0, sizeof st_);
  pos_ = 0;
  squeezing_ = false;
}

void Sponge::absorb(kyv_base::ByteView in) noexcept {
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
  // Whole aligned blocks go in lane by lane.
  while (n > 0) {
    // With rate 136, position 130 and 200 bytes of input, 6 bytes fill the block, 136 go in here
    // and 58 follow singly.
    if (pos_ == 0 && n >= rate_) {
      for (unsigned i = 0; i < rate_ / 8; ++i) {
        std::uint64_t lane;
        std::memcpy(&lane, p + 8 * i, 8);
        st_[i] ^= lane;  // little-endian host
      }
      permute(st_);
      p += rate_;
      n -= rate_;
      continue;
    }
    xor_byte(st_, pos_++, *p++);
    --n;
    // A full block is permuted at once, so the position stays below the rate and finish() has room
    // for the domain byte.
    if (pos_ == rate_) {
      permute(st_);
      pos_ = 0;
    }
  }
}

void Sponge::finish() noexcept {
  xor_byte(st_, pos_, domain_);
  // XOR lets both padding marks share a byte when only one is free: 0x1f and 0x80 give 0x9f.
  xor_byte(st_, rate_ - 1, 0x80);
  permute(st_);
  pos_ = 0;
  squeezing_ = true;
}

void Sponge::squeeze(kyv_base::MutByteView out) noexcept {
  if (!squeezing_) finish();
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    if (pos_ == rate_) {
      permute(st_);
      pos_ = 0;
    }
    if (pos_ == 0 && n >= rate_) {
      std::memcpy(p, st_, rate_);  // little-endian host
      p += rate_;
      n -= rate_;
      // Marks the block as used up; the permutation waits until more output is wanted.
      pos_ = rate_;
      continue;
    }
    *p++ = get_byte(st_, pos_++);
    --n;
  }
}

std::array<std::uint8_t, 32> sha3_256(kyv_base::ByteView in) noexcept {
  Sha3_256 s;
  s.absorb(in);
  std::array<std::uint8_t, 32> o;
  s.squeeze(o);
  return o;
}

std::array<std::uint8_t, 64> sha3_512(kyv_base::ByteView in) noexcept {
  Sha3_512 s;
  s.absorb(in);
  std::array<std::uint8_t, 64> o;
  s.squeeze(o);
  return o;
}

void shake128(kyv_base::ByteView in, kyv_base::MutByteView out) noexcept {
  Shake128 s;
  s.absorb(in);
  s.squeeze(out);
}

void shake256(kyv_base::ByteView in, kyv_base::MutByteView out) noexcept {
  Shake256 s;
  s.absorb(in);
  s.squeeze(out);
}

}  // namespace kyv_crypto::keccak
