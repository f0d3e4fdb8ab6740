#pragma once
// Four Keccak sponges side by side in AVX2 registers, for sampling many polynomials from one seed.
// Callers check simd::avx2() first. Each sponge absorbs one message shorter than a block (all four of
// one length) and then squeezes whole blocks, exactly as four separate sponges would.
#include <cstddef>
#include <cstdint>

namespace kyv_crypto::keccak {

class X4 {
 public:
  X4(unsigned rate_bytes, std::uint8_t domain, const std::uint8_t* const in[4], std::size_t len) noexcept;
  ~X4();
  X4(const X4&) = delete;
  X4& operator=(const X4&) = delete;

  // Writes `blocks` rate-sized blocks to each of out[0..3].
  void squeeze_blocks(std::uint8_t* const out[4], std::size_t blocks) noexcept;

 private:
  alignas(32) std::uint64_t s_[25][4];  // lane i of sponge j is s_[i][j]
  unsigned rate_;
  bool pending_ = false;  // a permutation is due before the next block
};

// Where a job's squeezed blocks go: take() sees each block (with 32 readable bytes beyond the
// rate) and says whether it wants another.
class Sink {
 public:
  virtual bool take(const std::uint8_t* block) noexcept = 0;

 protected:
  ~Sink() = default;
};

// One sponge's work: absorb `len` bytes at `rate` with `domain`, then squeeze into `sink`.
struct Job {
  unsigned rate;
  std::uint8_t domain;
  const std::uint8_t* in;
  std::size_t len;
  Sink* sink;
};

// Runs the jobs on four lanes, each lane starting the next job as soon as its last is done, so
// short and long messages and different rates share the permutations.
void run_jobs(const Job* jobs, std::size_t count) noexcept;

// A digest of at most one block.
class DigestSink final : public Sink {
 public:
  DigestSink(std::uint8_t* out, std::size_t len) noexcept : out_(out), len_(len) {}
  bool take(const std::uint8_t* block) noexcept override;

 private:
  std::uint8_t* out_;
  std::size_t len_;
};

struct Shake128x4 : X4 {
  Shake128x4(const std::uint8_t* const in[4], std::size_t len) noexcept : X4(168, 0x1f, in, len) {}
};
struct Shake256x4 : X4 {
  Shake256x4(const std::uint8_t* const in[4], std::size_t len) noexcept : X4(136, 0x1f, in, len) {}
};

}  // namespace kyv_crypto::keccak
