/*
 * Maps refusal codes to DenyReason values and display texts, and reads the JSON error body that
 * carries them. One table serves both directions, and ErrorBody::read ties the steps together:
 * parse the text, read the record, look up the code.
 */
#include "kyv_protocol/error_body.hpp"
#include "kyv_base/try.hpp"

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "kyv_protocol/client.hpp"

namespace kyv_protocol::types {
namespace {

namespace json = kyv_base::json;

struct Entry {
  std::string_view code;
  std::string_view text;
};
// Entries must stand in the order of DenyReason's values, since the value is the index: value 5
// reads "already_opened". An entry left out at the end would still compile, as empty text.
constexpr std::array<Entry, kDenyReasonCount> kReasons{{
    {"invalid_request", "invalid request"},
    {"invalid_artifact", "invalid or untrusted artifact"},
    {"not_authorized", "not authorized"},
    {"expired_or_revoked", "artifact expired or revoked"},
    {"unavailable", "service unavailable"},
    {"already_opened", "already opened (this file can be opened once)"},
    {"declined", "the sender declined"},
    {"view_only", "this file is view-only; the sender hasn't allowed sharing"},
}};

}  // namespace

std::string_view code(DenyReason r) { return kReasons[static_cast<std::size_t>(r)].code; }
std::string_view to_string(DenyReason r) { return kReasons[static_cast<std::size_t>(r)].text; }

std::optional<DenyReason> deny_reason_from_code(std::string_view c) {
  for (std::size_t i = 0; i < kReasons.size(); ++i)
    if (kReasons[i].code == c) return static_cast<DenyReason>(i);
  return std::nullopt;
}

[[nodiscard]] json::Result<DenyReason> read_deny_reason(const json::Json& v) {
  KYV_TRY_LET(s, json::read_string(v));
  if (auto r = deny_reason_from_code(s)) return *r;
  return std::unexpected(json::JsonError(fmt::format("unknown refusal code `{}`", s)));
}

json::Result<ErrorBody> ErrorBody::read_json(const json::Json& v) {
  json::RecordReader r(v, json::Mode::Lenient);
  ErrorBody b{};
  b.error = r.req_with("error", read_deny_reason);
  b.detail = r.opt<std::string>("detail");
  // The reads above are not checked one by one; the record is returned only once finish()
  // succeeds.
  KYV_TRY(r.finish());
  return b;
}

// An unknown code also gives nullopt, which answer_body reports as an unexpected status.
std::optional<ErrorBody> ErrorBody::read(std::string_view body) {
  auto b = json::read_text<ErrorBody>(body, client::kMaxAnswerValues);
  if (!b) return std::nullopt;
  return std::move(*b);
}

}  // namespace kyv_protocol::types
