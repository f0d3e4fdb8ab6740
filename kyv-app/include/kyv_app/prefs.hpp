#pragma once
// The application's own state files beside the configuration: the desktop preferences
// ("desktop.json") and the names this computer remembers for file ids ("history.json").
// Both are read once, never fail to load (any problem gives the defaults) and are rewritten
// whole and atomically: a 0600 temporary in the same folder, on disk, then renamed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_app/error.hpp"
#include "kyv_client/keyadmin.hpp"
#include "kyv_client/onboard.hpp"

namespace kyv_app::prefs {

struct Prefs {
  static constexpr std::size_t kMaxRecent = 8;
  static constexpr std::chrono::seconds kDefaultRelock{900};

  std::vector<std::string> recent_recipients;  // newest first, no duplicates
  std::optional<std::string> signing_key;
  std::optional<std::string> last_policy;
  // An organisation registration waiting for its DNS proof.
  std::optional<kyv_client::onboard::PendingOrg> pending_org;
  // An organisation encryption key written to files and waiting to be activated.
  std::optional<kyv_client::keyadmin::ExportedKemKey> pending_encryption_key;
  std::optional<bool> ask_presence;  // absent: true
  std::optional<std::uint32_t> relock_minutes;
  std::optional<bool> check_updates;  // absent: true

  // The file's preferences, or the defaults when it cannot be read (not a regular file, over
  // 1 MiB) or is not exactly a preferences object (keys in any order, unknown keys skipped,
  // null as absent; a repeated key, a wrong type or a nested record without a required key
  // loses the whole file). Recipients past the first 8 are dropped.
  static Prefs load(const std::filesystem::path& path);
  // The same rules on text; none where load would give the defaults.
  static std::optional<Prefs> parse(std::string_view text);

  // The file's text: all eight keys in order, two spaces of indent per level, absent values
  // null, no newline at the end. Other "path contains invalid UTF-8 characters" when a value
  // is not valid text.
  [[nodiscard]] std::expected<std::string, AppError> to_text() const;
  [[nodiscard]] std::expected<Json, AppError> to_json() const;
  // Replaces the file atomically, creating its folder; on failure the old file stays.
  [[nodiscard]] std::expected<void, AppError> save(const std::filesystem::path& path) const;

  // A completed organisation send: the recipient moves to the front (exact bytes compared),
  // the list keeps 8, the key and policy become the last used.
  void used(std::string recipient, std::string signing_key_ref, std::string policy);
  // relock_minutes minutes when 1 to 240, else 15 minutes.
  std::chrono::seconds relock() const;
  bool asks_presence() const { return ask_presence.value_or(true); }

  bool operator==(const Prefs&) const = default;
};

// The pending encryption key as the preferences and the overview write it: {"key_id",
// "secret_file", "public_file"}; Other "path contains invalid UTF-8 characters" for a path
// that is not valid text.
[[nodiscard]] std::expected<Json, AppError> exported_key_json(const kyv_client::keyadmin::ExportedKemKey& key);

// The local names of files, by 32-hex-digit id in byte order; at most 5000, and no more than
// make a file that load reads (4 MiB).
class LocalNames {
 public:
  static constexpr std::size_t kMaxEntries = 5000;

  // The file's names, or none when it cannot be read (not a regular file, over 4 MiB) or
  // parsed ("names" missing is empty, given twice or not an object of strings loses the file;
  // other keys are skipped). More than 5000, or more than would be written in 4 MiB, lose
  // their smallest ids, as a full map does.
  static LocalNames load(const std::filesystem::path& path);
  static std::optional<LocalNames> parse(std::string_view text);

  std::optional<std::string> get(std::string_view id) const;
  // Keeps the pair and rewrites the file; a failed write is dropped (the pair stays in
  // memory). A new id in a full map first removes the smallest id; a known id only takes
  // its new name, so nothing else is lost. Should the file then be past 4 MiB, the smallest
  // ids other than this one go until it is not; a name too long to be written within 4 MiB
  // on its own is not kept, and nothing changes.
  void remember(const std::filesystem::path& path, std::string id, std::string name);

  // {"names": {...}} laid out as the preferences file is.
  [[nodiscard]] std::expected<std::string, AppError> to_text() const;
  [[nodiscard]] std::expected<void, AppError> save(const std::filesystem::path& path) const;

  const std::map<std::string, std::string>& names() const { return names_; }
  std::size_t size() const { return names_.size(); }

 private:
  std::map<std::string, std::string> names_;
};

// The file id of a text: white space (Unicode) trimmed, A-Z lowered, then exactly 32 hex
// digits; else Other "invalid file ID".
[[nodiscard]] std::expected<std::string, AppError> hex_id(std::string_view text);

// The last component of the path (a trailing "/" or "." ignored) with invalid UTF-8 shown as
// U+FFFD; empty for the root folder or a path ending in "..".
std::string display_name(const std::filesystem::path& path);

}  // namespace kyv_app::prefs

namespace kyv_app {
using prefs::LocalNames;
using prefs::Prefs;
}  // namespace kyv_app
