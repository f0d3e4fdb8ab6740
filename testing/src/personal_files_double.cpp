/*
 * Registers sealed files that personal accounts have sent. The POST handler takes the caller from
 * the signed request, reads the header out of the body and demands that service, sender and device
 * key all fit; then it notes the file in its own list and hands it to PersonalService, whose
 * record forms the answer. The list serves registered, snapshot and restore, and State's mutex
 * guards it together with the hook. ServiceDouble and PersonalService are held as plain pointers,
 * so both must outlive the handler's use.
 */
#include "kyv_testing/personal_files_double.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

#include "double_util.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_format/container.hpp"
#include "kyv_format/io.hpp"

namespace kyv_testing {
namespace {

using kyv_base::Bytes;
namespace pp = kyv_protocol::personal;

using double_util::refuse;

// Exactly a prelude and its header, read by the container reader itself.
std::optional<kyv_format::header::Header> header_by_reader(const Bytes& region) {
  auto reader = kyv_format::container::Reader::new_(std::make_unique<kyv_format::io::MemoryReader>(region));
  // The header must fill the whole region: bytes left after it make the sizes differ, and the
  // registration is refused.
  if (!reader || reader->header_region().size() != region.size()) return std::nullopt;
  return reader->header();
}

struct Body {
  Bytes header_region;
  Bytes trailer;
  pp::FileRules rules;
};

// The three members and nothing else; the two byte strings in Base64.
std::optional<Body> read_files_body(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || j.size() != 3 || !j.contains("header_region") || !j.contains("trailer") ||
      !j.contains("rules") || !j["header_region"].is_string() || !j["trailer"].is_string())
    return std::nullopt;
  auto region = kyv_base::base64_decode(j["header_region"].get<std::string>());
  auto trailer = kyv_base::base64_decode(j["trailer"].get<std::string>());
  // The rules go back to text so that the record reader judges them, which is why their type is
  // not checked above.
  auto rules = kyv_base::json::read_text<pp::FileRules>(j["rules"].dump());
  if (!region || !trailer || trailer->empty() || !rules) return std::nullopt;
  return Body{std::move(*region), std::move(*trailer), std::move(*rules)};
}

}  // namespace

struct PersonalFiles::State {
  mutable std::mutex mu;
  std::vector<Registered> registered;
  std::function<void()> hook;
};

PersonalFiles::PersonalFiles(ServiceDouble& service, PersonalService& personal) : state_(std::make_shared<State>()) {
  auto st = state_;
  ServiceDouble* svc = &service;
  PersonalService* ps = &personal;
  service.on("POST", "/v1/me/files", [st, svc, ps](const ServerRequest& req) -> Reply {
    auto account = svc->check_signed(req);
    if (!account) return refuse(401, "not_authorized", "signed request: " + account.error());
    if (req.header("content-type") != "application/json")
      return refuse(400, "invalid_request", "registration must be JSON");
    auto body = read_files_body(req.body);
    if (!body) return refuse(400, "invalid_request", "registration body malformed");
    auto header = header_by_reader(body->header_region);
    if (!header || header->service_id.str() != ServiceDouble::kServiceId)
      return refuse(400, "invalid_artifact", "not a sealed file of this service");
    if (header->sender_org.str() != *account) return refuse(403, "not_authorized", "not sent by this account");
    auto sender = svc->org_entry(*account);
    // The key id is computed from each published key and compared with the one in the header. Only
    // an active key counts, so a file sealed with a key of any other status is refused.
    const bool key_ok = sender && std::ranges::any_of(sender->keys, [&](const PublishedKey& k) {
      return k.status == "active" && kyv_crypto::keys::key_id(k.kind, k.public_key) == header->sender_key_id;
    });
    if (!key_ok) return refuse(403, "not_authorized", "not sealed with this account's device key");

    Registered r{header->artifact_id, *account, {}, body->rules};
    // recipient_org counts as the one recipient when the header has no recipient list; with a
    // list, only the list is used.
    if (header->recipients.empty()) r.recipients.push_back(header->recipient_org.str());
    for (const auto& id : header->recipients) r.recipients.push_back(id.str());
    {
      std::lock_guard lock(st->mu);
      // Search and insertion happen under one lock, so two registrations of one file cannot both
      // get through.
      if (std::ranges::any_of(st->registered, [&](const Registered& x) { return x.artifact_id == r.artifact_id; }))
        return refuse(409, "invalid_request", "this file is registered already");
      st->registered.push_back(r);
    }
    const auto expires = header->expires_at ? std::optional<std::int64_t>(static_cast<std::int64_t>(*header->expires_at))
                                            : std::nullopt;
    ps->add_sent_file(r.sender, r.artifact_id, r.rules, r.recipients, expires, header->view_only);
    std::function<void()> hook;
    {
      std::lock_guard lock(st->mu);
      // The hook is copied out and run with the mutex free, so it may itself call registered() or
      // on_registered() without a deadlock.
      hook = st->hook;
    }
    if (hook) hook();
    return Reply::json(kyv_base::json::to_text(*ps->sent_file(r.artifact_id)));
  });
}

std::vector<PersonalFiles::Registered> PersonalFiles::registered() const {
  std::lock_guard lock(state_->mu);
  return state_->registered;
}

nlohmann::json PersonalFiles::snapshot() const {
  std::lock_guard lock(state_->mu);
  nlohmann::json out = nlohmann::json::array();
  for (const Registered& r : state_->registered)
    out.push_back({{"artifact_id", kyv_base::hex_encode(r.artifact_id)},
                   {"sender", r.sender},
                   {"recipients", r.recipients},
                   {"rules", nlohmann::json::parse(kyv_base::json::to_text(r.rules))}});
  return out;
}

// Everything is read into a local list first and moved in at the end, so bad saved state, whose
// exceptions become the returned error, leaves the old list as it was. PersonalService is not told
// of these files.
std::expected<void, std::string> PersonalFiles::restore(const nlohmann::json& saved) try {
  std::vector<Registered> registered;
  for (const auto& r : saved) {
    auto rules = kyv_base::json::read_text<pp::FileRules>(r.at("rules").dump());
    if (!rules) throw std::runtime_error("saved state: a file's rules: " + rules.error().message());
    registered.push_back({double_util::need_saved_id(r.at("artifact_id")), r.at("sender"), r.at("recipients"), *rules});
  }
  std::lock_guard lock(state_->mu);
  state_->registered = std::move(registered);
  return {};
} catch (const std::exception& e) {
  return std::unexpected(std::string(e.what()));
}

// Replaces an earlier hook; an empty function turns it off.
void PersonalFiles::on_registered(std::function<void()> hook) {
  std::lock_guard lock(state_->mu);
  state_->hook = std::move(hook);
}

}  // namespace kyv_testing
