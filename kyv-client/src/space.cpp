/*
 * Finds out whether an output will fit and gives write failures a target, a job and sizes. check
 * compares free space with the need, reserve claims the blocks on an open file, and named rewrites
 * errors that come up later. Both system questions go first to a probe that set_probe can install.
 * When the free space cannot be read, check and reserve let the work go on.
 */
#include "kyv_client/space.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

namespace kyv_client::space {
namespace {

struct Seam {
  std::mutex mu;
  std::shared_ptr<const Probe> probe;
};

Seam& seam() {
  // Never destroyed: work the process ends around may still ask.
  static Seam* s = new Seam;
  return *s;
}

// Hands out a shared copy, so the probe runs outside the lock and stays alive even if set_probe
// replaces it meanwhile.
std::shared_ptr<const Probe> current_probe() {
  std::lock_guard lock(seam().mu);
  return seam().probe;
}

int allocate(int fd, std::uint64_t size) {
  if (auto p = current_probe(); p && p->allocate) return p->allocate(fd, size);
  // Not posix_fallocate: where the file system cannot allocate, glibc writes every block
  // instead, and the open would then write its plaintext's size twice. There the free space is
  // checked.
  while (::fallocate(fd, 0, 0, off_t(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::expected<std::uint64_t, IoError> available(const std::filesystem::path& folder) {
  if (auto p = current_probe(); p && p->available) return p->available(folder);
  struct statvfs st{};
  if (::statvfs(folder.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes.
  return std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
}

std::expected<void, IoError> reserve(int fd, const std::filesystem::path& folder, std::uint64_t size) {
  // fallocate refuses a length of zero with EINVAL, so an empty output must not get that far.
  if (size == 0) return {};
  const int rc = allocate(fd, size);
  if (rc == 0) return {};
  // Only a file system that cannot allocate leads to the comparison below; any other error, ENOSPC
  // included, is final.
  if (rc != EOPNOTSUPP) return std::unexpected(IoError::from_errno(rc));
  auto room = available(folder);
  if (room && *room < size) return std::unexpected(IoError::from_errno(ENOSPC));
  return {};
}

std::expected<void, ClientError> check(const Target& target, bool spent) {
  auto room = available(target.folder);
  if (room && *room < target.needed)
    return std::unexpected(ClientError::write_failed(target.folder, target.job, IoError::from_errno(ENOSPC),
                                                     target.needed, *room, spent));
  return {};
}

ClientError named(IoError e, const Target& target, bool spent) {
  // These errors concern the place written to, so naming the folder helps; others pass through as
  // they are.
  switch (e.os_error()) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EPERM:
    case EIO: break;
    default: return ClientError(std::move(e));
  }
  std::optional<std::uint64_t> free;
  // Free space is given for ENOSPC alone: under a quota, say, the file system may have plenty and
  // the figure would mislead.
  if (e.os_error() == ENOSPC) {
    if (auto room = available(target.folder)) free = *room;
  }
  return ClientError::write_failed(target.folder, target.job, std::move(e), target.needed, free, spent);
}

ClientError named(ClientError e, const Target& target, bool spent) {
  if (e.kind() != ClientError::Kind::Io) return e;
  // The new error is built from the IoError alone, so the path of a kept output has to be carried
  // over.
  return named(e.io(), target, spent).kept_at(e.kept());
}

void set_probe(Probe p) {
  std::lock_guard lock(seam().mu);
  // A probe with neither function is stored as null, which brings the system calls back.
  seam().probe = (p.available || p.allocate) ? std::make_shared<const Probe>(std::move(p)) : nullptr;
}

}  // namespace kyv_client::space
