/*
 * Opens a regular file for sealing and detects whether it changed or failed while it was read.
 * Opening records the file's identity, size and times; the readers handed out add their byte
 * counts and first failure to a tally shared with the InputFile; finish compares both with the
 * file's present state. Call finish after the last read and before relying on the sealed result,
 * since a change is reported nowhere else once the file is open.
 */
#include "kyv_client/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "text.hpp"

namespace kyv_client::input {
namespace {

// For messages only; system calls get the path's original bytes.
std::string shown(const std::filesystem::path& path) { return detail::lossy(path.string()); }

// The change time is kept beside the modification time because a program can set the latter back
// after a same-size rewrite, which still moves the former.
Snapshot snapshot_of(const struct stat& st) {
  return Snapshot{.dev = st.st_dev,
                  .ino = st.st_ino,
                  .size = std::uint64_t(st.st_size),
                  .mtime = st.st_mtim,
                  .ctime = st.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same(const Snapshot& a, const Snapshot& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
         same_time(a.ctime, b.ctime);
}

// Keeps the kind of the system error, so callers can still branch on it after the path is added to
// the text.
IoError named_io(const std::filesystem::path& path, int err) {
  const IoError plain = IoError::from_errno(err);
  return IoError(plain.kind(), fmt::format("cannot read {}: {}", shown(path), plain.message()));
}

// Counts what it passes on and keeps the first failure in its file.
class CountingReader final : public kyv_format::io::Reader {
 public:
  CountingReader(std::unique_ptr<kyv_format::io::FileReader> inner, std::filesystem::path path,
                 std::shared_ptr<InputFile::Tally> tally)
      : inner_(std::move(inner)), path_(std::move(path)), tally_(std::move(tally)) {}
  std::expected<std::size_t, IoError> read(kyv_base::MutByteView buf) override {
    auto n = inner_->read(buf);
    if (!n) {
      // An interrupted read can be retried, so it goes back unchanged and is not recorded;
      // recording it would make finish fail a file that was then read in full.
      if (n.error().kind() == IoError::Kind::Interrupted) return n;
      // A failure without a system error number is stored as EIO, so the tally has a number to
      // report.
      const int err = n.error().os_error() != 0 ? n.error().os_error() : EIO;
      if (!tally_->failure) tally_->failure = err;
      return std::unexpected(named_io(path_, err));
    }
    tally_->read += *n;
    return n;
  }

 private:
  std::unique_ptr<kyv_format::io::FileReader> inner_;
  std::filesystem::path path_;
  std::shared_ptr<InputFile::Tally> tally_;
};

}  // namespace

ClientError read_error(const std::filesystem::path& path, int err) { return ClientError(named_io(path, err)); }

ClientError changed_error(const std::filesystem::path& path) {
  return ClientError::invalid(
      fmt::format("{} changed while it was being sealed, so nothing was sent: wait until nothing is writing to it, "
                  "then send it again",
                  shown(path)));
}

// Returns nothing for a regular file. The symbolic link case can arise only from lstat, as stat
// and fstat describe the link's target.
std::optional<ClientError> not_regular(const std::filesystem::path& path, mode_t mode) {
  const char* what = nullptr;
  switch (mode & S_IFMT) {
    case S_IFREG: return std::nullopt;
    case S_IFDIR: what = "a folder"; break;
    case S_IFLNK: what = "a symbolic link"; break;
    case S_IFIFO: what = "a named pipe"; break;
    case S_IFSOCK: what = "a socket"; break;
    case S_IFCHR:
    case S_IFBLK: what = "a device"; break;
    default: what = "not a regular file"; break;
  }
  return ClientError::invalid(
      fmt::format("cannot send {}: it is {}; only regular files and folders can be sent", shown(path), what));
}

std::expected<InputFile, ClientError> InputFile::open(const std::filesystem::path& path, Links links) {
  // Looked at before it is opened: opening a pipe or a device can block or act on the device.
  struct stat before{};
  const int looked = links == Links::Follow ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before);
  if (looked != 0) return std::unexpected(read_error(path, errno));
  if (auto refused = not_regular(path, before.st_mode)) return std::unexpected(std::move(*refused));

  // A pipe put in place after the look could block the open, which O_NONBLOCK prevents; O_NOCTTY
  // keeps a terminal from becoming the controlling one. With Links::Refuse, a link swapped in
  // makes the open itself fail.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(read_error(path, errno));
  // Owns the descriptor from here, so each early return below closes it.
  InputFile file(path, fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(read_error(path, errno));
  // Swapped between the look and the open: judged by what was opened.
  if (auto refused = not_regular(path, st.st_mode)) return std::unexpected(std::move(*refused));
  // Catches one regular file replaced by another, which the type check alone would let through.
  if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) return std::unexpected(changed_error(path));
  // Non-blocking mode was wanted only for the open, so it is cleared before any reader is handed
  // out.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(read_error(path, errno));
  // Taken from the open descriptor, not from the earlier look at the path, so finish compares the
  // same file with itself.
  file.snap_ = snapshot_of(st);
  return file;
}

// The tally is copied rather than moved, so the moved-from object still has one and failed() on it
// does not dereference null.
InputFile::InputFile(InputFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      snap_(o.snap_),
      tally_(o.tally_) {}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Shares the slot that CountingReader fills: the first failure stays, and finish reports it.
void InputFile::failed(int err) noexcept {
  if (!tally_->failure) tally_->failure = err;
}

// The duplicate shares its file offset with fd_, so a second reader continues where the first
// stopped, and both add to the same count.
std::expected<std::unique_ptr<kyv_format::io::Reader>, ClientError> InputFile::reader() {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(read_error(path_, errno));
  return std::make_unique<CountingReader>(std::make_unique<kyv_format::io::FileReader>(fd), path_, tally_);
}

std::expected<void, ClientError> InputFile::finish(bool whole) const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return std::unexpected(read_error(path_, errno));
  // Checked before the recorded failure, so a file that both changed and failed to read is
  // reported as changed.
  if (!same(snapshot_of(st), snap_)) return std::unexpected(changed_error(path_));
  if (tally_->failure) return std::unexpected(read_error(path_, *tally_->failure));
  // With `whole`, the count must equal the size at opening: 600 bytes read of 1000 is an error
  // even if the file's times never moved. Without it, a partial read is accepted.
  if (whole && tally_->read != snap_.size) return std::unexpected(changed_error(path_));
  return {};
}

}  // namespace kyv_client::input
