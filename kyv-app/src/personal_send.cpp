// The personal account's sending: looking a recipient up by address and sending a file.
#include <array>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "kyv_app/personal.hpp"
#include "kyv_app/prefs.hpp"
#include "kyv_base/try.hpp"
#include "kyv_client/personal.hpp"
#include "result.hpp"
#include "text.hpp"

namespace kyv_app::personal {
namespace {

namespace json = kyv_base::json;
namespace cp = kyv_client::personal;

// The order is a contract: a key's position here is its position in the array form and the index
// that take is called with in read_json, so a key moved here has to move there too.
constexpr std::array<std::string_view, 7> kSendKeys{"input",      "to",        "require_approval",   "one_time",
                                                    "expires_at", "view_only", "allow_share_requests"};
// The first four keys must be given in either form; the other three may be left out.
constexpr std::size_t kRequiredSendKeys = 4;

}  // namespace

// Both shapes are first reduced to one table of pointers, so the checks and reads after that need
// not know which came in. The pointers refer into v; the request returned holds its own values.
json::Result<PersonalSendRequest> PersonalSendRequest::read_json(const Json& v) {
  std::array<const Json*, kSendKeys.size()> at{};
  if (json::is_array(v)) {
    const std::size_t n = json::array_size(v);
    // Five values fill input to expires_at, and the last two slots stay null. The upper bound also
    // keeps the loop inside the table.
    if (n < kRequiredSendKeys || n > at.size())
      return std::unexpected(json::JsonError::invalid_type(v, "4 to 7 values"));
    for (std::size_t i = 0; i < n; ++i) at[i] = &json::array_at(v, i);
  } else if (json::is_object(v)) {
    // Only the keys of the table are looked up, so another key in the object goes unnoticed.
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = json::find(v, kSendKeys[i]);
  } else {
    return std::unexpected(json::JsonError::invalid_type(v, "a send request"));
  }
  // Only the object form can fail here, since an array that got this far has at least four values.
  for (std::size_t i = 0; i < kRequiredSendKeys; ++i)
    if (!at[i]) return std::unexpected(json::JsonError::missing_field(kSendKeys[i]));

  PersonalSendRequest r;
  // Each value read into its field; the first failure names its key.
  std::optional<json::JsonError> failed;
  // After one failure the later calls do nothing, so the error is that of the first bad key in
  // call order. An absent value leaves the field at its default.
  auto take = [&]<class T>(std::size_t i, T& out) {
    if (failed || !at[i]) return;
    auto value = json::read<T>(*at[i]);
    if (value) out = std::move(*value);
    else failed = std::move(value.error().within(std::string(kSendKeys[i])));
  };
  std::string input;
  take(0, input);
  take(1, r.to);
  take(2, r.require_approval);
  take(3, r.one_time);
  // Null and absent both mean no expiry. If the number can't be read, the 0 stored below goes no
  // further, because the check of failed returns first.
  if (at[4] && !json::is_null(*at[4])) {
    std::int64_t expires_at = 0;
    take(4, expires_at);
    r.expires_at = expires_at;
  }
  take(5, r.view_only);
  take(6, r.allow_share_requests);
  if (failed) return std::unexpected(std::move(*failed));
  r.input = std::move(input);
  return r;
}

std::expected<cp::Contact, AppError> lookup(const lib::App& app, std::string_view email) {
  KYV_TRY_LET(client, app.client());
  return detail::app_result(client->lookup(email));
}

std::expected<cp::SendResult, AppError> send_personal(lib::App& app, const PersonalSendRequest& request) {
  KYV_TRY_LET(client, app.client());
  const std::string shown = prefs::display_name(request.input);
  cp::SendRequest send;
  // Share requests count only for view-only files: view_only false with allow_share_requests true
  // is sent as false. The expiry travels beside the rules, in send.expires_at.
  send.rules = kyv_protocol::personal::FileRules{.require_approval = request.require_approval,
                                                 .one_time = request.one_time,
                                                 .expires_at = std::nullopt,
                                                 .view_only = request.view_only,
                                                 .allow_share_requests =
                                                     request.view_only && request.allow_share_requests};
  send.expires_at = request.expires_at;
  send.input = request.input;
  send.recipients = request.to;
  // A named object, so that it lasts until the function returns, over the send and the two records
  // after it.
  const kyv_client::work::Job job(kyv_client::work::JobKind::Send, shown);
  KYV_TRY_LET(result, detail::app_result(client->send(send)));
  // Reached only when the send succeeded; a failed one has returned above and leaves neither
  // record.
  app.add_produced(result.path);
  app.remember_received(result.artifact_id, shown);
  return result;
}

std::expected<Json, AppError> send_result_json(const cp::SendResult& r) {
  // Called for its error alone: a path that is not UTF-8 becomes an AppError here, while
  // Json::parse below would report bad text by throwing.
  KYV_TRY(detail::path_json(r.path));
  return Json::parse(json::to_text(r));
}

}  // namespace kyv_app::personal

namespace kyv_app::cmd {

Reply lookup(const lib::App& app, const Json& args) {
  const detail::Args a("lookup", args);
  KYV_TRY_LET(email, a.text("email"));
  KYV_TRY_LET(contact, personal::lookup(app, email));
  return Json::parse(kyv_base::json::to_text(contact));
}

Reply send_personal(lib::App& app, const Json& args) {
  const detail::Args a("send_personal", args);
  KYV_TRY_LET(request, a.record<personal::PersonalSendRequest>("req"));
  KYV_TRY_LET(result, personal::send_personal(app, request));
  // The file has been sent by now, so an error here concerns the reply and not the sending.
  KYV_TRY_LET(j, personal::send_result_json(result));
  return j;
}

}  // namespace kyv_app::cmd
