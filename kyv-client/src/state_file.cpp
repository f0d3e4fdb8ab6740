#include "state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "placing.hpp"

namespace kyv_client::state_file {
namespace {

ClientError io_errno(int err) { return ClientError(IoError::from_errno(err)); }

struct Temp {
  std::filesystem::path path;
  int fd = -1;
  bool keep = false;
  ~Temp() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::expected<void, ClientError> replace_file(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ClientError(IoError::from_error_code(ec)));

  Temp tmp;
  for (int attempt = 0;; ++attempt) {
    auto candidate = dir / detail::random_name(".tmp");
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      tmp.path = std::move(candidate);
      tmp.fd = fd;
      break;
    }
    if (errno != EEXIST || attempt >= 8) return std::unexpected(io_errno(errno));
  }
  // The creation mode is masked; the file must be 0600 whatever the mask says.
  if (::fchmod(tmp.fd, 0600) != 0) return std::unexpected(io_errno(errno));
  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t w = ::write(tmp.fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  // On disk before the rename, so a crash leaves the old file or the new one, never a torn one.
  if (::fsync(tmp.fd) != 0) return std::unexpected(io_errno(errno));
  if (::close(tmp.fd) != 0) {
    tmp.fd = -1;
    return std::unexpected(io_errno(errno));
  }
  tmp.fd = -1;
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return std::unexpected(io_errno(errno));
  tmp.keep = true;
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

}  // namespace kyv_client::state_file

namespace kyv_client::state_file {

std::expected<std::string, error::IoError> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // Without blocking, so that a FIFO at the path cannot hold the caller; the type check on the
  // open handle then refuses it, and anything else that is not a plain file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::other(std::string(kNotRegularText)));
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(IoError::from_errno(EFBIG));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    // Checked again while reading: the file may have grown since.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(IoError::from_errno(EFBIG));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kyv_client::state_file
