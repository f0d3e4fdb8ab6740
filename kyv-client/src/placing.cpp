#include "placing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "kyv_base/random.hpp"

namespace kyv_client::detail {

std::string random_name(std::string_view prefix) {
  static constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(prefix);
  // 248 is the largest multiple of 62 below 256: no letter is more likely than another.
  while (name.size() < prefix.size() + 6) {
    for (std::uint8_t b : kyv_base::random_array<8>())
      if (b < 248 && name.size() < prefix.size() + 6) name += kAlnum[b % kAlnum.size()];
  }
  return name;
}

std::expected<void, IoError> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::unexpected(IoError::from_errno(errno));
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  ::unlink(from.c_str());
  return {};
}

std::expected<void, ClientError> make_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ClientError(IoError::from_errno(ENOTDIR)));
  }
  if (errno != ENOENT) return std::unexpected(ClientError(IoError::from_errno(errno)));
  if (dir.has_relative_path() && dir.parent_path() != dir) KYV_TRY(make_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(ClientError(IoError::from_errno(errno)));
  return {};
}

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace kyv_client::detail
