/*
 * Declares a sponge over a 200-byte state that takes input first and then gives output of any
 * length, with one-shot helpers beside it. The named variants differ only in the rate and domain
 * byte they pass to the constructor.
 */
#pragma once
// Incremental Keccak-f[1600] sponge: SHA3-256/512 and SHAKE128/256 with repeated squeezing.
#include <array>
#include <cstdint>
#include "kyv_base/bytes.hpp"

namespace kyv_crypto::keccak {

void permute(std::uint64_t st[25]) noexcept;

class Sponge {
 public:
  Sponge(unsigned rate_bytes, std::uint8_t domain) noexcept;
  ~Sponge();
  Sponge(const Sponge&) = default;
  Sponge& operator=(const Sponge&) = default;

  void absorb(kyv_base::ByteView in) noexcept;  // only before the first squeeze
  void squeeze(kyv_base::MutByteView out) noexcept;  // may be called repeatedly
  void reset() noexcept;

 private:
  void finish() noexcept;
  std::uint64_t st_[25];
  unsigned rate_;
  unsigned pos_;
  std::uint8_t domain_;
  bool squeezing_;
};

struct Shake128 : Sponge { Shake128() noexcept : Sponge(168, 0x1f) {} };
struct Shake256 : Sponge { Shake256() noexcept : Sponge(136, 0x1f) {} };
// Shares rate 136 with Shake256, so only the domain byte, 0x06 against 0x1f, keeps their outputs
// apart for the same input.
struct Sha3_256 : Sponge { Sha3_256() noexcept : Sponge(136, 0x06) {} };
struct Sha3_512 : Sponge { Sha3_512() noexcept : Sponge(72, 0x06) {} };

std::array<std::uint8_t, 32> sha3_256(kyv_base::ByteView in) noexcept;
std::array<std::uint8_t, 64> sha3_512(kyv_base::ByteView in) noexcept;
void shake128(kyv_base::ByteView in, kyv_base::MutByteView out) noexcept;
void shake256(kyv_base::ByteView in, kyv_base::MutByteView out) noexcept;

}  // namespace kyv_crypto::keccak
