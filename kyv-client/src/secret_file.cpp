/*
 * Reads a secret into a buffer that already has its full size, so it need not grow and move the
 * bytes midway.
 */
#include "secret_file.hpp"

#include <cerrno>
#include <new>

namespace kyv_client::detail {

std::expected<kyv_base::SecretVec, ClientError> read_secret(kyv_format::io::Reader& in, std::uint64_t size) {
  kyv_base::SecretVec out;
  try {
    out.resize(std::size_t(size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(ClientError(IoError::from_errno(ENOMEM)));
  } catch (const std::length_error&) {
    return std::unexpected(ClientError(IoError::from_errno(ENOMEM)));
  }
  std::size_t filled = 0;
  while (filled < out.size()) {
    KYV_TRY_LET(n, in.read({out.data() + filled, out.size() - filled}));
    // The input ended early: with size 100 and 60 bytes read, the buffer is cut to 60.
    if (n == 0) break;
    filled += n;
  }
  out.resize(filled);
  return out;
}

}  // namespace kyv_client::detail
