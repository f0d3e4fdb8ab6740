#include "journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kyv_base/try.hpp"
#include "kyv_client/temp.hpp"
#include "state_file.hpp"
#include "text.hpp"

namespace kyv_client::work {

namespace {

constexpr std::string_view kRecordHead = "kyv-work 1";
constexpr std::string_view kRecordExt = ".job";
constexpr std::string_view kLockExt = ".lock";
constexpr std::string_view kJobPrefix = "job-";
constexpr std::string_view kOpensFile = "opens-cut-short";
// flock'd shared while a record is written, exclusive while the register is recovered.
constexpr std::string_view kRegisterLock = "register-lock";
constexpr std::size_t kRecordLimit = 1 << 20;
// The temporaries of the register's own files (and as older runs named them), and of the state
// files beside the register.
constexpr std::string_view kRecordPrefixes[] = {temp::kRecord, temp::kOlder};
constexpr std::string_view kStatePrefixes[] = {temp::kState};

constexpr std::string_view kKindNames[] = {"other", "open", "seal", "send"};

JobKind kind_of(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i)
    if (kKindNames[i] == name) return static_cast<JobKind>(i);
  return JobKind::Other;
}

// What failed, where, and the system's word for it; of the system's kind, so that a full disk
// is still told as one.
ClientError failed(std::string_view what, const std::filesystem::path& path, int err) {
  const IoError io = IoError::from_errno(err);
  return ClientError(IoError(io.kind(), fmt::format("could not {} {}: {}", what, path.string(), io.message())));
}

// The same failure, saying what was being done where.
ClientError failed(std::string_view what, const std::filesystem::path& path, const ClientError& e) {
  if (e.kind() != ClientError::Kind::Io) return e;
  return ClientError(IoError(e.io().kind(), fmt::format("could not {} {}: {}", what, path.string(), e.io().message())));
}

std::expected<void, ClientError> sync_dir(const std::filesystem::path& dir) {
  if (auto synced = temp::sync_dir(dir); !synced) return std::unexpected(failed("sync the folder", dir, synced.error()));
  return {};
}

// The register's folder, and each missing folder above it, made and synced in its parent.
std::expected<void, ClientError> make_folder(const std::filesystem::path& records) {
  struct stat st{};
  if (::stat(records.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (auto made = temp::make_dirs(records); !made)
    return std::unexpected(failed("make the folder", records, made.error()));
  return {};
}

// Written whole and synced in place of what was there, the folder synced after.
std::expected<void, ClientError> write_file(const std::filesystem::path& path, std::string_view text) {
  if (auto written = state_file::replace_file(path, text, temp::kRecord); !written)
    return std::unexpected(failed("write", path, written.error()));
  return {};
}

class RegisterLock {
 public:
  // `how`: LOCK_SH or LOCK_EX; waits for it.
  static std::expected<RegisterLock, ClientError> take(const std::filesystem::path& records, int how) {
    const auto path = records / kRegisterLock;
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(failed("open the lock", path, errno));
    RegisterLock held(fd);
    while (::flock(fd, how) != 0)
      if (errno != EINTR) return std::unexpected(failed("lock", path, errno));
    return held;
  }
  RegisterLock(RegisterLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RegisterLock& operator=(RegisterLock&&) = delete;
  ~RegisterLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit RegisterLock(int fd) : fd_(fd) {}
  int fd_;
};

// One value a line: a backslash and a line break are escaped, every other byte kept.
std::string escape_line(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string unescape_line(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      out += v[++i] == 'n' ? '\n' : v[i];
    } else {
      out += v[i];
    }
  }
  return out;
}

std::string record_text(const JobState& job) {
  std::string t(kRecordHead);
  t += "\nkind " + std::string(kind_name(job.kind));
  t += "\nname " + escape_line(job.name);
  t += "\nartifact " + escape_line(job.artifact);
  t += job.asked ? "\nasked 1" : "\nasked 0";
  if (job.placed) t += "\nplaced 1";
  for (const auto& [claim, path] : job.entries) t += (claim ? "\nclaim " : "\ntemp ") + escape_line(path.native());
  t += '\n';
  return t;
}

std::string ascii_lower(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Record {
  CutShort job;
  bool placed = false;  // the output is whole in place: nothing was cut short
  std::vector<std::pair<bool, std::filesystem::path>> entries;
};

std::optional<Record> parse_record(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kRecordHead) return std::nullopt;
  Record r;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string_view key = std::string_view(line).substr(0, space);
    std::string value = unescape_line(std::string_view(line).substr(space + 1));
    if (key == "kind") r.job.kind = kind_of(value);
    else if (key == "name") r.job.name = std::move(value);
    else if (key == "artifact") r.job.artifact = std::move(value);
    else if (key == "asked") r.job.asked = value == "1";
    else if (key == "placed") r.placed = value == "1";
    else if (key == "temp" || key == "claim") r.entries.emplace_back(key == "claim", std::move(value));
  }
  return r;
}

std::filesystem::path record_path(const std::filesystem::path& records, std::string_view id) {
  return records / (std::string(id) + std::string(kRecordExt));
}

std::filesystem::path lock_path(const std::filesystem::path& records, std::string_view id) {
  return records / (std::string(id) + std::string(kLockExt));
}

// A prefix, then six letters or digits.
bool named(std::string_view name, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    if (std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end(),
                    [](unsigned char c) { return std::isalnum(c) != 0; }))
      return true;
  }
  return false;
}

// Only what the program itself names as a temporary, and not a link, is ever removed from a
// record: a record that was changed by someone else cannot make recovery remove anything more.
bool temporary_name(const std::filesystem::path& p) {
  return p.is_absolute() && temp::is_temporary_name(p.filename().native());
}

// Removes what a record lists. Whether anything went (its folder is then synced).
bool remove_left(bool claim, const std::filesystem::path& p) {
  struct stat st{};
  if (!p.is_absolute() || ::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  if (claim) {
    // A claimed folder carries the result's own name: only an empty folder goes (rmdir).
    return S_ISDIR(st.st_mode) && ::rmdir(p.c_str()) == 0;
  }
  if (!temporary_name(p)) return false;
  std::error_code ec;
  return std::filesystem::remove_all(p, ec) > 0;  // a link inside is removed, never followed
}

// A file of the register's own (or a lock) that no live process holds, removed. A writer may
// hold a flock on its temporary while it lives; one held stays. Whether it went.
bool remove_unheld(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st{};
  const bool go = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                  ::unlink(p.c_str()) == 0;
  ::close(fd);
  return go;
}

}  // namespace

std::string_view kind_name(JobKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

namespace journal {

std::expected<void, ClientError> write(const std::filesystem::path& records, JobState& job) {
  if (records.empty()) return {};
  KYV_TRY(make_folder(records));
  KYV_TRY_LET(held, RegisterLock::take(records, LOCK_SH));
  if (!job.id.empty()) return write_file(record_path(records, job.id), record_text(job));
  for (int attempt = 0;; ++attempt) {
    std::string id = temp::random_name(kJobPrefix);
    const auto lock = lock_path(records, id);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return std::unexpected(failed("make the lock", lock, errno));
    }
    // Held until the record is struck, or the process is gone: a lock held is a live job.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::unlink(lock.c_str());
      ::close(fd);
      return std::unexpected(failed("lock", lock, e));
    }
    if (auto written = write_file(record_path(records, id), record_text(job)); !written) {
      // A lock left by a crash here has no record: recovery removes it.
      ::unlink(lock.c_str());
      ::close(fd);
      return written;
    }
    job.id = std::move(id);
    job.lock_fd = fd;
    return {};
  }
}

std::expected<void, ClientError> strike(const std::filesystem::path& records, JobState& job) {
  if (job.id.empty()) return {};
  // The record goes before its lock, so that a record found is never one whose lock was let go
  // while its job ran; one that cannot go keeps both. One sync makes both removals last: a
  // record that came back without its lock would still be one cut short, and a lock without its
  // record is removed.
  const auto record = record_path(records, job.id);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) return std::unexpected(failed("remove", record, errno));
  const auto lock = lock_path(records, job.id);
  const int gone = ::unlink(lock.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  ::close(job.lock_fd);
  job.lock_fd = -1;
  job.id.clear();
  auto synced = sync_dir(records);
  if (gone != 0) return std::unexpected(failed("remove", lock, gone));
  return synced;
}

std::expected<void, ClientError> sync_folder(const std::filesystem::path& dir) { return sync_dir(dir); }

std::expected<void, ClientError> settle(const std::filesystem::path& records, JobState& job) {
  if (job.entries.empty() && job.awaiting == 0) return strike(records, job);
  return {};
}

}  // namespace journal

std::vector<CutShort> recover(const std::filesystem::path& state_dir) {
  std::error_code ec;
  const auto state = std::filesystem::absolute(state_dir, ec);
  if (ec || !std::filesystem::is_directory(state, ec)) return {};
  const auto records = state / "work";
  // All of it under the register's lock: another start of this profile recovers before or
  // after this one, never beside it, and no record or register file is written meanwhile.
  // Whatever cannot be done durably now is left for the next start.
  if (!make_folder(records)) return {};
  auto held = RegisterLock::take(records, LOCK_EX);
  if (!held) return {};

  struct Found {
    std::filesystem::file_time_type when;
    std::string id;
    int lock_fd;
    Record record;
    bool lists_open = false;
  };
  std::vector<Found> found;
  std::set<std::string> with_record;
  std::vector<std::string> locks;  // ids
  std::vector<std::filesystem::path> strays;
  for (const auto& entry : std::filesystem::directory_iterator(records, ec)) {
    const auto path = entry.path();
    const std::string name = path.filename().string();
    if (named(name, kRecordPrefixes)) {
      strays.push_back(path);
      continue;
    }
    if (path.extension() == kLockExt && name.starts_with(kJobPrefix)) {
      locks.push_back(path.stem().string());
      continue;
    }
    if (path.extension() != kRecordExt || !entry.is_regular_file(ec)) continue;
    const std::string id = path.stem().string();
    with_record.insert(id);
    // A job still running holds its lock; a record without a lock file is a job cut short.
    const int fd = ::open(lock_path(records, id).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    auto text = detail::read_small_file(path, kRecordLimit);
    auto record = text ? parse_record(*text) : std::nullopt;
    if (!record) {
      // Not one of ours to read: nothing to remove or tell. Its lock goes with it.
      if (text && ::unlink(path.c_str()) == 0) with_record.erase(id);
      if (fd >= 0) ::close(fd);
      continue;
    }
    found.push_back({entry.last_write_time(ec), id, fd, std::move(*record)});
  }
  bool changed = false;  // an entry of the register went: synced before this returns
  for (const auto& p : strays) changed |= remove_unheld(p);
  // A lock with no record: a job whose first record was never written. One held is a job
  // writing it now.
  for (const auto& id : locks)
    if (!with_record.contains(id)) changed |= remove_unheld(lock_path(records, id));
  {
    bool state_changed = false;
    for (const auto& entry : std::filesystem::directory_iterator(state, ec))
      if (named(entry.path().filename().native(), kStatePrefixes)) state_changed |= remove_unheld(entry.path());
    if (state_changed) (void)sync_dir(state);  // a stray that comes back is removed next time
  }

  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.when < b.when; });
  // Listed before any record is struck, so that a crash meanwhile loses none of them; a list
  // that cannot be written leaves those records for the next start.
  std::vector<std::string> opens;
  for (auto& f : found) {
    const auto& a = f.record.job.artifact;
    f.lists_open = f.record.job.kind == JobKind::Open && f.record.job.asked && !f.record.placed && a.size() == 32 &&
                   std::all_of(a.begin(), a.end(), detail::is_hex);
    if (f.lists_open) opens.push_back(ascii_lower(a));
  }
  bool listed = true;
  if (!opens.empty()) {
    std::vector<std::string> kept;
    if (auto text = detail::read_small_file(records / kOpensFile, kRecordLimit)) {
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) kept.push_back(std::move(line));
    }
    for (auto& id : opens) {
      std::erase(kept, id);
      kept.push_back(std::move(id));
    }
    // The latest are kept: the oldest go first.
    if (kept.size() > kOpensKept) kept.erase(kept.begin(), kept.end() - std::ptrdiff_t(kOpensKept));
    std::string text;
    for (const auto& id : kept) text += id + '\n';
    listed = write_file(records / kOpensFile, text).has_value();
  }

  std::vector<CutShort> cut_short;
  std::vector<int> struck_fds;
  for (auto& f : found) {
    bool done = listed || !f.lists_open;
    if (done) {
      // The temporaries before the folders they may have been claimed beside; their removal
      // is on disk before the record that names them goes. A placed job's claimed folder is
      // its output, however empty.
      std::set<std::filesystem::path> folders;
      for (const auto& [claim, path] : f.record.entries)
        if (!claim && remove_left(false, path)) folders.insert(path.parent_path());
      for (const auto& [claim, path] : f.record.entries)
        if (claim && !f.record.placed && remove_left(true, path)) folders.insert(path.parent_path());
      for (const auto& folder : folders) done = done && sync_dir(folder).has_value();
    }
    if (!done || ::unlink(record_path(records, f.id).c_str()) != 0) {
      if (f.lock_fd >= 0) ::close(f.lock_fd);
      continue;
    }
    changed = true;
    ::unlink(lock_path(records, f.id).c_str());
    if (f.lock_fd >= 0) struck_fds.push_back(f.lock_fd);
    if (!f.record.placed) cut_short.push_back(std::move(f.record.job));
  }
  // A record that comes back after a crash here is told again; one without its lock is still
  // one cut short, and a lock without its record is removed.
  if (changed) (void)sync_dir(records);
  for (int fd : struck_fds) ::close(fd);
  return cut_short;
}

bool open_cut_short(const std::filesystem::path& state_dir, std::string_view artifact) {
  std::error_code ec;
  auto text = detail::read_small_file(std::filesystem::absolute(state_dir, ec) / "work" / kOpensFile, kRecordLimit);
  if (!text) return false;
  const std::string lower = ascii_lower(artifact);
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (line == lower) return true;
  return false;
}

}  // namespace kyv_client::work
