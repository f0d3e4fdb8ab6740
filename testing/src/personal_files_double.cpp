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
    const bool key_ok = sender && std::ranges::any_of(sender->keys, [&](const PublishedKey& k) {
      return k.status == "active" && kyv_crypto::keys::key_id(k.kind, k.public_key) == header->sender_key_id;
    });
    if (!key_ok) return refuse(403, "not_authorized", "not sealed with this account's device key");

    Registered r{header->artifact_id, *account, {}, body->rules};
    if (header->recipients.empty()) r.recipients.push_back(header->recipient_org.str());
    for (const auto& id : header->recipients) r.recipients.push_back(id.str());
    {
      std::lock_guard lock(st->mu);
      if (std::ranges::any_of(st->registered, [&](const Registered& x) { return x.artifact_id == r.artifact_id; }))
        return refuse(409, "invalid_request", "this file is registered already");
      st->registered.push_back(r);
    }
    ps->add_sent_file(r.sender, r.artifact_id, r.rules, r.recipients);
    if (r.rules.require_approval) svc->require_approval(r.artifact_id, sender->account_email.value_or(""));
    if (r.rules.allow_share_requests) svc->allow_share_requests(r.artifact_id);
    std::function<void()> hook;
    {
      std::lock_guard lock(st->mu);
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

void PersonalFiles::on_registered(std::function<void()> hook) {
  std::lock_guard lock(state_->mu);
  state_->hook = std::move(hook);
}

}  // namespace kyv_testing
