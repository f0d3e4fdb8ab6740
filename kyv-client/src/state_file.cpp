#include "state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "placing.hpp"

namespace kyv_client::state_file {

std::expected<void, ClientError> replace_file(const std::filesystem::path& path, std::string_view contents,
                                              std::string_view prefix) {
  const std::filesystem::path dir = detail::parent_or_dot(path);
  KYV_TRY(temp::make_dirs(dir));
  KYV_TRY_LET(file, temp::File::create(dir, prefix, 0600, temp::Record::No));
  KYV_TRY(file->write(contents));
  // Synced before the rename, so a crash leaves the old file or the new one, never a torn one;
  // the folder after it, so the new one is there after a cut.
  return file->place(path, temp::Replace::Yes);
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
