// The device-signed calls of a personal account.
#include <fmt/format.h>

#include "kyv_base/try.hpp"
#include "kyv_client/info.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_protocol/personal.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "kyv_protocol/text.hpp"
#include "personal_internal.hpp"

namespace kyv_client::personal::detail {

// For callers that have no device at hand: loads it from the secret store and passes on to the
// overload below.
std::expected<kyv_protocol::client::HttpAnswer, ClientError> signed_exchange(const Client& client,
                                                                            std::string_view method,
                                                                            std::string_view path,
                                                                            std::optional<std::string> body,
                                                                            std::size_t body_limit) {
  auto device = client.device();
  if (!device) {
    // The request won't be sent, so its body is handed to discard_body here. On the normal path it
    // moves on into send_signed.
    kyv_protocol::client::discard_body(body);
    return std::unexpected(std::move(device.error()));
  }
  return signed_exchange(client, *device, method, path, std::move(body), body_limit);
}

// Takes keys that are already loaded, which spares a caller with several requests a keychain read
// for each.
std::expected<kyv_protocol::client::HttpAnswer, ClientError> signed_exchange(const Client& client,
                                                                            const Device& device,
                                                                            std::string_view method,
                                                                            std::string_view path,
                                                                            std::optional<std::string> body,
                                                                            std::size_t body_limit) {
  // Requests are signed with the signing key in the name of the account. The KEM key plays no
  // part.
  const kyv_protocol::personal::DeviceCredentials creds{device.signing, device.account};
  auto answer = client.http().send_signed(creds, method, client.config().service_url, path, std::move(body),
                                          kyv_protocol::client::kRequestTimeout, body_limit);
  // Covers a failed exchange. An answer with an error status can still come back as a value, so
  // callers look at the status or decode the answer.
  if (!answer) return std::unexpected(ClientError(answer.error()));
  return std::move(*answer);
}

// Fills a route's placeholders with the given parameters. The methods below call it before they
// send, so a parameter that doesn't fit ends the call without a request.
std::expected<std::string, ClientError> path_of(const kyv_protocol::endpoints::Route& route,
                                                std::initializer_list<kyv_protocol::endpoints::Param> params) {
  auto p = route.path(params);
  if (!p) return std::unexpected(ClientError(p.error()));
  return std::move(*p);
}

}  // namespace kyv_client::personal::detail

namespace kyv_client::client {
namespace {

namespace ep = kyv_protocol::endpoints;
namespace pp = kyv_protocol::personal;
using ep::Param;
using personal::detail::path_of;

}  // namespace

// Asks the service for the account, then adds the key ids from this computer, so it needs a
// readable keychain as well as a connection. The answer is shown under a provider name derived
// from its issuer.
std::expected<personal::AccountInfo, ClientError> Client::account() const {
  KYV_TRY_LET(path, path_of(ep::kMe));
  KYV_TRY_LET(a, call<pp::Account>(ep::kMe.method_name(), path));
  return account_info_from(a, personal::provider_name(a.issuer));
}

// A plain read that changes nothing, so no presence is asked for.
std::expected<pp::AccountName, ClientError> Client::account_name() const {
  KYV_TRY_LET(path, path_of(ep::kGetName));
  return call<pp::AccountName>(ep::kGetName.method_name(), path);
}

// Trimming comes before the check, so a name of nothing but spaces counts as empty and is refused.
// The trimmed text is also what gets sent: " Ana " goes out as "Ana".
std::expected<pp::AccountName, ClientError> Client::set_account_name(std::string_view first,
                                                                     std::string_view last) const {
  const auto f = kyv_protocol::text::trim_unicode_space(first);
  const auto l = kyv_protocol::text::trim_unicode_space(last);
  if (!kyv_protocol::email_account::valid_name(f) || !kyv_protocol::email_account::valid_name(l))
    return std::unexpected(ClientError::invalid("names are 1 to 64 characters, without @, < or >"));
  KYV_TRY_LET(path, path_of(ep::kSetName));
  return call<pp::AccountName>(ep::kSetName.method_name(), path, pp::SetNameRequest{std::string(f), std::string(l)});
}

// The new password is judged against the account's email first and the user's presence is asked
// for second, so a weak password is refused without a prompt. The service is contacted after both.
std::expected<void, ClientError> Client::change_password(std::string_view current, std::string_view new_password) const {
  KYV_TRY_LET(acc, account_config());
  KYV_TRY(personal::detail::check_password(new_password, {acc.get().email}));
  KYV_TRY(present("change your password", false));
  KYV_TRY_LET(path, path_of(ep::kChangePassword));
  // Built after the steps that can return early, so there is no way out of this method that skips
  // the wiping below.
  kyv_protocol::email_account::ChangePasswordRequest body{std::string(current), std::string(new_password)};
  // AnyJson takes whatever JSON the service answers. Success is what counts, and the content is
  // dropped.
  auto r = call<kyv_protocol::client::AnyJson>(ep::kChangePassword.method_name(), path, body);
  // Both copies are wiped before the result is tested, so a refused change clears them too.
  kyv_base::cleanse(body.current_password.data(), body.current_password.size());
  kyv_base::cleanse(body.new_password.data(), body.new_password.size());
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Fetches the list of requests. decide and approve act on one of them by its id.
std::expected<std::vector<pp::ApprovalRequest>, ClientError> Client::requests() const {
  KYV_TRY_LET(path, path_of(ep::kApprovalRequests));
  return call<std::vector<pp::ApprovalRequest>>(ep::kApprovalRequests.method_name(), path);
}

// Answers one request. The id must be 32 hex characters and is parsed before anything is sent, and
// the action becomes part of the path. This method doesn't ask for presence itself; approve does
// that before it comes here.
std::expected<pp::ApprovalRequest, ClientError> Client::decide(std::string_view request_id, ep::Action action) const {
  KYV_TRY_LET(id, personal::parse_hex_id(request_id));
  KYV_TRY_LET(path, path_of(ep::kDecideRequest, {Param::request_id(id), Param::action(action)}));
  // A decision carries no body.
  return call<pp::ApprovalRequest>(ep::kDecideRequest.method_name(), path);
}

// Presence is confirmed first, then decide does the rest. A malformed id is therefore reported
// after the prompt, not before it.
std::expected<pp::ApprovalRequest, ClientError> Client::approve(std::string_view request_id) const {
  KYV_TRY(present("approve a request about your file", false));
  return decide(request_id, ep::Action::Approve);
}

// Uses signed_exchange directly because it has to see the raw answer: whether the body went over
// the limit, and with which status.
std::expected<pp::History, ClientError> Client::history() const {
  KYV_TRY_LET(path, path_of(ep::kHistory));
  // The limit is the route's own and has to be passed along, since the test below depends on it.
  KYV_TRY_LET(answer, personal::detail::signed_exchange(*this, ep::kHistory.method_name(), path, std::nullopt,
                                                        ep::kHistory.body_limit));
  // Refused unread, and not as a fault of the service: the account has simply sent and
  // received more files than one answer may hold.
  if (answer.body_over_limit && answer.status >= 200 && answer.status <= 299)
    return std::unexpected(ClientError::history_too_long());
  // An error answer gets here even when its body was over the limit. A 200 over the limit is
  // reported as too long a history, a 500 over the limit goes to decode.
  return personal::detail::decode<pp::History>(answer);
}

// target is turned into an artifact id first, and a target that gives none ends the call before a
// request is made.
std::expected<pp::FileStatus, ClientError> Client::file_status(std::string_view target) const {
  KYV_TRY_LET(artifact_id, info::artifact_id_of(target));
  KYV_TRY_LET(path, path_of(ep::kFileStatus, {Param::artifact_id(artifact_id)}));
  return call<pp::FileStatus>(ep::kFileStatus.method_name(), path);
}

// Changes access to a file, so presence is asked for before target is even looked at. The service
// answers with the resulting status, in the same type that file_status returns.
std::expected<pp::FileStatus, ClientError> Client::update_file(std::string_view target,
                                                               const pp::UpdateFileRequest& update) const {
  KYV_TRY(present("change who can open your file", false));
  KYV_TRY_LET(artifact_id, info::artifact_id_of(target));
  KYV_TRY_LET(path, path_of(ep::kUpdateFile, {Param::artifact_id(artifact_id)}));
  return call<pp::FileStatus>(ep::kUpdateFile.method_name(), path, update);
}

// The reading counterpart of request_share: it asks for no presence and sends no change.
std::expected<pp::ShareStatus, ClientError> Client::share_status(std::string_view target) const {
  KYV_TRY_LET(artifact_id, info::artifact_id_of(target));
  KYV_TRY_LET(path, path_of(ep::kShareStatus, {Param::artifact_id(artifact_id)}));
  return call<pp::ShareStatus>(ep::kShareStatus.method_name(), path);
}

// Presence comes first, as in update_file, and a refusal there means that no request is sent. The
// answer has the same type as share_status, so callers can treat both alike.
std::expected<pp::ShareStatus, ClientError> Client::request_share(std::string_view target) const {
  KYV_TRY(present("ask to keep a file", false));
  KYV_TRY_LET(artifact_id, info::artifact_id_of(target));
  KYV_TRY_LET(path, path_of(ep::kRequestShare, {Param::artifact_id(artifact_id)}));
  // Asking carries no body.
  return call<pp::ShareStatus>(ep::kRequestShare.method_name(), path);
}

}  // namespace kyv_client::client
