#pragma once
// The one way the program writes a file it puts in place: a temporary beside the target, owned
// from birth to its place, as git's tempfile and lockfile pair does. It is named in the work
// register before it exists (when asked), written, synced, moved without replacing anything,
// and the folder it went into synced; only then is its record struck and the file said done.
// Every failure removes it, and so does letting it go unplaced.
//
// A failed sync is a failed write: every sync here returns its error.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kyv_base/bytes.hpp"
#include "kyv_client/error.hpp"

namespace kyv_client::temp {

// The names our temporaries carry: one of these, then six random letters or digits.
inline constexpr std::string_view kPartial = ".kyv-partial-";  // an open's plaintext, a half-made tree
inline constexpr std::string_view kSealed = ".kyv-sealed-";    // a sealed file before its place
inline constexpr std::string_view kFolder = ".kyv-folder-";    // a folder's zip while it is sealed
inline constexpr std::string_view kConvert = ".kyv-convert-";  // a conversion's workspace
inline constexpr std::string_view kState = ".kyv-state-";      // a state file's next contents
inline constexpr std::string_view kRecord = ".kyv-record-";    // a work record's next contents
// What older runs named sealed files and state files: their files may still lie about.
inline constexpr std::string_view kOlder = ".tmp";

// Every prefix above, the one list recovery reads.
std::span<const std::string_view> prefixes();
// Whether a file name is a prefix of ours and six letters or digits.
bool is_temporary_name(std::string_view name);
// `prefix` and six random letters and digits.
std::string random_name(std::string_view prefix);

// Whether the temporary is named in the work register before it is made. A state file is not:
// the register writes its own records that way, and recovery knows them by their prefix.
enum class Record : std::uint8_t { No, Yes };
// Whether placing may replace a file at the target.
enum class Replace : std::uint8_t { No, Yes };

// A file of its own in `dir`: created exclusively (never through a link), its mode set
// whatever the file-creation mask, open for reading and writing.
class File {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<File>, ClientError> create(const std::filesystem::path& dir,
                                                                               std::string_view prefix,
                                                                               mode_t mode = 0600,
                                                                               Record record = Record::Yes);
  ~File();  // removes it unless placed or forgotten
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }

  [[nodiscard]] std::expected<void, IoError> write(kyv_base::ByteView data);
  [[nodiscard]] std::expected<void, IoError> write(std::string_view data);
  // Claims the first `size` bytes on disk now (space::reserve).
  [[nodiscard]] std::expected<void, IoError> reserve(std::uint64_t size);
  // The data on disk (fdatasync).
  [[nodiscard]] std::expected<void, IoError> sync();

  // Synced, closed, moved to `to` and the folder it went into synced; then forgotten. Without
  // Replace::Yes a file at `to` is never replaced: OutputExists, and the temporary stays, whole
  // and synced, for another place. On any other failure nothing is left at `to` that was not
  // there before, and the temporary is removed.
  [[nodiscard]] std::expected<void, ClientError> place(const std::filesystem::path& to, Replace replace = Replace::No);

  // Removes the file now; idempotent.
  void remove() noexcept;
  // No longer ours to remove (its record is struck): the caller placed it or keeps it.
  void forget() noexcept;

 private:
  File(int fd, std::filesystem::path path, bool recorded) : fd_(fd), path_(std::move(path)), recorded_(recorded) {}
  int fd_ = -1;
  std::filesystem::path path_;
  bool recorded_ = false;
};

// A folder of its own (mode 0700) in `parent`, for a tree made before it is put in place.
class Folder {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Folder>, ClientError> create(const std::filesystem::path& parent,
                                                                                 std::string_view prefix,
                                                                                 Record record = Record::Yes);
  ~Folder();  // removes the tree unless placed or forgotten
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // Renames the tree onto `to`, which is absent or an empty folder claimed for it, and syncs
  // the folder it went into; then forgotten. The tree's contents must be durable first (the
  // caller's: it knows what it wrote). On failure the tree is removed.
  [[nodiscard]] std::expected<void, ClientError> place(const std::filesystem::path& to);

  void remove() noexcept;
  void forget() noexcept;

 private:
  Folder(std::filesystem::path path, bool recorded) : path_(std::move(path)), recorded_(recorded) {}
  std::filesystem::path path_;
  bool recorded_ = false;
};

// Renames `from` to `to` unless something exists at `to` (AlreadyExists then); link and
// unlink where the file system cannot rename without replacing. Syncs nothing.
[[nodiscard]] std::expected<void, IoError> move_no_replace(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

// Puts the folder's entries on disk.
[[nodiscard]] std::expected<void, IoError> sync_dir(const std::filesystem::path& dir);
// Puts everything of the file system holding `path` on disk (syncfs).
[[nodiscard]] std::expected<void, IoError> sync_file_system(const std::filesystem::path& path);

// Asked before each folder is made; an error stops there.
using BeforeMake = std::function<std::expected<void, ClientError>()>;
// Whether each folder made is synced in its parent at once, or left to a later sync of the
// whole (a tree that is made durable at its end).
enum class SyncMade : std::uint8_t { Each, Later };

// Makes the folder and its missing parents, each 0700 (less the file-creation mask), each
// synced in its parent unless told otherwise; an existing folder is left as it is, an existing
// non-folder is ENOTDIR.
[[nodiscard]] std::expected<void, ClientError> make_dirs(const std::filesystem::path& dir,
                                                         const BeforeMake& before_make = {},
                                                         SyncMade sync = SyncMade::Each);

// Tests only: sees each sync and each placing before it is made, on that thread; a non-zero
// answer fails it with that error number instead (the real step is then not made). None in
// the program.
enum class Step : std::uint8_t { SyncFile, SyncFolder, SyncFileSystem, Place };
void set_probe(std::function<int(Step, const std::filesystem::path&)> probe);

}  // namespace kyv_client::temp
