#include "kyv_app/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/try.hpp"
#include "kyv_client/info.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/registry.hpp"
#include "result.hpp"
#include "text.hpp"

namespace kyv_app::lib {

namespace json = kyv_base::json;

namespace {

constexpr std::array<std::string_view, 9> kSendKeys{"input",          "output",      "recipient",
                                                    "policy",         "expires_at",  "classification",
                                                    "description",    "signing_key", "register"};
constexpr std::size_t kRequiredSendValues = 8;  // through "signing_key"

json::Result<SendRequest> read_send_object(const Json& v) {
  json::RecordReader r(v, json::Mode::Lenient);
  SendRequest s;
  s.input = r.req<std::string>("input");
  if (auto out = r.opt<std::string>("output")) s.output = std::filesystem::path(std::move(*out));
  s.recipient = r.req<std::string>("recipient");
  s.policy = r.req<std::string>("policy");
  s.expires_at = r.opt<std::int64_t>("expires_at");
  s.classification = r.opt<std::string>("classification");
  s.description = r.opt<std::string>("description");
  s.signing_key = r.req<std::string>("signing_key");
  s.register_ = r.def<bool>("register", false);
  KYV_TRY(r.finish());
  return s;
}

}  // namespace

Json StatusView::to_json() const {
  Json o = Json::object();
  o["artifact_id"] = artifact_id;
  o["sender_org"] = sender_org;
  o["sender_name"] = detail::lossy_utf8(sender_name);
  o["recipient_org"] = recipient_org;
  o["recipients"] = recipients;
  o["my_org"] = my_org;
  o["for_you"] = for_you;
  o["expired"] = expired;
  o["created_at"] = created_at;
  o["expires_at"] = detail::or_null(expires_at);
  o["policy"] = policy;
  o["service_id"] = service_id;
  o["protection"] = protection;
  o["post_quantum"] = post_quantum;
  o["suite_id"] = suite_id;
  o["view_only"] = view_only;
  return o;
}

std::expected<StatusView, AppError> status(const App& app, const std::filesystem::path& path) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY_LET(s, detail::app_result(kyv_client::info::status(client->config(), client->http(), path)));
  auto& i = s.info;
  return StatusView{.artifact_id = std::move(i.artifact_id),
                    .sender_org = std::move(i.sender_org),
                    .sender_name = std::move(s.sender_name),
                    .recipient_org = std::move(i.recipient_org),
                    .recipients = std::move(i.recipients),
                    .my_org = client->config().org_id,
                    .for_you = s.for_you,
                    .expired = s.expired,
                    .created_at = i.created_at,
                    .expires_at = i.expires_at,
                    .policy = std::move(i.policy),
                    .service_id = std::move(i.service_id),
                    .protection = std::move(i.protection),
                    .post_quantum = i.post_quantum,
                    .suite_id = i.suite,
                    .view_only = i.view_only};
}

Json Recipient::to_json() const {
  Json o = Json::object();
  o["org_id"] = org_id;
  o["display_name"] = detail::lossy_utf8(display_name);
  o["domain"] = detail::lossy_utf8(domain);
  o["can_receive"] = can_receive;
  return o;
}

std::expected<Recipient, AppError> recipient(const App& app, std::string_view org) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY_LET(record, detail::app_result(client->org_record(detail::trim_unicode(org))));
  // Why it cannot receive is not the sender's concern, only that it cannot.
  const bool can_receive = record.key_agent_url.has_value() && kyv_client::registry::active_kem_key(record).has_value();
  return Recipient{.org_id = std::move(record.org_id),
                   .display_name = std::move(record.display_name),
                   .domain = std::move(record.domain),
                   .can_receive = can_receive};
}

json::Result<SendRequest> SendRequest::read_json(const Json& v) {
  if (!json::is_array(v)) return read_send_object(v);
  const std::size_t n = json::array_size(v);
  if (n < kRequiredSendValues || n > kSendKeys.size())
    return std::unexpected(json::JsonError(
        fmt::format("invalid length {}, expected an array of {} to {} values", n, kRequiredSendValues, kSendKeys.size())));
  Json obj = Json::object();
  for (std::size_t i = 0; i < n; ++i) obj[std::string(kSendKeys[i])] = json::array_at(v, i);
  return read_send_object(obj);
}

std::expected<kyv_client::PackResult, AppError> send(App& app, const SendRequest& request) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY_LET(key, detail::app_result(kyv_client::KeyRef::parse(detail::trim_unicode(request.signing_key))));
  const kyv_client::pack::PackRequest pack{.input = request.input,
                                           .output = request.output,
                                           .recipient = std::string(detail::trim_unicode(request.recipient)),
                                           .policy = std::string(detail::trim_unicode(request.policy)),
                                           .expires_at = request.expires_at,
                                           .classification = detail::trimmed_or_none(request.classification),
                                           .description = detail::trimmed_or_none(request.description),
                                           .signing_key = key,
                                           .name = std::nullopt,
                                           .overwrite = false,
                                           .register_ = request.register_};
  const kyv_client::work::Job job(kyv_client::work::JobKind::Seal, prefs::display_name(request.input));
  KYV_TRY_LET(result, detail::app_result(client->pack(pack)));
  app.add_produced(result.path);
  // The send stands even when the preferences cannot be written.
  (void)app.update_prefs([&](Prefs& p) { p.used(result.recipient_org, key.to_string(), result.policy); });
  return result;
}

}  // namespace kyv_app::lib

namespace kyv_app::personal {

namespace {

namespace pp = kyv_protocol::personal;

// A service record written flat with the name this computer remembers for its file last.
template <class R>
struct Named {
  const R& record;
  std::optional<std::string> file_name;
  void write_json(kyv_base::json::RecordWriter& w) const {
    record.write_json(w);
    w.field("file_name", file_name);
  }
};

template <class R>
Named<R> named(const lib::App& app, const R& record) {
  return Named<R>{record, app.local_name(kyv_base::hex_encode(record.artifact_id))};
}

template <class R>
std::expected<Json, AppError> named_json(const lib::App& app, const R& record) {
  return detail::record_json(named(app, record));
}

// The records with their names, comma-separated, each written by its own writer and appended.
template <class R>
void append_named(std::string& out, const lib::App& app, std::span<const R> records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    kyv_base::json::RecordWriter w;
    named(app, records[i]).write_json(w);
    const auto text = std::move(w).finish_secret();
    out.append(text.data(), text.size());
  }
}

// The text of all the records, judged by that of their first ones.
template <class R>
std::size_t likely_size(const lib::App& app, std::span<const R> records) {
  constexpr std::size_t kSample = 64;
  if (records.empty()) return 0;
  const auto first = records.first(std::min(records.size(), kSample));
  std::string sample;
  append_named(sample, app, first);
  return sample.size() / first.size() * records.size() + records.size();
}

}  // namespace

std::expected<JsonText, AppError> history(const lib::App& app) {
  pp::History h;
  {
    KYV_TRY_LET(client, app.client());
    KYV_TRY_LET(got, detail::app_result(client->history()));
    h = std::move(got);
  }
  return history_text(app, h);
}

JsonText history_text(const lib::App& app, const pp::History& h) {
  const std::span<const pp::FileStatus> sent(h.sent);
  const std::span<const pp::ReceivedFile> received(h.received);
  // Growing would copy the text and hold it twice; room reserved but never written costs
  // no memory, so the guess is generous.
  std::string out;
  out.reserve((likely_size(app, sent) + likely_size(app, received)) / 2 * 3 + 32);
  out += R"({"sent":[)";
  append_named(out, app, sent);
  out += R"(],"received":[)";
  append_named(out, app, received);
  out += "]}";
  return JsonText{std::move(out)};
}

std::expected<Json, AppError> file(const lib::App& app, std::string_view artifact_id) {
  KYV_TRY_LET(id, prefs::hex_id(artifact_id));
  pp::FileStatus f;
  {
    KYV_TRY_LET(client, app.client());
    KYV_TRY_LET(got, detail::app_result(client->file_status(id)));
    f = std::move(got);
  }
  return named_json(app, f);
}

std::expected<Json, AppError> update_file(const lib::App& app, std::string_view artifact_id,
                                          const pp::UpdateFileRequest& update) {
  KYV_TRY_LET(id, prefs::hex_id(artifact_id));
  pp::FileStatus f;
  {
    KYV_TRY_LET(client, app.client());
    KYV_TRY_LET(got, detail::app_result(client->update_file(id, update)));
    f = std::move(got);
  }
  return named_json(app, f);
}

}  // namespace kyv_app::personal

namespace kyv_app::cmd {

namespace {

namespace json = kyv_base::json;

// The keys of the rule change in table order, which is also the order of its array form.
constexpr std::array<std::string_view, 7> kUpdateKeys{"require_approval", "one_time",
                                                      "expires_at",       "view_only",
                                                      "allow_share_requests", "revoke",
                                                      "revoke_recipients"};

// The change as an object, or as an array of up to seven of its values in that order.
json::Result<kyv_protocol::personal::UpdateFileRequest> read_update(const Json& v) {
  if (!json::is_array(v)) return kyv_protocol::personal::UpdateFileRequest::read_json(v);
  const std::size_t n = json::array_size(v);
  if (n > kUpdateKeys.size())
    return std::unexpected(json::JsonError(
        fmt::format("invalid length {}, expected an array of at most {} values", n, kUpdateKeys.size())));
  Json obj = Json::object();
  for (std::size_t i = 0; i < n; ++i) obj[std::string(kUpdateKeys[i])] = json::array_at(v, i);
  return kyv_protocol::personal::UpdateFileRequest::read_json(obj);
}

}  // namespace

Reply status(const lib::App& app, const Json& args) {
  const detail::Args a("status", args);
  KYV_TRY_LET(path, a.path("path"));
  KYV_TRY_LET(view, lib::status(app, path));
  return view.to_json();
}

Reply recipient(const lib::App& app, const Json& args) {
  const detail::Args a("recipient", args);
  KYV_TRY_LET(org, a.text("org"));
  KYV_TRY_LET(r, lib::recipient(app, org));
  return r.to_json();
}

Reply send(lib::App& app, const Json& args) {
  const detail::Args a("send", args);
  KYV_TRY_LET(req, a.record<lib::SendRequest>("req"));
  KYV_TRY_LET(r, lib::send(app, req));
  // Written here rather than by the client's writer: a path that is not UTF-8 must become
  // the error record, not a throw.
  Json j = Json::object();
  KYV_TRY_LET(path, detail::path_json(r.path));
  j["path"] = std::move(path);
  j["artifact_id"] = r.artifact_id;
  j["sender_org"] = r.sender_org;
  j["recipient_org"] = r.recipient_org;
  j["service_id"] = r.service_id;
  j["policy"] = r.policy;
  j["expires_at"] = detail::or_null(r.expires_at);
  j["signing_key_id"] = r.signing_key_id;
  j["registered"] = r.registered;
  j["protection"] = r.protection;
  return j;
}

TextReply history(const lib::App& app, const Json&) {
  KYV_TRY_LET(text, personal::history(app));
  return text;
}

Reply file(const lib::App& app, const Json& args) {
  const detail::Args a("file", args);
  KYV_TRY_LET(id, a.text("artifactId"));
  KYV_TRY_LET(j, personal::file(app, id));
  return j;
}

Reply update_file(const lib::App& app, const Json& args) {
  const detail::Args a("update_file", args);
  KYV_TRY_LET(id, a.text("artifactId"));
  KYV_TRY_LET(update, a.record_with("update", read_update));
  KYV_TRY_LET(j, personal::update_file(app, id, update));
  return j;
}

}  // namespace kyv_app::cmd
