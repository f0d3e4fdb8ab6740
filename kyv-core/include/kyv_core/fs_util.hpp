#pragma once
// File-system steps shared by the writers of key files and decrypted output: exclusive
// temporaries beside the target, and moving them into place without replacing anything.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include "kyv_format/io_error.hpp"

namespace kyv_core::detail {

using kyv_format::error::IoError;

struct TempFile {
  int fd = -1;
  std::filesystem::path path;
};

// Creates `dir`/`prefix` + 16 random hex digits exclusively with `mode` (less the umask).
[[nodiscard]]
std::expected<TempFile, IoError> create_temp(const std::filesystem::path& dir, std::string_view prefix, mode_t mode);

// Renames `from` to `to` unless `to` exists (AlreadyExists then); falls back to link and
// unlink where the file system cannot rename without replacing.
[[nodiscard]]
std::expected<void, IoError> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts the folder's entries on disk; a refused sync is a failed write.
[[nodiscard]] std::expected<void, IoError> sync_dir(const std::filesystem::path& dir);

// Writes everything, retrying short and interrupted writes.
[[nodiscard]] std::expected<void, IoError> write_fd(int fd, const void* data, std::size_t n);

// The folder a path's file lives in ("." for a bare name).
std::filesystem::path parent_dir(const std::filesystem::path& p);

}  // namespace kyv_core::detail
