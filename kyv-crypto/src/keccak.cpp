#include "kyv_crypto/keccak.hpp"

#include <cstring>

namespace kyv_crypto::keccak {
namespace {

constexpr std::uint64_t kRc[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

inline std::uint64_t rol(std::uint64_t x, unsigned n) { return n ? (x << n) | (x >> (64 - n)) : x; }

// Lanes are kept in little-endian byte order, so byte i of the state is byte i%8 of lane i/8.
inline void xor_byte(std::uint64_t* st, unsigned i, std::uint8_t b) { st[i / 8] ^= std::uint64_t(b) << (8 * (i % 8)); }
inline std::uint8_t get_byte(const std::uint64_t* st, unsigned i) { return std::uint8_t(st[i / 8] >> (8 * (i % 8))); }

// Destination lane of rho-pi for each source lane: B[y, 2x + 3y] = rot(A[x, y]).
struct PiTable {
  unsigned to[25];
};
constexpr PiTable make_pi() {
  PiTable t{};
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned y = 0; y < 5; ++y) t.to[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  return t;
}
constexpr PiTable kPi = make_pi();
constexpr unsigned kRot[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43,
                               25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

}  // namespace

// The loops are unrolled completely so every index and rotation is a constant and the
// state stays in registers; rolled up, the same code is several times slower.
void permute(std::uint64_t s[25]) noexcept {
  std::uint64_t a[25];
  std::memcpy(a, s, sizeof a);
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rol(c[(x + 1) % 5], 1);
    // theta, rho and pi in one pass
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) b[kPi.to[i]] = rol(a[i] ^ d[i % 5], kRot[i]);
    // chi
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y)
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    a[0] ^= kRc[round];
  }
  std::memcpy(s, a, sizeof a);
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
    if (pos_ == rate_) {
      permute(st_);
      pos_ = 0;
    }
  }
}

void Sponge::finish() noexcept {
  xor_byte(st_, pos_, domain_);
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
