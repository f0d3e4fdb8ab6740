#pragma once
// A size-bounded in-memory sink for plaintext that must stay in memory.
#include <cstddef>
#include "kyv_base/bytes.hpp"
#include "kyv_format/io.hpp"

namespace kyv_core {

// Holds at most `capacity` bytes. Memory is taken as data arrives (never more than the
// capacity), so a claimed size costs nothing up front; every storage released on the way, and
// the last when the sink goes, is wiped. A write that does not fit fails with "larger than
// the file says" and appends nothing; one that fits but cannot be held in memory fails with
// the system's out-of-memory error. Neither throws.
class Bounded final : public kyv_format::io::Writer {
 public:
  static constexpr const char* kOverflowText = "larger than the file says";

  explicit Bounded(std::size_t capacity) noexcept : capacity_(capacity) {}

  [[nodiscard]] std::expected<void, kyv_format::error::IoError> write_all(kyv_base::ByteView data) override;
  [[nodiscard]] std::expected<void, kyv_format::error::IoError> flush() override { return {}; }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return buf_.size(); }
  kyv_base::ByteView bytes() const noexcept { return {buf_.data(), buf_.size()}; }
  kyv_base::SecretVec take() && noexcept { return std::move(buf_); }

 private:
  std::size_t capacity_;
  kyv_base::SecretVec buf_;
};

}  // namespace kyv_core
