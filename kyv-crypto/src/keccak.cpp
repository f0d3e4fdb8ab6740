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

}  // namespace

void permute(std::uint64_t s[25]) noexcept {
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5], d[5];
    for (int x = 0; x < 5; ++x) c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rol(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) s[i] ^= d[i % 5];
    // rho and pi
    std::uint64_t b[25];
    static constexpr unsigned kRot[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43,
                                          25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = rol(s[x + 5 * y], kRot[x + 5 * y]);
    // chi
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) s[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    s[0] ^= kRc[round];
  }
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
