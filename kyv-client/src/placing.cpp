#include "placing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "kyv_base/random.hpp"
#include "kyv_client/work.hpp"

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

std::expected<std::filesystem::path, ClientError> private_dir(const std::filesystem::path& parent,
                                                              std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path t = parent / detail::random_name(prefix);
    work::Listing listing;
    KYV_TRY(listing.temporary(t));
    if (::mkdir(t.c_str(), 0700) == 0) return t;
    const int err = errno;
    listing.unmade(t);
    if (err != EEXIST) return std::unexpected(ClientError(IoError::from_errno(err)));
  }
  return std::unexpected(ClientError(IoError::from_errno(EEXIST)));
}

std::expected<void, IoError> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::unexpected(IoError::from_errno(errno));
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  ::unlink(from.c_str());
  return {};
}

std::expected<void, ClientError> make_dirs(const std::filesystem::path& dir, const BeforeMake& before_make) {
  // One copy of the path, cut at a separator in turn: the folders below the nearest one that
  // exists are found upwards and made downwards, however deep the path is.
  std::string p = dir.native();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // errno of `call` on the path up to `end` (0 on success).
  const auto at = [&p](std::size_t end, auto&& call) {
    const char kept = end < p.size() ? std::exchange(p[end], '\0') : '\0';
    const int err = call(p.c_str()) == 0 ? 0 : errno;
    if (end < p.size()) p[end] = kept;
    return err;
  };
  std::vector<std::size_t> missing;  // ends of the folders to make, innermost first
  for (std::size_t end = p.size(); end > 0;) {
    struct stat st{};
    const int err = at(end, [&st](const char* s) { return ::stat(s, &st); });
    if (err == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(ClientError(IoError::from_errno(ENOTDIR)));
      break;
    }
    if (err != ENOENT) return std::unexpected(ClientError(IoError::from_errno(err)));
    missing.push_back(end);
    std::size_t slash = p.rfind('/', end - 1);
    if (slash == std::string::npos) break;  // relative: the first folder is made in "."
    while (slash > 0 && p[slash - 1] == '/') --slash;
    end = slash;  // 0 is the root, which exists
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (before_make) KYV_TRY(before_make());
    const int err = at(*it, [](const char* s) { return ::mkdir(s, 0700); });
    if (err != 0 && err != EEXIST) return std::unexpected(ClientError(IoError::from_errno(err)));
  }
  return {};
}

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace kyv_client::detail
