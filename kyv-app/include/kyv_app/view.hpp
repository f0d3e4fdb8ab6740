#pragma once
// Whether a file can be sent view-only: a document kind the viewer shows, or an office
// document this computer can convert to PDF, within the size limits. Reads the file's
// metadata and name only; never opens the content.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_app/error.hpp"
#include "kyv_client/viewfile.hpp"

namespace kyv_app::view {

// The limits of the view-only package itself.
inline constexpr std::uint64_t kShownLimit = kyv_client::viewfile::kMaxDisplayBytes;
inline constexpr std::uint64_t kConvertedLimit = kyv_client::viewfile::kMaxOriginalBytes;

struct ViewCheck {
  bool ok = false;
  bool office = false;  // converted to PDF before sending (also when refused)
  std::optional<std::string> reason;

  // {"ok", "office", "reason"}, reason null when ok.
  Json to_json() const;
  bool operator==(const ViewCheck&) const = default;
};

// The office converter for an extension, or none when no office suite is installed.
using FindConverter = std::function<std::optional<std::filesystem::path>(std::string_view extension)>;

// Refusals in order, the first ends it: the metadata (links followed), a regular file, the
// kind by extension, the size (equal to the limit passes), then for an office document a
// converter. Never fails.
ViewCheck view_check(const std::filesystem::path& path, const FindConverter& find_converter);

}  // namespace kyv_app::view

namespace kyv_app::cmd {

// Synchronous; {"path": text}. Always a ViewCheck, never an AppError.
[[nodiscard]] Reply view_check(const Json& args, const view::FindConverter& find_converter);

}  // namespace kyv_app::cmd
