#pragma once
// The sender's zip writer: a listed tree written as a standard zip (PKWARE APPNOTE, ZIP64 where
// sizes, offsets or the entry count need it) that its recipient's extraction limits always let
// through. Files are read and deflated on a small pool of threads, a quarter-megabyte block at
// a time, and written in order by the calling thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kyv_client/error.hpp"
#include "kyv_client/folder.hpp"

namespace kyv_client::folder::writer {

// One entry of a listed tree: a folder (written with a trailing "/") or a regular file of the
// size it had when listed.
struct TreeEntry {
  std::string name;
  std::uint64_t size = 0;
  bool is_folder = false;
};

// Lists the folder's contents under `prefix` ("" for the top), depth first in byte order of
// names, each folder before its contents; names, types and UTF-8 checked as the recipient
// checks them.
[[nodiscard]] std::expected<void, ClientError> add_tree(std::vector<TreeEntry>& entries,
                                                        const std::filesystem::path& folder, const std::string& prefix);

// What extracting the entries writes, as `limits` counts it: the files' bytes and
// kFolderCharge for each folder.
std::uint64_t expanded_size(std::span<const TreeEntry> entries);

// Writes `entries`, in order, into `out` (a new, empty file), reading each file from
// root / name. Folders are stored; a file whose first block does not shrink is stored; every
// other file is deflated, except blocks that would let the archive expand beyond what `limits`
// allows for its size: those go into the deflate stream as stored blocks. So the archive
// always extracts within limits.ratio and limits.slack; the entry count and limits.max_bytes
// are the caller's to check first. A file that cannot be read, or that changed from its
// listing while it was read, fails the whole archive; so does stopping (Cancelled). Runs
// work::step() on the calling thread before each block it writes. Returns the archive's size.
[[nodiscard]] std::expected<std::uint64_t, ClientError> write_zip(int out, const std::filesystem::path& root,
                                                                  std::span<const TreeEntry> entries,
                                                                  const ExtractLimits& limits);

}  // namespace kyv_client::folder::writer
