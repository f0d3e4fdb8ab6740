#pragma once
// A folder sealed as one zip: written from a tree on the sender's side, extracted as a
// hostile archive on the recipient's. The entry-name rule is shared with view-only packages.
#include <cstdint>
#include <optional>
#include <string_view>

#include <zip.h>

#include "kyv_client/error.hpp"

namespace kyv_client::folder {

// Caps of one extraction: entries listed, bytes written, and a budget that grows with the
// archive (size * ratio + slack).
struct ExtractLimits {
  std::uint64_t max_entries = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t ratio = 0;
  std::uint64_t slack = 0;
};

// Nothing when the relative name is portable and safe on every system, else a short reason
// ("reserved device name").
std::optional<std::string_view> check_entry_name(std::string_view name);

// A zip writer's failure: Io when the system refused, Other "zip: {}" otherwise. The error
// keeps the text it formats, so the caller still finishes it.
ClientError zip_err(zip_error_t* error);

}  // namespace kyv_client::folder
