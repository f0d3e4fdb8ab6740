#pragma once
// The one rule for the names a sender chooses, applied by the sender before anything is sealed
// and by the recipient when it saves, so that the two never disagree. A single file's name and
// a folder's own name must pass the manifest rule, the folder entry-name rule, and must neither
// begin with a dot (opening into a home folder must not plant a hidden start-up file) nor hold
// characters that reorder how text is shown. Names inside a folder pass the entry-name rule
// alone (folder::check_entry_name), on both sides too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_client/error.hpp"

namespace kyv_client::names {

// What the name names.
enum class Place : std::uint8_t {
  File,    // a single file: the manifest's name
  Folder,  // a folder's own name (the manifest's name without ".zip")
};

// Why a name is refused, the first reason that applies.
enum class Fault : std::uint8_t {
  Steers,     // empty, ".", "..", or holding a "/": it would point the output elsewhere
  NotText,    // not UTF-8
  TooLong,
  LeadingDot,
  Control,    // control characters
  Reordering, // bidirectional controls
  Character,  // one of " * : < > ? \ |
  TrailingDotOrSpace,
  Device,     // CON, NUL, COM1, ... whatever follows the dot
  Other,
};

struct Refusal {
  Fault fault = Fault::Other;
  char32_t character = 0;  // Character: the first one found
};

// Nothing when the name may be sent and saved as it is.
[[nodiscard]] std::optional<Refusal> check(std::string_view name, Place place);

// The sender's refusal, naming the file as `shown` and what to change:
// "Names beginning with a dot can't be sent: rename .bashrc first". Invalid, shown unchanged.
[[nodiscard]] ClientError refusal(const Refusal& why, std::string_view shown, Place place);

// The sender's check of the name about to be recorded: `name` as the manifest will hold it
// (a folder's with ".zip"), `shown` the input as the person knows it.
[[nodiscard]] std::expected<void, ClientError> check_sendable(std::string_view name, bool folder,
                                                              std::string_view shown);

// A name that passes check(), made from one refused for any reason but
// Steers: the characters the rule refuses become "_", as does a leading dot or a trailing dot
// or space, and a device name gets a "_" in front. Never hidden, never a device.
[[nodiscard]] std::string safe_name(std::string_view name, Place place);

}  // namespace kyv_client::names
