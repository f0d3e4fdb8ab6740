#pragma once
// A folder sealed as one zip: written from a tree on the sender's side, extracted as a
// hostile archive on the recipient's. The entry-name rule is shared with view-only packages.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <zip.h>

#include "kyv_client/error.hpp"
#include "kyv_client/space.hpp"
#include "kyv_client/temp.hpp"
#include "kyv_format/io.hpp"

namespace kyv_client::folder {

// Caps of one extraction: entries listed, bytes written, and a budget that grows with the
// archive (size * ratio + slack).
struct ExtractLimits {
  std::uint64_t max_entries = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t ratio = 0;
  std::uint64_t slack = 0;
};

// The most components an entry name may have, on both sides: a deeper tree is not sent, and
// an archive that holds one is not extracted.
inline constexpr std::size_t kMaxDepth = 64;

// What each folder that extraction makes counts against its byte budget, beside the bytes of
// the files.
inline constexpr std::uint64_t kFolderCharge = 4096;

// Nothing when the relative name is portable and safe on every system, else a short reason
// ("reserved device name"; "nested more than 64 levels deep" after the rules for each
// component).
std::optional<std::string_view> check_entry_name(std::string_view name);

// A zip writer's failure: Io when the system refused, Other "zip: {}" otherwise. The error
// keeps the text it formats, so the caller still finishes it.
ClientError zip_err(zip_error_t* error);

// What opening a sealed folder allows: 100,000 entries, 64 GiB, 200 times the archive plus
// 16 MiB.
inline constexpr ExtractLimits kOpenLimits{100'000, 68'719'476'736ULL, 200, 16'777'216};

// The smaller of max_bytes and zip_size * ratio + slack, saturating.
std::uint64_t extraction_budget(std::uint64_t zip_size, const ExtractLimits& limits);

// A folder's zip in a private folder of its own (mode 0700) under the system's temporary
// folder; the file is 0600 and kept open. Both go when the value is released.
class TempZip {
 public:
  TempZip(std::unique_ptr<temp::Folder> dir, std::filesystem::path path, int fd)
      : dir_(std::move(dir)), path_(std::move(path)), fd_(fd) {}
  TempZip(TempZip&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  TempZip& operator=(TempZip&&) = delete;
  ~TempZip();

  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }
  // The same zip, now kept open through `fd` (owned from here on).
  static TempZip with_fd(TempZip&& zip, int fd) {
    TempZip t(std::move(zip));
    t.fd_ = fd;
    return t;
  }

 private:
  std::unique_ptr<temp::Folder> dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// The folder's tree as a zip: entries sorted by name bytes, folders stored with mode 0700,
// files with mode 0600, deflated at level 6 unless that does not shrink them, every entry dated
// 1980-01-01 00:00:00. Links and special files fail the whole folder. The archive always
// opens within `limits` (the recipient's): a folder of more entries or bytes than they allow
// is refused before anything is read, and the writer stores what would expand too far.
[[nodiscard]] std::expected<TempZip, ClientError> zip_dir(const std::filesystem::path& folder,
                                                          const ExtractLimits& limits = kOpenLimits);

// Rebuilds the archive's tree at `destination` (which must not exist) as a hostile archive:
// names checked, links and special files refused, the entry count and the bytes written
// capped (counted while inflating, whatever the archive declares). The files and the folders
// made, listed or implied by deeper names, count together against max_entries, and each
// folder made costs kFolderCharge bytes of the budget. Everything is extracted
// into a private folder beside the destination and arrives in one rename; on failure
// neither is left. Reads from its own duplicate of `zip_fd`. With a `room`, the sizes the
// archive declares are held against what the destination's folder has free as soon as its
// directory is read, and a write the system refuses is named for the room's job (the release
// spent).
[[nodiscard]] std::expected<void, ClientError> extract(int zip_fd, std::uint64_t zip_size,
                                                       const std::filesystem::path& destination,
                                                       const ExtractLimits& limits,
                                                       const std::optional<space::Target>& room = std::nullopt);

struct EntryPath {
  std::filesystem::path path;
  bool is_folder = false;
};
// The entry's path under `root`; a name ending in "/" is a folder.
[[nodiscard]] std::expected<EntryPath, ClientError> entry_path(const std::filesystem::path& root, std::string_view name);

// A new file (never an existing one) of mode 0600, written through a buffer; an
// existing path is a duplicate entry.
[[nodiscard]] std::expected<std::unique_ptr<kyv_format::io::FileWriter>, ClientError> new_private_file(
    const std::filesystem::path& path);

// Rejected "folder cannot be extracted safely: {}"; a zip reader's I/O failure is Io.
ClientError bad(zip_error_t* error);
ClientError bad_msg(std::string text);

}  // namespace kyv_client::folder
