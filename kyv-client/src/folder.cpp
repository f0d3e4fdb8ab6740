#include "kyv_client/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kyv_base/bytes.hpp"
#include "kyv_base/utf8.hpp"
#include "kyv_core/fs_util.hpp"
#include "kyv_client/input.hpp"
#include "kyv_client/work.hpp"
#include "folder_write.hpp"
#include "placing.hpp"
#include "text.hpp"

namespace kyv_client::folder {
namespace {

bool forbidden_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  constexpr std::u32string_view kForbidden = U"\"*:<>?\\|";
  return kForbidden.find(c) != std::u32string_view::npos;
}

// Names that some systems open as devices whatever the extension.
bool reserved_device(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  std::ranges::transform(stem, stem.begin(), [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; });
  constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::ranges::find(kNames, stem) != kNames.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

std::optional<std::string_view> check_component(std::string_view c) {
  if (c.empty()) return "empty or absolute path component";
  if (c == "." || c == "..") return "relative path component";
  for (std::size_t i = 0; i < c.size();) {
    char32_t cp = 0;
    const std::size_t n = kyv_base::utf8::decode(c, i, cp);
    if (n == 0 || forbidden_char(cp)) return "character not allowed in file names";
    i += n;
  }
  if (c.back() == ' ' || c.back() == '.') return "name ends with a dot or space";
  if (reserved_device(c)) return "reserved device name";
  return std::nullopt;
}

constexpr std::size_t kCopyBuffer = 8192;

ClientError io_errno() { return ClientError(IoError::from_errno(errno)); }
ClientError io_ec(const std::error_code& ec) { return ClientError(IoError::from_error_code(ec)); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string rejected_text(std::string_view why) { return fmt::format("folder cannot be extracted safely: {}", why); }

// Copies one entry into `out`, at most `allowed` + 1 bytes; the count copied.
std::expected<std::uint64_t, ClientError> copy_entry(zip_file_t* in, kyv_format::io::FileWriter& out,
                                                     std::uint64_t allowed) {
  std::array<std::uint8_t, kCopyBuffer> buf{};
  std::uint64_t total = 0;
  while (total <= allowed) {
    const std::uint64_t want = std::min<std::uint64_t>(buf.size(), allowed - total + 1);
    const zip_int64_t n = zip_fread(in, buf.data(), want);
    if (n < 0) return std::unexpected(bad(zip_file_get_error(in)));
    if (n == 0) break;
    if (auto w = out.write_all({buf.data(), std::size_t(n)}); !w) return std::unexpected(ClientError(w.error()));
    total += std::uint64_t(n);
  }
  std::fill(buf.begin(), buf.end(), 0);
  return total;
}

// The Unix file type an entry records, or 0 when it records none.
std::uint32_t recorded_type(zip_t* zip, zip_uint64_t idx, bool& dos_dir) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  dos_dir = false;
  if (zip_file_get_external_attributes(zip, idx, 0, &opsys, &attr) != 0) return 0;
  if (opsys == ZIP_OPSYS_DOS) {
    dos_dir = (attr & 0x10) != 0;
    return 0;
  }
  if (opsys != ZIP_OPSYS_UNIX) return 0;
  return (attr >> 16) & S_IFMT;
}

// The bytes the archive's files declare, counted no further than `cap`.
std::expected<std::uint64_t, ClientError> declared_size(zip_t* zip, zip_uint64_t count, std::uint64_t cap) {
  std::uint64_t sum = 0;
  for (zip_uint64_t i = 0; i < count && sum < cap; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip, i, 0, &st) != 0) return std::unexpected(bad(zip_get_error(zip)));
    if (st.valid & ZIP_STAT_SIZE) sum += std::min<std::uint64_t>(st.size, cap - sum);
  }
  return sum;
}


// True when a file made with mode 0600 gets exactly that under this process's umask, so that
// no fchmod is needed. The umask is read without changing it: other threads may be making files.
bool umask_keeps_private() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Umask:")) continue;
    unsigned mask = 0777;
    if (std::sscanf(line.c_str() + 6, "%o", &mask) != 1) return false;
    return (mask & 0600) == 0;
  }
  return false;
}

// Makes `path` for writing, exclusively and never through a link, with mode 0600 (set again
// when the umask may have taken bits); a name already there is a duplicate entry.
std::expected<int, ClientError> open_private(const std::filesystem::path& path, bool chmod) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(bad_msg(fmt::format("duplicate entry {}", detail::lossy(path.filename().string()))));
    return std::unexpected(io_errno());
  }
  if (chmod && ::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(ClientError(IoError::from_errno(e)));
  }
  return fd;
}

// Files whose bytes are read already are made and written by a few threads: making a file
// costs far more than reading a small entry, so the one reader keeps them busy. The reader
// keeps every check and every limit; the writers only make, write and close.
class Writers {
 public:
  static constexpr std::size_t kMaxHeldBytes = std::size_t(4) << 20;
  static constexpr std::size_t kMaxHeldFiles = 1024;

  explicit Writers(unsigned threads) : chmod_(!umask_keeps_private()) {
    for (unsigned i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer writers; the reader writes itself when there are none
      }
    }
  }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;
  // Files not yet written are dropped: the caller removes the tree on failure.
  ~Writers() {
    failed_.store(true);
    (void)finish();
  }

  // Hands the file over, or writes it here when no writer runs; false once a write failed.
  bool put(std::filesystem::path path, kyv_base::SecretVec data) {
    if (threads_.empty()) {
      if (auto r = write_file(path, data); !r) fail(std::move(r.error()));
      return !failed_.load();
    }
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] {
      return failed_.load() || (held_bytes_ + data.size() <= kMaxHeldBytes && jobs_.size() < kMaxHeldFiles) ||
             jobs_.empty();
    });
    if (failed_.load()) return false;
    held_bytes_ += data.size();
    jobs_.push_back({std::move(path), std::move(data)});
    lock.unlock();
    ready_.notify_one();
    return true;
  }
  bool failed() const { return failed_.load(); }

  // Waits for every file handed over; the first error any writer met.
  std::expected<void, ClientError> finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

  std::expected<void, ClientError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) const {
    KYV_TRY_LET(fd, open_private(path, chmod_));
    if (auto written = kyv_core::detail::write_fd(fd, data.data(), data.size()); !written) {
      ::close(fd);
      return std::unexpected(ClientError(written.error()));
    }
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(io_errno());
    return {};
  }

 private:
  struct Job {
    std::filesystem::path path;
    kyv_base::SecretVec data;
  };

  void fail(ClientError e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(e);
    failed_.store(true);
    room_.notify_all();
  }

  void work() {
    while (true) {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      if (!failed_.load()) {
        if (auto r = write_file(job.path, job.data); !r) fail(std::move(r.error()));
      }
      lock.lock();
      held_bytes_ -= job.data.size();
      lock.unlock();
      room_.notify_one();
    }
  }

  const bool chmod_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Job> jobs_;
  std::size_t held_bytes_ = 0;
  bool done_ = false;
  std::atomic<bool> failed_{false};
  std::optional<ClientError> error_;
  std::vector<std::thread> threads_;
};

// Reads one entry whole into `data`, at most `allowed` + 1 bytes, in one read where it can.
std::expected<void, ClientError> read_entry(zip_file_t* in, kyv_base::SecretVec& data, std::uint64_t allowed) {
  while (data.size() <= allowed) {
    const std::size_t at = data.size();
    const std::size_t want = std::size_t(allowed - at + 1);
    data.resize(at + want);
    const zip_int64_t n = zip_fread(in, data.data() + at, want);
    if (n < 0) return std::unexpected(bad(zip_file_get_error(in)));
    data.resize(at + std::size_t(n));
    if (n == 0) break;
  }
  return {};
}

// Extraction into the private folder `temp`; the caller cleans up on failure. With a room, the
// declared sizes are held against its folder's free space first, and kept as what it needs.
std::expected<void, ClientError> extract_into(int fd, std::uint64_t zip_size, const std::filesystem::path& temp,
                                              const ExtractLimits& limits, std::optional<space::Target>& room) {
  // The archive owns the stream (and its descriptor) from here on; nothing is closed twice.
  FILE* stream = ::fdopen(fd, "rb");
  if (!stream) {
    ClientError e = io_errno();
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &ze);
  if (!source) std::fclose(stream);
  ZipPtr zip(source ? zip_open_from_source(source, ZIP_RDONLY, &ze) : nullptr);
  if (!zip) {
    if (source) zip_source_free(source);
    ClientError e = bad(&ze);
    zip_error_fini(&ze);
    return std::unexpected(std::move(e));
  }
  zip_error_fini(&ze);
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) return std::unexpected(bad(zip_get_error(zip.get())));
  if (std::uint64_t(count) > limits.max_entries)
    return std::unexpected(bad_msg(fmt::format("folder has {} entries (limit {})", count, limits.max_entries)));

  const std::uint64_t budget = extraction_budget(zip_size, limits);
  if (room) {
    KYV_TRY_LET(expanded, declared_size(zip.get(), zip_uint64_t(count), budget));
    room->needed = expanded;
    KYV_TRY(space::check(*room, true));
  }
  // Bytes written together with the charge of every folder made, and the files and folders
  // made: folders implied by names cost disk and time like listed ones.
  std::uint64_t total = 0, made = 0;
  const auto count_one = [&]() -> std::expected<void, ClientError> {
    if (made >= limits.max_entries)
      return std::unexpected(bad_msg(fmt::format("folder has more than {} files and folders", limits.max_entries)));
    ++made;
    return {};
  };
  const temp::BeforeMake make_folder = [&]() -> std::expected<void, ClientError> {
    KYV_TRY(count_one());
    if (kFolderCharge > budget - total)
      return std::unexpected(bad_msg(fmt::format("folder expands beyond the size limit ({} bytes)", budget)));
    total += kFolderCharge;
    return {};
  };
  // Entries this small are read whole and handed to the writers; larger ones are written here.
  constexpr std::uint64_t kHandOver = std::uint64_t(1) << 20;
  const unsigned threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()) - 1);
  std::optional<Writers> writers;
  std::filesystem::path made_parent;
  for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
    if (writers && writers->failed()) break;
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip.get(), i, 0));
    if (!file) return std::unexpected(bad(zip_get_error(zip.get())));
    const char* raw = zip_get_name(zip.get(), i, ZIP_FL_ENC_RAW);
    if (!raw) return std::unexpected(bad(zip_get_error(zip.get())));
    const std::string_view name(raw);
    if (!kyv_base::utf8::valid(name)) return std::unexpected(bad_msg("entry name is not UTF-8"));
    KYV_TRY_LET(target, entry_path(temp, name));
    bool dos_dir = false;
    const std::uint32_t type = recorded_type(zip.get(), i, dos_dir);
    if (type != 0 && type != S_IFREG && type != S_IFDIR)
      return std::unexpected(bad_msg(fmt::format("{} is not a regular file or folder", detail::debug_quoted(name))));
    if (target.is_folder || type == S_IFDIR || dos_dir) {
      KYV_TRY(temp::make_dirs(target.path, make_folder, temp::SyncMade::Later));
      continue;
    }
    // Files of one folder come together: its folder is looked for once, not once a file.
    if (auto parent = target.path.parent_path(); parent != made_parent) {
      KYV_TRY(temp::make_dirs(parent, make_folder, temp::SyncMade::Later));
      made_parent = std::move(parent);
    }
    KYV_TRY(count_one());
    zip_stat_t st;
    if (zip_stat_index(zip.get(), i, 0, &st) != 0) return std::unexpected(bad(zip_get_error(zip.get())));
    const bool declared = (st.valid & ZIP_STAT_SIZE) != 0;
    const auto too_big = [&] {
      return std::unexpected(bad_msg(fmt::format("folder expands beyond the size limit ({} bytes)", budget)));
    };
    // The count never relies on the declared size; an archive that lies about it is damaged
    // or made to mislead other readers.
    const auto misdeclared = [&] {
      return std::unexpected(
          bad_msg(fmt::format("{} is not the size the archive declares", detail::debug_quoted(name))));
    };
    if (declared && st.size <= kHandOver && threads > 0) {
      // One more byte than declared is enough to see a lie.
      kyv_base::SecretVec data;
      data.reserve(std::size_t(std::min(st.size, budget - total)) + 1);
      KYV_TRY(read_entry(file.get(), data, std::min(st.size, budget - total)));
      if (data.size() > budget - total) return too_big();
      total += data.size();
      if (st.size != data.size()) return misdeclared();
      if (!writers) writers.emplace(threads);
      if (!writers->put(std::move(target.path), std::move(data))) break;
      continue;
    }
    KYV_TRY_LET(out, new_private_file(target.path));
    KYV_TRY_LET(copied, copy_entry(file.get(), *out, budget - total));
    if (copied > budget - total) return too_big();
    total += copied;
    if (declared && st.size != copied) return misdeclared();
    if (auto closed = out->close(); !closed) return std::unexpected(ClientError(closed.error()));
  }
  if (writers) KYV_TRY(writers->finish());
  return {};
}

}  // namespace

std::optional<std::string_view> check_entry_name(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name.size() > 4096) return "name too long";
  std::size_t start = 0;
  for (std::size_t depth = 1;; ++depth) {
    const auto slash = name.find('/', start);
    const auto component = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto reason = check_component(component)) return reason;
    if (slash == std::string_view::npos) {
      static_assert(kMaxDepth == 64, "the reason names the depth");
      if (depth > kMaxDepth) return "nested more than 64 levels deep";
      return std::nullopt;
    }
    start = slash + 1;
  }
}

ClientError zip_err(zip_error_t* error) {
  if (zip_error_system_type(error) == ZIP_ET_SYS) {
    return ClientError(IoError::from_errno(zip_error_code_system(error)));
  }
  return ClientError::other(fmt::format("zip: {}", zip_error_strerror(error)));
}

ClientError bad(zip_error_t* error) {
  if (zip_error_system_type(error) == ZIP_ET_SYS) return ClientError(IoError::from_errno(zip_error_code_system(error)));
  return ClientError::rejected(rejected_text(zip_error_strerror(error)));
}

ClientError bad_msg(std::string text) { return ClientError::rejected(rejected_text(text)); }

std::uint64_t extraction_budget(std::uint64_t zip_size, const ExtractLimits& limits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t grown = kMax;
  if (limits.ratio == 0 || zip_size <= kMax / limits.ratio) {
    grown = zip_size * limits.ratio;
    grown = grown > kMax - limits.slack ? kMax : grown + limits.slack;
  }
  return std::min(limits.max_bytes, grown);
}

TempZip::~TempZip() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kyv_client::folder

namespace kyv_client::folder::writer {

std::expected<void, ClientError> add_tree(Listing& listing, const std::filesystem::path& folder,
                                          const std::string& prefix) {
  std::vector<std::string> names;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(input::read_error(folder, ec.value()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(input::read_error(folder, ec.value()));
      names.push_back(it->path().filename().native());
    }
    if (ec) return std::unexpected(input::read_error(folder, ec.value()));
  }
  std::stable_sort(names.begin(), names.end());
  for (const std::string& file_name : names) {
    const std::filesystem::path path = folder / file_name;
    if (!kyv_base::utf8::valid(file_name))
      return std::unexpected(ClientError::config(fmt::format("{} has a name that is not UTF-8", path.string())));
    std::string name = prefix + file_name;
    if (auto reason = check_entry_name(name))
      return std::unexpected(ClientError::config(fmt::format("cannot send {}: {}", path.string(), *reason)));
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(input::read_error(path, errno));
    if (S_ISREG(st.st_mode)) {
      if (++listing.count <= listing.keep) listing.entries.push_back({std::move(name), std::uint64_t(st.st_size), false});
    } else if (S_ISDIR(st.st_mode)) {
      if (++listing.count <= listing.keep) listing.entries.push_back({name, 0, true});
      KYV_TRY(add_tree(listing, path, name + "/"));
    } else {
      return std::unexpected(ClientError::config(
          fmt::format("cannot send {}: only regular files and folders can be sent (no links)", path.string())));
    }
  }
  return {};
}

}  // namespace kyv_client::folder::writer

namespace kyv_client::folder {

std::expected<TempZip, ClientError> zip_dir(const std::filesystem::path& folder, const ExtractLimits& limits) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(input::read_error(folder, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ClientError::config(fmt::format("{} is not a folder", folder.string())));
  // Whatever no recipient may open is refused before anything is read or written.
  writer::Listing listing{.entries = {}, .count = 0, .keep = limits.max_entries};
  KYV_TRY(add_tree(listing, folder, ""));
  const auto& entries = listing.entries;
  if (listing.count > limits.max_entries)
    return std::unexpected(ClientError::config(
        fmt::format("cannot send {}: folder has {} entries (limit {})", folder.string(), listing.count, limits.max_entries)));
  if (const std::uint64_t expanded = writer::expanded_size(entries); expanded > limits.max_bytes)
    return std::unexpected(ClientError::config(fmt::format("cannot send {}: folder expands to {} bytes (limit {})",
                                                           folder.string(), expanded, limits.max_bytes)));

  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(io_ec(ec));
  KYV_TRY_LET(dir, temp::Folder::create(tmp, temp::kFolder));
  const auto zip_path = dir->path() / "folder.zip";
  TempZip result(std::move(dir), zip_path, -1);
  const int fd = ::open(result.path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(io_errno());
  TempZip owned = TempZip::with_fd(std::move(result), fd);
  if (::fchmod(fd, 0600) != 0) return std::unexpected(io_errno());
  KYV_TRY(writer::write_zip(fd, folder, entries, limits));
  if (::fdatasync(fd) != 0) return std::unexpected(io_errno());
  return owned;
}

std::expected<EntryPath, ClientError> entry_path(const std::filesystem::path& root, std::string_view name) {
  EntryPath out{root, false};
  std::string_view rest = name;
  if (rest.ends_with('/')) {
    rest.remove_suffix(1);
    out.is_folder = true;
  }
  if (auto reason = check_entry_name(rest))
    return std::unexpected(
        bad_msg(fmt::format("unsafe entry {}: {}", detail::debug_quoted(name), *reason)));
  std::size_t start = 0;
  while (true) {
    const auto slash = rest.find('/', start);
    out.path /= std::string(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::expected<std::unique_ptr<kyv_format::io::FileWriter>, ClientError> new_private_file(const std::filesystem::path& path) {
  KYV_TRY_LET(fd, open_private(path, true));
  return std::make_unique<kyv_format::io::FileWriter>(fd);
}

std::expected<void, ClientError> extract(int zip_fd, std::uint64_t zip_size, const std::filesystem::path& destination,
                                         const ExtractLimits& limits, const std::optional<space::Target>& room) {
  // Named with what the archive declares once that is known.
  std::optional<space::Target> target = room;
  const auto named = [&](ClientError e) { return target ? space::named(std::move(e), *target, true) : std::move(e); };
  {
    work::Listing listing;
    KYV_TRY(listing.claim(destination));
    if (::mkdir(destination.c_str(), 0777) != 0) {
      const int err = errno;
      listing.unmade(destination);
      if (err == EEXIST) return std::unexpected(ClientError::output_exists(destination));
      return std::unexpected(named(ClientError(IoError::from_errno(err))));
    }
  }
  auto unclaim = [&] {
    ::rmdir(destination.c_str());
    work::forget_temporary(destination);
  };
  auto tree = temp::Folder::create(detail::parent_or_dot(destination), temp::kPartial);
  if (!tree) {
    unclaim();
    return std::unexpected(named(std::move(tree.error())));
  }
  auto fail = [&](ClientError e) -> std::expected<void, ClientError> {
    (*tree)->remove();
    unclaim();
    return std::unexpected(named(std::move(e)));
  };
  const int fd = ::dup(zip_fd);
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    ClientError e = io_errno();
    if (fd >= 0) ::close(fd);
    return fail(std::move(e));
  }
  if (auto done = extract_into(fd, zip_size, (*tree)->path(), limits, target); !done) return fail(std::move(done.error()));
  // Every file and folder of the tree lasts before the tree is put in place. One sync of its
  // file system does it for all of them: 10,000 small files took 0.4 s so, against 17 s and
  // more with a sync of each file and folder.
  if (auto synced = temp::sync_file_system((*tree)->path()); !synced) return fail(synced.error());
  if (auto placed = (*tree)->place(destination); !placed) {
    if (placed.error().kept().empty()) return fail(std::move(placed.error()));
    // The tree is in its claim now, kept there: only the claim's record goes.
    (void)work::forget_temporary(destination);
    return std::unexpected(named(std::move(placed.error())));
  }
  if (auto struck = work::forget_temporary(destination); !struck)
    return std::unexpected(named(std::move(struck.error()).kept_at(destination)));
  return {};
}

}  // namespace kyv_client::folder
