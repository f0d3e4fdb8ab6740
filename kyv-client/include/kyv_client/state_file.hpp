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

// The whole file, read through one handle; a file larger than `limit` is refused (EFBIG).
[[nodiscard]] std::expected<std::string, error::IoError> read_small_file(const std::filesystem::path& path,
                                                                         std::size_t limit);

}  // namespace kyv_client::state_file
