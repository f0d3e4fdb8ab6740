#include "kyv_core/bounded.hpp"

namespace kyv_core {

Bounded::Bounded(std::size_t capacity) : capacity_(capacity) { buf_.reserve(capacity); }

std::expected<void, kyv_format::error::IoError> Bounded::write_all(kyv_base::ByteView data) {
  if (data.empty()) return {};
  if (data.size() > capacity_ - buf_.size()) return std::unexpected(kyv_format::error::IoError::other(kOverflowText));
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

}  // namespace kyv_core
