/*
 * Turns a received HTTP answer into body text ready for a record reader, or into the ProtocolError
 * that the status and body call for. The record readers then parse that text and report failures
 * as plain strings, which decoding_error can wrap together with the answer's URL.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "kyv_protocol/text.hpp"

namespace kyv_protocol::client {

// The comparison is exact, so letter case must match the stored name; the first match wins, and
// the view points into this answer.
std::optional<std::string_view> HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

[[nodiscard]] std::expected<std::string_view, ProtocolError> answer_body(const HttpAnswer& a) {
  if (a.status >= 200 && a.status <= 299) {
    if (a.body_error) return std::unexpected(ProtocolError::invalid_response(*a.body_error));
    return std::string_view(a.body);
  }
  if (a.body_error) return std::unexpected(ProtocolError::unexpected_status(a.status));
  auto eb = types::ErrorBody::read(a.body);
  if (!eb) return std::unexpected(ProtocolError::unexpected_status(a.status));
  // The service's own words reach the user as they are, but never its control characters, its
  // reordering marks or more than a screenful.
  if (eb->detail && a.status >= 400 && a.status <= 499 && a.status != 404)
    return std::unexpected(ProtocolError::service_message(text::shown_text(*eb->detail)));
  // A 404, a status outside 4xx or a body without detail ends here: only the refusal code is
  // passed on.
  return std::unexpected(ProtocolError::denied(eb->error));
}

ProtocolError decoding_error(const HttpAnswer& a, std::string_view reason) {
  return ProtocolError::invalid_response(
      fmt::format("error decoding response body for url ({}): {}", a.url, reason));
}

std::string describe_json_error(const kyv_base::json::JsonError& e) {
  if (e.path().empty()) return e.message();
  return fmt::format("{} at {}", e.message(), e.path());
}

std::expected<personal::History, std::string> RecordReader<personal::History>::read(std::string_view text) {
  auto r = personal::History::read_text(text, kMaxAnswerValues);
  if (!r) return std::unexpected(describe_json_error(r.error()));
  return std::move(*r);
}

// The parse only checks the text, refusing repeated keys; the result carries the text exactly as
// received.
std::expected<AnyJson, std::string> RecordReader<AnyJson>::read(std::string_view text) {
  auto doc = kyv_base::json::parse(text, kyv_base::json::Duplicates::Refuse, kMaxAnswerValues);
  if (!doc) return std::unexpected(describe_json_error(doc.error()));
  return AnyJson{std::string(text)};
}

}  // namespace kyv_protocol::client
