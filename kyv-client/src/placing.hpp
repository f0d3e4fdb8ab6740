#pragma once
// File-system steps of sealing and opening, by their older names: the temporaries themselves
// are kyv_client/temp.hpp's.
#include <expected>
#include <filesystem>
#include <string_view>

#include "kyv_client/error.hpp"
#include "kyv_client/temp.hpp"

namespace kyv_client::detail {

using temp::BeforeMake;
using temp::make_dirs;
using temp::move_no_replace;
using temp::random_name;

// An output is in place and lasts there. Called once per output, before anything further is
// asked of the service: the one point where a cut stops being an output cut short.
[[nodiscard]] std::expected<void, ClientError> placed();

// The folder of a path's file: "." for a bare name.
std::filesystem::path parent_or_dot(const std::filesystem::path& p);

}  // namespace kyv_client::detail
