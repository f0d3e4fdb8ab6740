#include "kyv_core/bounded.hpp"

#include <algorithm>
#include <cerrno>
#include <new>

namespace kyv_core {

using kyv_format::error::IoError;

std::expected<void, IoError> Bounded::write_all(kyv_base::ByteView data) {
  if (data.empty()) return {};
  if (data.size() > capacity_ - buf_.size()) return std::unexpected(IoError::other(kOverflowText));
  const std::size_t need = buf_.size() + data.size();
  if (need > buf_.capacity()) {
    // Doubling, but never past the capacity; the old storage is wiped as it is released.
    const std::size_t grown = std::min(capacity_, std::max(need, 2 * buf_.capacity()));
    try {
      buf_.reserve(grown);
    } catch (const std::bad_alloc&) {
      return std::unexpected(IoError::from_errno(ENOMEM));
    } catch (const std::length_error&) {
      return std::unexpected(IoError::from_errno(ENOMEM));
    }
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

}  // namespace kyv_core
