#pragma once
// SHA-256 / SHA-512 compression for hash-based signatures: many independent one-block messages that
// continue from a shared midstate, with a portable path and x86 paths chosen at run time.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kyv_crypto::sha2x {

extern const std::uint32_t kIv256[8];
extern const std::uint64_t kIv512[8];

void compress256(std::uint32_t st[8], const std::uint8_t block[64]);
void compress512(std::uint64_t st[8], const std::uint8_t block[128]);

// For i < count: digest of in[i] (one final, already padded block) compressed from mid; the first
// out_words state words are written big-endian to out[i]. out[i] may point into in[i]: every lane
// reads its whole block before anything is written.
using Many256 = void (*)(const std::uint32_t mid[8], const std::uint8_t* const* in, std::uint8_t* const* out,
                         std::size_t count, unsigned out_words);
using Many512 = void (*)(const std::uint64_t mid[8], const std::uint8_t* const* in, std::uint8_t* const* out,
                         std::size_t count, unsigned out_words);

struct Kernel256 {
  const char* name;
  Many256 many;
};
struct Kernel512 {
  const char* name;
  Many512 many;
};

// Every path this CPU can run, the portable one first.
std::span<const Kernel256> kernels256();
std::span<const Kernel512> kernels512();
// The fastest of those.
const Kernel256& best256();
const Kernel512& best512();

// Streaming SHA-512 (portable), also from a midstate.
class Sha512 {
 public:
  Sha512();
  // Continues after `done` bytes (a multiple of 128) that led to the state mid.
  Sha512(const std::uint64_t mid[8], std::uint64_t done);
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  void update(const std::uint8_t* p, std::size_t len);
  void finish(std::uint8_t out[64]);

 private:
  std::uint64_t h_[8];
  std::uint8_t buf_[128];
  std::size_t fill_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace kyv_crypto::sha2x
