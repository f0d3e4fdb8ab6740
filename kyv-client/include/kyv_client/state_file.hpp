#pragma once
// The program's small state files. Replacement is atomic and lasting: a new temporary in the
// target's folder (the folder made first with its parents, each synced in its parent), mode
// 0600 whatever the file-creation mask, written and synced, renamed over the target, and the
// folder synced. The temporary is removed on every failure, so the old file stays. The
// temporary is not listed in the work register: its prefix is what recovery knows it by.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kyv_client/error.hpp"
#include "kyv_client/temp.hpp"

namespace kyv_client::state_file {

// `prefix` names the temporary: temp::kState, or temp::kRecord for a work record.
[[nodiscard]] std::expected<void, ClientError> replace_file(const std::filesystem::path& path,
                                                            std::string_view contents,
                                                            std::string_view prefix = temp::kState);

// What read_small_file says of a path that names no plain file (a FIFO, a device, a folder).
inline constexpr std::string_view kNotRegularText = "not a regular file";

// The whole file, read through one handle opened without blocking; anything but a regular
// file is refused (Other, kNotRegularText) and so is a file larger than `limit` (EFBIG).
[[nodiscard]] std::expected<std::string, error::IoError> read_small_file(const std::filesystem::path& path,
                                                                         std::size_t limit);

}  // namespace kyv_client::state_file
