#pragma once
// The saved company sign-in: "session.json" beside the configuration, owner-only, at most
// 64 KiB, strict JSON with exactly four keys. A file that is not all of that is treated as
// absent and deleted.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_base/json_record.hpp"
#include "kyv_client/error.hpp"

namespace kyv_client::session {

inline constexpr std::size_t kMaxSessionSize = 65536;
// A session this close to its expiry is no longer used.
inline constexpr std::int64_t kExpiryMargin = 15;

struct Session {
  std::string id_token;
  std::string issuer;
  std::string sub;
  std::int64_t exp = 0;

  static kyv_base::json::Result<Session> read_json(const kyv_base::json::Json& v);
  void write_json(kyv_base::json::RecordWriter& w) const;
  bool operator==(const Session&) const = default;
};

// The session, or none; never fails. A file that grants group or others any permission, is
// larger than 64 KiB, unreadable, not exactly a session, or expires within 15 s of `now` is
// deleted (best effort). A missing file is left alone.
std::optional<Session> load(const std::filesystem::path& path, std::uint64_t now);
// Replaces the file atomically, mode 0600.
[[nodiscard]] std::expected<void, ClientError> save(const std::filesystem::path& path, const Session& session);
// True when a file was removed, false when there was none.
[[nodiscard]] std::expected<bool, ClientError> clear(const std::filesystem::path& path);
// load(), or NotLoggedIn.
[[nodiscard]] std::expected<Session, ClientError> require(const std::filesystem::path& path, std::uint64_t now);
// The "exp" claim of an ID token, unverified: the payload part read as unpadded Base64url
// JSON, its "exp" a signed 64-bit integer (no fraction or exponent). None otherwise.
std::optional<std::int64_t> token_exp(std::string_view id_token);

}  // namespace kyv_client::session
