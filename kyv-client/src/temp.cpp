#include "kyv_client/temp.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "kyv_base/random.hpp"
#include "kyv_client/space.hpp"
#include "kyv_client/work.hpp"
#include "kyv_core/fs_util.hpp"

namespace kyv_client::temp {
namespace {

constexpr std::array<std::string_view, 8> kPrefixes{kPartial, kSealed, kFolder, kConvert, kState, kRecord, kKey, kOlder};
constexpr std::size_t kRandomLength = 6;
// A clash of six random characters is rare; so many in a row mean the folder is full of them.
constexpr int kAttempts = 100;

struct Probe {
  std::mutex mu;
  std::shared_ptr<const std::function<int(Step, const std::filesystem::path&)>> fn;
};
Probe& probe() {
  static Probe p;
  return p;
}

// 0, or the error number the probe answers for the step.
int probed(Step step, const std::filesystem::path& path) {
  auto& p = probe();
  std::shared_ptr<const std::function<int(Step, const std::filesystem::path&)>> fn;
  {
    std::lock_guard lock(p.mu);
    fn = p.fn;
  }
  return fn ? (*fn)(step, path) : 0;
}

std::expected<void, IoError> sync_fd(int fd, const std::filesystem::path& path) {
  if (const int err = probed(Step::SyncFile, path)) return std::unexpected(IoError::from_errno(err));
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

using kyv_core::detail::parent_dir;

// Named (when asked) and made under one hold of the list, so that the end of the process
// cannot fall between the two; `make` answers 0 or an error number.
template <typename Make>
std::expected<std::filesystem::path, ClientError> make_named(const std::filesystem::path& dir, std::string_view prefix,
                                                             Record record, Make&& make) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path p = dir / random_name(prefix);
    int err = 0;
    if (record == Record::Yes) {
      work::Listing listing;
      KYV_TRY(listing.temporary(p));
      err = make(p);
      if (err != 0) listing.unmade(p);
    } else {
      err = make(p);
    }
    if (err == 0) return p;
    if (err != EEXIST) return std::unexpected(ClientError(IoError::from_errno(err)));
  }
  return std::unexpected(ClientError(IoError::from_errno(EEXIST)));
}

void remove_tree(const std::filesystem::path& p) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);  // a link inside is removed, never followed
}

}  // namespace

std::span<const std::string_view> prefixes() { return kPrefixes; }

bool is_temporary_name(std::string_view name) {
  for (std::string_view prefix : kPrefixes) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kRandomLength) continue;
    if (std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end(),
                    [](unsigned char c) { return std::isalnum(c) != 0; }))
      return true;
  }
  return false;
}

std::string random_name(std::string_view prefix) {
  static constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(prefix);
  // 248 is the largest multiple of 62 below 256: no letter is more likely than another.
  while (name.size() < prefix.size() + kRandomLength) {
    for (std::uint8_t b : kyv_base::random_array<8>())
      if (b < 248 && name.size() < prefix.size() + kRandomLength) name += kAlnum[b % kAlnum.size()];
  }
  return name;
}

// --- the file ---

std::expected<std::unique_ptr<File>, ClientError> File::create(const std::filesystem::path& dir,
                                                              std::string_view prefix, mode_t mode, Record record) {
  int fd = -1;
  KYV_TRY_LET(path, make_named(dir, prefix, record, [&](const std::filesystem::path& p) {
                fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
                if (fd < 0) return errno;
                if (record == Record::Yes) return 0;
                // No record names it: recovery knows it by its prefix, and leaves it alone while
                // this lock is held, up to its place. One removed before the lock was taken is
                // made anew under another name.
                int locked;
                while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
                }
                struct stat st{};
                const int err = locked != 0 ? errno : ::fstat(fd, &st) != 0 ? errno : st.st_nlink == 0 ? EEXIST : 0;
                if (err != 0) {
                  ::close(fd);
                  fd = -1;
                }
                return err;
              }));
  std::unique_ptr<File> file(new File(fd, std::move(path), record == Record::Yes));
  // The creation mode is masked; the file must have its mode whatever the mask says.
  if (::fchmod(fd, mode) != 0) return std::unexpected(ClientError(IoError::from_errno(errno)));
  return file;
}

File::~File() { remove(); }

std::expected<void, IoError> File::write(kyv_base::ByteView data) {
  return kyv_core::detail::write_fd(fd_, data.data(), data.size());
}

std::expected<void, IoError> File::write(std::string_view data) { return write(kyv_base::as_bytes(data)); }

std::expected<void, IoError> File::reserve(std::uint64_t size) { return space::reserve(fd_, parent_dir(path_), size); }

std::expected<void, IoError> File::sync() { return sync_fd(fd_, path_); }

// Once moved to `to`: its folder synced, then its record struck. Not known to last is not done;
// but what was moved is whole where it went, and may be the only copy there is (a one-time
// open's plaintext, a registered seal): it stays there, named, either way.
template <class Placed>
std::expected<void, ClientError> settle_placed(Placed& placed, const std::filesystem::path& to) {
  if (auto synced = sync_dir(parent_dir(to)); !synced) {
    ClientError e(synced.error());
    e.kept_at(to);
    (void)placed.forget();
    return std::unexpected(std::move(e));
  }
  if (auto struck = placed.forget(); !struck) return std::unexpected(std::move(struck.error()).kept_at(to));
  return {};
}

std::expected<void, ClientError> File::place(const std::filesystem::path& to, Replace replace) {
  const auto fail = [&](ClientError e) -> std::expected<void, ClientError> {
    remove();
    return std::unexpected(std::move(e));
  };
  if (path_.empty()) return std::unexpected(ClientError(IoError::from_errno(EBADF)));
  // Kept open (and so locked) until it is placed or gone; the sync is what says it is written.
  if (auto synced = sync(); !synced) return fail(synced.error());
  if (const int err = probed(Step::Place, to)) return fail(IoError::from_errno(err));
  if (replace == Replace::Yes) {
    if (std::rename(path_.c_str(), to.c_str()) != 0) return fail(IoError::from_errno(errno));
  } else if (auto moved = move_no_replace(path_, to); !moved) {
    // Still whole and ours: the caller may place it elsewhere, or let it go.
    if (moved.error().kind() == IoError::Kind::AlreadyExists) return std::unexpected(ClientError::output_exists(to));
    return fail(moved.error());
  }
  return settle_placed(*this, to);
}

void File::remove() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  // Gone for good before its record lets it go: a cut could otherwise bring it back (an opened
  // folder's whole zip) with no record left to find it by. A failed sync has no one to tell
  // here; the file is gone from this run either way.
  if (recorded_) (void)sync_dir(parent_dir(path_));
  (void)forget();
}

std::expected<void, ClientError> File::forget() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (path_.empty()) return {};
  const auto path = std::exchange(path_, {});
  return recorded_ ? work::forget_temporary(path) : std::expected<void, ClientError>{};
}

// --- the folder ---

std::expected<std::unique_ptr<Folder>, ClientError> Folder::create(const std::filesystem::path& parent,
                                                                  std::string_view prefix, Record record) {
  KYV_TRY_LET(path, make_named(parent, prefix, record,
                               [](const std::filesystem::path& p) { return ::mkdir(p.c_str(), 0700) == 0 ? 0 : errno; }));
  std::unique_ptr<Folder> folder(new Folder(std::move(path), record == Record::Yes));
  // The mask applies to mkdir too; the owner must still be able to fill it.
  const int d = ::open(folder->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0) return std::unexpected(ClientError(IoError::from_errno(errno)));
  const int err = ::fchmod(d, 0700) == 0 ? 0 : errno;
  ::close(d);
  if (err != 0) return std::unexpected(ClientError(IoError::from_errno(err)));
  return folder;
}

Folder::~Folder() { remove(); }

std::expected<void, ClientError> Folder::place(const std::filesystem::path& to) {
  const auto fail = [&](ClientError e) -> std::expected<void, ClientError> {
    remove();
    return std::unexpected(std::move(e));
  };
  if (const int err = probed(Step::Place, to)) return fail(IoError::from_errno(err));
  if (std::rename(path_.c_str(), to.c_str()) != 0) return fail(IoError::from_errno(errno));
  return settle_placed(*this, to);
}

void Folder::remove() noexcept {
  if (path_.empty()) return;
  remove_tree(path_);
  // As for a file: the tree's removal lasts before its record goes, or a cut could bring the
  // tree back with nothing left that names it.
  if (recorded_) (void)sync_dir(parent_dir(path_));
  (void)forget();
}

std::expected<void, ClientError> Folder::forget() noexcept {
  if (path_.empty()) return {};
  const auto path = std::exchange(path_, {});
  return recorded_ ? work::forget_temporary(path) : std::expected<void, ClientError>{};
}

// --- steps ---

std::expected<void, IoError> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return kyv_core::detail::move_no_replace(from, to);
}

std::expected<void, IoError> sync_dir(const std::filesystem::path& dir) {
  if (const int err = probed(Step::SyncFolder, dir)) return std::unexpected(IoError::from_errno(err));
  return kyv_core::detail::sync_dir(dir);
}

std::expected<void, IoError> sync_file_system(const std::filesystem::path& path) {
  if (const int err = probed(Step::SyncFileSystem, path)) return std::unexpected(IoError::from_errno(err));
  const int d = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (d < 0) return std::unexpected(IoError::from_errno(errno));
  const int err = ::syncfs(d) == 0 ? 0 : errno;
  ::close(d);
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

std::expected<void, ClientError> make_dirs(const std::filesystem::path& dir, const BeforeMake& before_make,
                                           SyncMade sync) {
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
    // A folder made by another at the same time is synced here all the same: this caller
    // may not report it made before it lasts.
    if (sync == SyncMade::Each) KYV_TRY(sync_dir(parent_dir(std::filesystem::path(p.substr(0, *it)))));
  }
  return {};
}

void set_probe(std::function<int(Step, const std::filesystem::path&)> fn) {
  auto& p = probe();
  std::lock_guard lock(p.mu);
  p.fn = fn ? std::make_shared<const std::function<int(Step, const std::filesystem::path&)>>(std::move(fn)) : nullptr;
}

}  // namespace kyv_client::temp
