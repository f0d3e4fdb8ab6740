#pragma once
// Records with which a personal account follows its sent and received files: approval
// requests, history, the status and rules of a sent file, its registration and changes, and
// a recipient's request to keep a copy of a view-only file.
//
// write_json() of ApprovalRequest, ReceivedFile and FileStatus writes the record's keys into
// an object the caller has opened, so the caller may add keys of its own after them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_base/bytes.hpp"
#include "kyv_base/json_record.hpp"

namespace kyv_protocol::personal {

namespace json = kyv_base::json;

// 16-byte artifact and request ids: 32 hex digits, either case read, lower case written.
using Id = std::array<std::uint8_t, 16>;

enum class RequestKind : std::uint8_t { Open, Share };
enum class RecipientState : std::uint8_t { NotOpened, Requested, Approved, Opened, Declined, Revoked };
enum class ShareState : std::uint8_t { Unrestricted, Forbidden, NotRequested, Pending, Approved, Declined };

// A request about one of this account's files that waits for its decision.
struct ApprovalRequest {
  RequestKind kind = RequestKind::Open;  // absent on the wire: Open
  Id request_id{};
  Id artifact_id{};
  std::string requester;
  std::optional<std::string> requester_email;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;

  [[nodiscard]] static json::Result<ApprovalRequest> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const ApprovalRequest&) const = default;
};

// A file sent to this account.
struct ReceivedFile {
  Id artifact_id{};
  std::string sender;
  std::optional<std::string> sender_email;
  std::int64_t created_at = 0;
  RecipientState state = RecipientState::NotOpened;
  std::optional<std::int64_t> requested_at;
  std::optional<std::int64_t> opened_at;
  bool view_only = false;

  [[nodiscard]] static json::Result<ReceivedFile> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const ReceivedFile&) const = default;
};

// The rules the service applies to a sent file; written with all five keys.
struct FileRules {
  bool require_approval = false;
  bool one_time = false;
  std::optional<std::int64_t> expires_at;
  bool view_only = false;
  bool allow_share_requests = false;

  [[nodiscard]] static json::Result<FileRules> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const FileRules&) const = default;
};

// One recipient of a sent file.
struct RecipientStatus {
  std::string account;
  std::optional<std::string> email;
  RecipientState state = RecipientState::NotOpened;
  std::optional<std::int64_t> requested_at;
  std::optional<std::int64_t> opened_at;

  [[nodiscard]] static json::Result<RecipientStatus> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const RecipientStatus&) const = default;
};

// A file sent by this account.
struct FileStatus {
  Id artifact_id{};
  std::string sender;
  std::optional<std::string> sender_email;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> signed_expires_at;
  FileRules rules;
  bool signed_view_only = false;
  std::optional<std::int64_t> revoked_at;
  std::vector<RecipientStatus> recipients;

  [[nodiscard]] static json::Result<FileStatus> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const FileStatus&) const = default;
};

// Answer of GET /v1/me/history.
struct History {
  std::vector<FileStatus> sent;
  std::vector<ReceivedFile> received;

  [[nodiscard]] static json::Result<History> read_json(const json::Json& v);
  // The answer's text read straight into the records, by the same rules and with the same
  // errors as read_json of its tree: each entry's tree is freed once the entry is read, so a
  // long history costs little more than its records. Each entry, and the rest of the text,
  // may hold `max_values` values.
  [[nodiscard]] static json::Result<History> read_text(std::string_view text, std::size_t max_values);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const History&) const = default;
};

// Where a request to keep a copy of a view-only file stands.
struct ShareStatus {
  Id artifact_id{};
  ShareState state = ShareState::NotRequested;
  std::optional<std::int64_t> expires_at;  // reported by the service, passed on uninterpreted

  [[nodiscard]] static json::Result<ShareStatus> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const ShareStatus&) const = default;
};

// Body of POST /v1/me/files.
struct RegisterFileRequest {
  kyv_base::Bytes header_region;
  kyv_base::Bytes trailer;
  FileRules rules;

  void write_json(json::RecordWriter& w) const;
};

// Body of PATCH /v1/me/files/{id}: rules not given are not written, so an expiry cannot be
// removed this way. The smallest body is {"revoke":false}.
struct UpdateFileRequest {
  std::optional<bool> require_approval;
  std::optional<bool> one_time;
  std::optional<std::int64_t> expires_at;
  std::optional<bool> view_only;
  std::optional<bool> allow_share_requests;
  bool revoke = false;
  std::vector<std::string> revoke_recipients;

  // The interface's argument: the seven keys only; null means not given, except for
  // "revoke" (a boolean, false when absent).
  [[nodiscard]] static json::Result<UpdateFileRequest> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const UpdateFileRequest&) const = default;
};

}  // namespace kyv_protocol::personal

template <>
struct kyv_base::json::EnumNames<kyv_protocol::personal::RequestKind> {
  static constexpr std::array<std::string_view, 2> names{"open", "share"};
};
template <>
struct kyv_base::json::EnumNames<kyv_protocol::personal::RecipientState> {
  static constexpr std::array<std::string_view, 6> names{"not_opened", "requested", "approved",
                                                         "opened",     "declined",  "revoked"};
};
template <>
struct kyv_base::json::EnumNames<kyv_protocol::personal::ShareState> {
  static constexpr std::array<std::string_view, 6> names{"unrestricted", "forbidden", "not_requested",
                                                         "pending",      "approved",  "declined"};
};
