/*
 * Provides byte streams over memory and over file descriptors, with buffering for files. Small
 * reads and writes go through a heap buffer, while large ones go straight to the descriptor
 * without disturbing byte order. A touched_ mark records how much of each buffer has held data, so
 * the destructor wipes just that part. Written data reaches the kernel through flush(), sync(),
 * close() or a full buffer, and errors met in the destructor are lost, so callers that care must
 * call close() first.
 */
#include "kyv_format/io.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kyv_format::io {

// An empty buf succeeds without a read. On failure the front of buf may already be overwritten,
// and those bytes are gone from the source.
std::expected<void, IoError> Reader::read_exact(kyv_base::MutByteView buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got));
    if (!n) {
      if (n.error().kind() == IoError::Kind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    // A zero-byte read with space still left means the source ended early. Without this exit the
    // loop would never finish.
    if (*n == 0) return std::unexpected(IoError::end_of_file());
    got += *n;
  }
  return {};
}

namespace {

// Moves pos by at most what is left, so the subtraction cannot wrap once pos starts in range. At
// the end it returns 0, which read_exact takes as end of file.
std::size_t copy_out(kyv_base::ByteView src, std::size_t& pos, kyv_base::MutByteView buf) {
  std::size_t n = std::min(buf.size(), src.size() - pos);
  if (n) std::memcpy(buf.data(), src.data() + pos, n);
  pos += n;
  return n;
}

}  // namespace

std::expected<std::size_t, IoError> MemoryReader::read(kyv_base::MutByteView buf) {
  return copy_out(data_, pos_, buf);
}

std::expected<std::size_t, IoError> ViewReader::read(kyv_base::MutByteView buf) { return copy_out(data_, pos_, buf); }

std::expected<void, IoError> MemoryWriter::write_all(kyv_base::ByteView data) {
  data_.insert(data_.end(), data.begin(), data.end());
  return {};
}

// ---- files

std::expected<std::unique_ptr<FileReader>, IoError> FileReader::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return std::make_unique<FileReader>(fd);
}

FileReader::FileReader(int fd) : fd_(fd), buf_(new std::uint8_t[kBufferSize]) {}

FileReader::~FileReader() {
  // The buffer may hold plaintext (a file being sealed).
  kyv_base::cleanse(buf_.get(), touched_);
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, IoError> FileReader::read(kyv_base::MutByteView buf) {
  if (buf.empty()) return 0;
  // New bytes are fetched only when the buffer is drained, so a direct read cannot overtake
  // buffered data.
  if (begin_ == end_) {
    // Large reads bypass the buffer.
    if (buf.size() >= kDirectRead) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) return std::unexpected(IoError::from_errno(errno));
      return std::size_t(n);
    }
    ssize_t n = ::read(fd_, buf_.get(), kBufferSize);
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    begin_ = 0;
    end_ = std::size_t(n);
    // A later, shorter fill leaves old bytes behind it, so the mark keeps the largest fill.
    touched_ = std::max(touched_, end_);
    if (n == 0) return 0;
  }
  std::size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.get() + begin_, n);
  begin_ += n;
  return n;
}

std::expected<std::unique_ptr<FileWriter>, IoError> FileWriter::create_new(const std::filesystem::path& path,
                                                                           unsigned mode) {
  int fd;
  do {
    // O_EXCL makes an existing path an error instead of overwriting it.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return std::make_unique<FileWriter>(fd);
}

FileWriter::FileWriter(int fd) : fd_(fd), buf_(new std::uint8_t[kBufferSize]) {}

FileWriter::~FileWriter() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
  }
  // The buffer may hold plaintext (a file being decrypted).
  kyv_base::cleanse(buf_.get(), touched_);
}

std::expected<void, IoError> FileWriter::write_raw(kyv_base::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    done += std::size_t(n);
  }
  return {};
}

std::expected<void, IoError> FileWriter::write_all(kyv_base::ByteView data) {
  if (fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
  if (data.size() >= kDirectWrite) {
    // The buffered bytes are older than data and must go out first; gathering both avoids an extra
    // copy.
    auto r = write_gathered({buf_.get(), len_}, data);
    len_ = 0;  // as in flush: what was written stays written
    return r;
  }
  // A piece that does not fit behind the buffered bytes empties the buffer first. The copy below
  // relies on any piece under kDirectWrite fitting in an empty buffer.
  if (len_ + data.size() > kBufferSize) {
    if (auto r = flush(); !r) return r;
  }
  if (!data.empty()) std::memcpy(buf_.get() + len_, data.data(), data.size());
  len_ += data.size();
  touched_ = std::max(touched_, len_);
  return {};
}

std::expected<void, IoError> FileWriter::write_gathered(kyv_base::ByteView first, kyv_base::ByteView second) {
  while (!first.empty()) {
    iovec v[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                  {const_cast<std::uint8_t*>(second.data()), second.size()}};
    ssize_t n = ::writev(fd_, v, 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    const std::size_t done = std::size_t(n);
    // With 20 bytes in first and 100 in second, a count of 30 ends first and skips 10 of second,
    // leaving 90 for write_raw. A count of 4 leaves 16 in first and another round.
    if (done >= first.size()) {
      second = second.subspan(done - first.size());
      first = {};
    } else {
      first = first.subspan(done);
    }
  }
  return write_raw(second);
}

std::expected<void, IoError> FileWriter::flush() {
  if (fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
  if (len_ == 0) return {};
  auto r = write_raw({buf_.get(), len_});
  // What was written stays written; on failure the rest is dropped so a retry cannot duplicate.
  len_ = 0;
  return r;
}

std::expected<void, IoError> FileWriter::sync() {
  // fsync covers only what the kernel already has, so the buffer goes first.
  if (auto r = flush(); !r) return r;
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::expected<void, IoError> FileWriter::close() {
  if (fd_ < 0) return {};
  auto r = flush();
  int rc = ::close(fd_);
  int err = errno;
  // Cleared even after an error, so the destructor cannot close the same number twice and a second
  // close() returns success. The flush error takes precedence over the close error.
  fd_ = -1;
  if (!r) return r;
  if (rc != 0 && err != EINTR) return std::unexpected(IoError::from_errno(err));
  return {};
}

}  // namespace kyv_format::io
