#pragma once
// Streaming sealing and opening as pipelines: reading, the AEAD, the payload hash and writing run
// on separate threads of the call's workers, handing batches of chunks on through a fixed ring of
// buffers in file order. Each stage stops at the first failure; the failure that the
// single-threaded loop would have met first is the one reported, and the sinks see exactly what
// that loop would have given them.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <vector>
#include "kyv_base/workers.hpp"
#include "kyv_core/error.hpp"
#include "kyv_crypto/stream.hpp"
#include "kyv_crypto/transcript.hpp"
#include "kyv_format/container.hpp"
#include "kyv_format/io.hpp"

namespace kyv_core::detail {

// Items 0, 1, 2, ... pass through stages 0 .. S-1 in order, each stage taking them in index
// order; item j lives in slot j % slots, which stage 0 may reuse once the last stage is done
// with the item before it.
class Ring {
 public:
  Ring(std::size_t slots, std::size_t stages);
  std::size_t slots() const noexcept { return slots_; }
  // Waits until stage s may work on item j; false when the run ended before j.
  bool acquire(std::size_t s, std::uint64_t j);
  // Stage s is done with item j; `last` ends the run with item j.
  void release(std::size_t s, std::uint64_t j, bool last);
  // Ends the run at once (a stage threw).
  void abort();

 private:
  bool ready(std::size_t s, std::uint64_t j) const;
  const std::size_t slots_;
  std::mutex m_;
  std::vector<std::condition_variable> cv_;
  std::vector<std::uint64_t> done_;
  std::uint64_t end_ = std::numeric_limits<std::uint64_t>::max();
  bool aborted_ = false;
};

// A thread's share of a pipeline: in each round it runs `stage` on item round - lag, in the
// order given.
struct Step {
  std::size_t stage;
  std::uint64_t lag = 0;
};
using Job = std::vector<Step>;

// Runs the jobs together on the workers (jobs.size() <= workers.size()). `work` runs one stage
// on one item and answers whether that item ends the run.
void run_jobs(kyv_base::Workers& workers, Ring& ring, std::span<const Job> jobs,
              const std::function<bool(std::size_t stage, std::uint64_t item)>& work);

// A buffer for plaintext, allocated when first used and not zero-filled (every byte is written
// before it is read); what was touched is wiped when it is released.
class Slab {
 public:
  explicit Slab(std::size_t size) noexcept : size_(size) {}
  ~Slab() { release(); }
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
  Slab(Slab&& o) noexcept : p_(std::move(o.p_)), size_(o.size_), used_(o.used_) { o.used_ = 0; }
  Slab& operator=(Slab&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::move(o.p_);
      size_ = o.size_;
      used_ = o.used_;
      o.used_ = 0;
    }
    return *this;
  }
  // Bytes [at, at + len) for writing.
  kyv_base::MutByteView span(std::size_t at, std::size_t len) {
    if (!p_) p_.reset(new std::uint8_t[size_]);
    used_ = std::max(used_, at + len);
    return {p_.get() + at, len};
  }

 private:
  void release() noexcept {
    if (p_) kyv_base::cleanse(p_.get(), used_);
    used_ = 0;
  }
  std::unique_ptr<std::uint8_t[]> p_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// What a batch of chunks holds besides its bytes: how many chunks the later stages handle, and
// how the run ends with it, if it does.
struct BatchEnd {
  std::size_t count = 0;
  bool has_final = false;          // the last of the `count` chunks is the final one
  std::optional<error::CoreError> error;  // the run ends after `count` chunks with this

  bool ends() const noexcept { return has_final || error.has_value(); }
  void reset() noexcept {
    count = 0;
    has_final = false;
    error.reset();
  }
  // The stage failed at chunk `at`: later stages handle the chunks before it.
  void fail(std::size_t at, error::CoreError e) {
    count = at;
    has_final = false;
    error = std::move(e);
  }
};

// How the chunks are batched: `per_item` chunks to an item and `slots` items in the ring, so
// that the buffers stay a few MiB whatever the chunk size (and at most three chunks when they
// are very large). The functions below take another shape for tests only.
struct Shape {
  std::size_t per_item;
  std::size_t slots;
};
Shape shape_for(std::uint32_t chunk_size) noexcept;

// Payloads below this size stay on the caller's thread unless the caller asked for threads:
// handing a few chunks between threads costs more than it saves.
inline constexpr std::uint64_t kPipelineFrom = std::uint64_t(2) << 20;

// Threads for streaming `payload` bytes when the caller asked for `requested` (0: the choice is
// the engine's).
unsigned stream_threads(unsigned requested, std::uint64_t payload) noexcept;

// The chunk loop of sealing: reads the source one chunk ahead, encrypts, writes each record and
// feeds it to the payload hash; a source longer than `limit` is refused (LengthMismatch) at the
// read that passes it. Without workers (or with one thread) it is the plain loop; otherwise the
// stages run side by side with the same outcome. Answers the plaintext bytes read.
[[nodiscard]] std::expected<std::uint64_t, error::CoreError> seal_chunks(
    kyv_base::Workers* workers, kyv_format::io::Reader& source, kyv_format::container::Writer& writer,
    kyv_crypto::stream::StreamEncryptor& enc, kyv_crypto::transcript::PayloadHasher& payload,
    std::uint32_t chunk_size, std::uint64_t limit, std::optional<Shape> shape = std::nullopt);

// The chunk records of verification, read and hashed on separate threads when `threads` allows.
// With the engine's choice (0) the first kPipelineFrom bytes are hashed on the caller's thread
// and threads start only for a payload that goes on.
[[nodiscard]] std::expected<void, error::CoreError> hash_chunks(unsigned threads,
                                                                kyv_format::container::Reader& reader,
                                                                kyv_crypto::transcript::PayloadHasher& payload,
                                                                std::optional<Shape> shape = std::nullopt);

// The chunk records of decryption: read, hashed, decrypted (with the running total held to
// `limit`) and written to `out` in order, on stream_threads(threads, limit) threads. Answers the
// plaintext total.
[[nodiscard]] std::expected<std::uint64_t, error::CoreError> decrypt_chunks(
    unsigned threads, kyv_format::container::Reader& reader, kyv_crypto::stream::StreamDecryptor& dec,
    kyv_crypto::transcript::PayloadHasher& payload, std::uint64_t limit, kyv_format::io::Writer& out,
    std::optional<Shape> shape = std::nullopt);

}  // namespace kyv_core::detail
