#pragma once
// The program's small state files. Replacement is atomic: a new ".tmp" file of six random
// characters in the target's folder (created with its parents), mode 0600 whatever the
// file-creation mask, written and put on disk, then renamed over the target. The temporary is
// removed on every failure, so the old file stays.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kyv_client/error.hpp"

namespace kyv_client::state_file {

[[nodiscard]] std::expected<void, ClientError> replace_file(const std::filesystem::path& path,
                                                            std::string_view contents);

// What read_small_file says of a path that names no plain file (a FIFO, a device, a folder).
inline constexpr std::string_view kNotRegularText = "not a regular file";

// The whole file, read through one handle opened without blocking; anything but a regular
// file is refused (Other, kNotRegularText) and so is a file larger than `limit` (EFBIG).
[[nodiscard]] std::expected<std::string, error::IoError> read_small_file(const std::filesystem::path& path,
                                                                         std::size_t limit);

}  // namespace kyv_client::state_file
