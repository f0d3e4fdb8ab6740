#pragma once
// File-system steps of sealing and opening: an exclusive temporary beside the target that
// goes away unless it was placed, and moving it into place without ever replacing a file.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kyv_client/error.hpp"

namespace kyv_client::detail {

// `prefix` and 6 random letters and digits.
std::string random_name(std::string_view prefix);
// A new folder in `parent`: "prefix" and six random characters, mode 0700, listed in the work
// register (and recorded) before it is made.
[[nodiscard]] std::expected<std::filesystem::path, ClientError> private_dir(const std::filesystem::path& parent,
                                                                            std::string_view prefix);

// Renames `from` to `to` unless something exists at `to` (AlreadyExists then); link and
// unlink where the file system cannot rename without replacing.
[[nodiscard]] std::expected<void, IoError> move_no_replace(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

// Asked before each folder is made; an error stops there.
using BeforeMake = std::function<std::expected<void, ClientError>()>;

// Makes the folder and its missing parents, each 0700 (less the file-creation mask); an
// existing folder is left as it is, an existing non-folder is ENOTDIR.
[[nodiscard]] std::expected<void, ClientError> make_dirs(const std::filesystem::path& dir,
                                                         const BeforeMake& before_make = {});

// The folder of a path's file: "." for a bare name.
std::filesystem::path parent_or_dot(const std::filesystem::path& p);

}  // namespace kyv_client::detail
