/*
 * Low-level POSIX file steps for putting a new file in place without overwriting an existing one.
 * The caller creates a temporary file beside the target, fills it with write_fd, moves it with
 * move_no_replace and then calls sync_dir so that the new name lasts through a crash. Failures
 * carry the errno of the failing call.
 */
#include "kyv_core/fs_util.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include "kyv_base/codec.hpp"
#include "kyv_crypto/random.hpp"

namespace kyv_core::detail {

// A bare name such as out.bin has an empty parent, which open would reject, so it becomes the
// current directory.
std::filesystem::path parent_dir(const std::filesystem::path& p) {
  auto d = p.parent_path();
  return d.empty() ? std::filesystem::path(".") : d;
}

std::expected<TempFile, IoError> create_temp(const std::filesystem::path& dir, std::string_view prefix, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    auto suffix = kyv_base::hex_encode(kyv_crypto::random_bytes<8>());
    auto path = dir / (std::string(prefix) + suffix);
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return TempFile{fd, std::move(path)};
    // A name clash is retried with a fresh suffix; attempts 0 to 8 give nine tries before EEXIST
    // is returned.
    if (errno != EEXIST || attempt >= 8) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return std::unexpected(IoError::from_errno(err));
  // No atomic rename-without-replace here: a hard link refuses an existing name just as well.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  ::unlink(from.c_str());
  return {};
}

std::expected<void, IoError> sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int err = r == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

std::expected<void, IoError> write_fd(int fd, const void* data, std::size_t n) {
  auto p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A write may take fewer bytes than asked: with 10 left and 4 written, the loop goes on with
    // 6.
    p += w;
    n -= std::size_t(w);
  }
  return {};
}

}  // namespace kyv_core::detail
