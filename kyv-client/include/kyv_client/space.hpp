#pragma once
// Room on disk: what a job needs in the folder it writes to, found before the job spends
// anything, and a refused write named for what it is (a full disk or quota, a read-only or
// forbidden folder, a failing disk) rather than for the file it was writing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "kyv_client/error.hpp"

namespace kyv_client::space {

// Where a job writes, what it is in words ("open report.kyv", "seal report.pdf") and how many
// bytes it needs there.
struct Target {
  std::filesystem::path folder;
  std::string job;
  std::uint64_t needed = 0;
};

// The bytes an unprivileged writer may still use in the file system holding `folder`.
[[nodiscard]] std::expected<std::uint64_t, IoError> available(const std::filesystem::path& folder);

// Reserves the first `size` bytes of the open file `fd`, which lies in `folder`; where the file
// system cannot reserve, what `folder` has available is compared instead (ENOSPC when short).
[[nodiscard]] std::expected<void, IoError> reserve(int fd, const std::filesystem::path& folder, std::uint64_t size);

// The target's WriteFailed (no space) when its bytes do not fit in its folder now; a folder
// that cannot be asked is left to the writes themselves. `spent` as for named.
[[nodiscard]] std::expected<void, ClientError> check(const Target& target, bool spent = false);

// A write the system refused (ENOSPC, EDQUOT, EROFS, EACCES, EPERM, EIO) as the target's
// WriteFailed, a full disk or quota with what its folder has free now; `spent` when the file's
// release was spent. Every other error unchanged.
[[nodiscard]] ClientError named(IoError e, const Target& target, bool spent = false);
[[nodiscard]] ClientError named(ClientError e, const Target& target, bool spent = false);

// Tests only: stands in for the file system's answers, each part that is set. None in the
// program.
struct Probe {
  std::function<std::expected<std::uint64_t, IoError>(const std::filesystem::path&)> available;
  std::function<int(int fd, std::uint64_t size)> allocate;  // 0 or the error number
};
void set_probe(Probe probe);

}  // namespace kyv_client::space
