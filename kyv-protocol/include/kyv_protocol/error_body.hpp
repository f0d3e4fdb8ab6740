#pragma once
// The service's refusal reasons and the error body sent with a failing status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "kyv_base/json_record.hpp"

namespace kyv_protocol::types {

enum class DenyReason : std::uint8_t {
  InvalidRequest,
  InvalidArtifact,
  NotAuthorized,
  ExpiredOrRevoked,
  Unavailable,
  AlreadyOpened,
  Declined,
  ViewOnly,
};

inline constexpr std::size_t kDenyReasonCount = 8;

// The wire code, e.g. "not_authorized".
std::string_view code(DenyReason reason);
// The text shown for it everywhere, e.g. "not authorized".
std::string_view to_string(DenyReason reason);
// Exact match of one of the eight codes; anything else (other case included) is nullopt.
std::optional<DenyReason> deny_reason_from_code(std::string_view code);
// Field reader: a JSON string equal to one of the codes.
[[nodiscard]] kyv_base::json::Result<DenyReason> read_deny_reason(const kyv_base::json::Json& value);

// Read only, never written. Lenient: other keys are skipped whatever their values.
struct ErrorBody {
  DenyReason error;
  std::optional<std::string> detail;

  // nullopt when the body is unreadable: not a JSON object, a key given twice, "error"
  // missing or not one of the codes, "detail" neither a string nor null.
  static std::optional<ErrorBody> read(std::string_view body);
  [[nodiscard]] static kyv_base::json::Result<ErrorBody> read_json(const kyv_base::json::Json& value);
};

}  // namespace kyv_protocol::types
