/*
 * Answers POST /v1/artifacts on a ServiceDouble and remembers who registered which sealed file. A
 * request is checked for its bearer token, its JSON body, the file header inside it and the
 * sender's registry entry, in that order, and the first failed check decides the refusal. What
 * passes is appended to a list that the handler and the registry object share under one mutex. The
 * list can be copied out, saved as JSON and restored.
 */
#include "kyv_testing/artifact_double.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "double_util.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_crypto/keys.hpp"
#include "kyv_format/header.hpp"
#include "kyv_protocol/client.hpp"

namespace kyv_testing {
namespace {

using kyv_base::Bytes;

using double_util::header_of;
using double_util::refuse;

// The body's two Base64 members, and nothing else.
std::optional<std::pair<Bytes, Bytes>> read_registration(const std::string& body) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which is_object() turns
  // away along with arrays and scalars.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || j.size() != 2 || !j.contains("header_region") || !j.contains("trailer") ||
      !j["header_region"].is_string() || !j["trailer"].is_string())
    return std::nullopt;
  auto region = kyv_base::base64_decode(j["header_region"].get<std::string>());
  auto trailer = kyv_base::base64_decode(j["trailer"].get<std::string>());
  if (!region || !trailer || trailer->empty()) return std::nullopt;
  return std::pair{std::move(*region), std::move(*trailer)};
}

}  // namespace

// Held by shared_ptr from both the registry and the route handler, so a request served after the
// registry is gone still finds its mutex and list.
struct ArtifactRegistry::State {
  mutable std::mutex mu;
  std::vector<Registered> registered;
};

ArtifactRegistry::ArtifactRegistry(ServiceDouble& service) : state_(std::make_shared<State>()) {
  auto st = state_;
  ServiceDouble* svc = &service;
  service.on("POST", "/v1/artifacts", [st, svc](const ServerRequest& req) -> Reply {
    const auto auth = req.header("authorization");
    // A repeated Authorization header is refused, so there is no doubt which token counts. "Bearer
    // " has 7 characters, hence the substr(7) below.
    if (req.header_count("authorization") != 1 || !auth || !auth->starts_with("Bearer "))
      return refuse(401, "not_authorized", "no bearer token");
    auto claims = svc->read_token(std::string_view(*auth).substr(7));
    if (!claims) return refuse(401, "not_authorized", "bearer token invalid");
    if (claims->expires_at < kyv_protocol::unix_now()) return refuse(401, "expired_or_revoked", "bearer token expired");
    if (req.header("content-type") != "application/json")
      return refuse(400, "invalid_request", "registration must be JSON");
    auto body = read_registration(req.body);
    if (!body) return refuse(400, "invalid_request", "registration body malformed");
    auto header = header_of(body->first);
    if (!header || header->service_id.str() != ServiceDouble::kServiceId)
      return refuse(400, "invalid_artifact", "not a sealed file of this service");
    auto sender = svc->org_entry(header->sender_org.str());
    if (!sender) return refuse(403, "not_authorized", "sender organization unknown");
    // Ties the token to the file: a valid token from another organization's provider cannot
    // register this sender's file.
    if (claims->issuer != sender->idp_issuer) return refuse(403, "not_authorized", "token is not from the sender's provider");
    const bool key_ok = std::ranges::any_of(sender->keys, [&](const PublishedKey& k) {
      // A stated key id wins over the one derived from the public key, so an entry can publish an
      // id that does not fit its key.
      const auto id = k.stated_key_id ? *k.stated_key_id : kyv_crypto::keys::key_id(k.kind, k.public_key);
      return k.status == "active" && id == header->sender_key_id;
    });
    if (!key_ok) return refuse(403, "not_authorized", "not sealed with an active key of the sender");
    {
      std::lock_guard lock(st->mu);
      st->registered.push_back({header->artifact_id, header->sender_org.str(), claims->subject});
    }
    nlohmann::json answer;
    answer["artifact_id"] = kyv_base::hex_encode(header->artifact_id);
    return Reply::json(answer.dump());
  });
}

nlohmann::json ArtifactRegistry::snapshot() const {
  std::lock_guard lock(state_->mu);
  nlohmann::json out = nlohmann::json::array();
  for (const Registered& r : state_->registered)
    out.push_back({{"artifact_id", kyv_base::hex_encode(r.artifact_id)}, {"sender_org", r.sender_org}, {"subject", r.subject}});
  return out;
}

std::expected<void, std::string> ArtifactRegistry::restore(const nlohmann::json& saved) try {
  // Every entry is parsed before the lock is taken, so one bad id or missing member leaves the
  // present list untouched and returns the exception's text.
  std::vector<Registered> registered;
  for (const auto& r : saved)
    registered.push_back({double_util::need_saved_id(r.at("artifact_id")), r.at("sender_org"), r.at("subject")});
  std::lock_guard lock(state_->mu);
  state_->registered = std::move(registered);
  return {};
} catch (const std::exception& e) {
  return std::unexpected(std::string(e.what()));
}

std::vector<ArtifactRegistry::Registered> ArtifactRegistry::registered() const {
  std::lock_guard lock(state_->mu);
  return state_->registered;
}

}  // namespace kyv_testing
