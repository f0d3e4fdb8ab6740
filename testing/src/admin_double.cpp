#include "kyv_testing/admin_double.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "double_util.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_protocol/admin.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/policy.hpp"
#include "kyv_protocol/text.hpp"

namespace kyv_testing {
namespace {

using OJson = nlohmann::ordered_json;
using Id = std::array<std::uint8_t, 16>;

constexpr std::string_view kBase = "/v1/admin/orgs/";
constexpr std::array<std::string_view, 3> kStatuses{"active", "retired", "revoked"};

using double_util::now;
using double_util::refuse;

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(i, end - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long v = std::stoll(std::string(s), &used);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view v) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == v) return i;
  return std::nullopt;
}

}  // namespace

struct AdminDouble::State {
  struct Key {
    PublishedKey published;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> retired_at;
    std::optional<std::int64_t> revoked_at;
  };

  ServiceDouble* service = nullptr;
  mutable std::mutex mu;
  OrgEntry org;
  std::optional<std::string> key_agent_url;
  std::vector<std::pair<std::string, std::int64_t>> admins;
  std::map<std::string, std::string> policies;
  std::vector<Key> keys;
  std::vector<Id> revoked;
  std::vector<std::pair<AuditRecord, std::string>> audit;  // with each entry's chain hash
  std::vector<AgentListedKey> agent_keys;
  bool empty_answers = false;
  std::optional<Reply> next_failure;

  // Under the lock.
  void log(std::string event, std::optional<std::string> subject, std::optional<std::string> artifact = std::nullopt) {
    AuditRecord r{static_cast<std::int64_t>(audit.size()) + 1, std::move(event), std::move(subject), std::move(artifact)};
    const std::string prev = audit.empty() ? std::string(64, '0') : audit.back().second;
    const std::string link = fmt::format("{}|{}|{}|{}|{}", prev, r.seq, r.event, r.subject.value_or(""),
                                         r.artifact_id.value_or(""));
    audit.emplace_back(std::move(r), kyv_base::hex_encode(kyv_crypto::hash::sha256(kyv_base::as_bytes(link))));
  }

  // Under the lock: the record the registry signs follows the key list.
  void publish() {
    org.keys.clear();
    for (const Key& k : keys) org.keys.push_back(k.published);
    service->add_org(org);
  }

  Reply done() const { return empty_answers ? Reply::text(204, "", "") : Reply::json("{}"); }

  // The administrator the bearer token names, or the refusal.
  std::expected<std::string, Reply> check_bearer(const ServerRequest& req) const {
    const auto auth = req.header("authorization");
    if (!auth || !auth->starts_with("Bearer ")) return std::unexpected(refuse(401, "not_authorized", "no bearer token"));
    auto claims = ServiceDouble::read_id_token(std::string_view(*auth).substr(7));
    if (!claims) return std::unexpected(refuse(401, "not_authorized", "bearer token invalid"));
    if (claims->expires_at < now()) return std::unexpected(refuse(401, "expired_or_revoked", "bearer token expired"));
    if (claims->issuer != org.idp_issuer)
      return std::unexpected(refuse(403, "not_authorized", "bearer token from another issuer"));
    const bool admin = std::any_of(admins.begin(), admins.end(), [&](const auto& a) { return a.first == claims->subject; });
    if (!admin) return std::unexpected(refuse(403, "not_authorized", "not an administrator"));
    return claims->subject;
  }

  std::string overview() const {
    kyv_protocol::admin::OrgOverview o;
    o.org_id = org.org_id;
    o.display_name = org.display_name;
    o.domain = org.domain;
    o.idp_issuer = org.idp_issuer;
    o.idp_client_id = "kyv-desktop";
    o.group_claim = "groups";
    o.key_agent_url = key_agent_url;
    o.verified_at = 1;
    for (const auto& [s, at] : admins) o.admins.push_back({s, at});
    for (const Key& k : keys) {
      kyv_protocol::admin::KeyDetail d;
      d.key_id = kyv_crypto::keys::key_id(k.published.kind, k.published.public_key);
      d.kind = static_cast<kyv_protocol::registry::KeyKindWire>(k.published.kind);
      d.public_key = k.published.public_key;
      d.status = static_cast<kyv_protocol::registry::KeyStatus>(*index_of(kStatuses, k.published.status));
      d.created_at = k.created_at;
      d.retired_at = k.retired_at;
      d.revoked_at = k.revoked_at;
      o.keys.push_back(std::move(d));
    }
    return kyv_base::json::to_text(o);
  }

  Reply update(const ServerRequest& req, const std::string& who) {
    OJson j = OJson::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("remove_key_agent") || !j["remove_key_agent"].is_boolean())
      return refuse(400, "invalid_request", "malformed update");
    if (j.contains("display_name") && j["display_name"].is_string()) org.display_name = j["display_name"];
    if (j["remove_key_agent"].get<bool>()) key_agent_url.reset();
    else if (j.contains("key_agent_url") && j["key_agent_url"].is_string()) key_agent_url = j["key_agent_url"];
    publish();
    log("org_updated", who);
    return done();
  }

  Reply add_admin(const ServerRequest& req, const std::string& who) {
    OJson j = OJson::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("subject") || !j["subject"].is_string() || j.size() != 1)
      return refuse(400, "invalid_request", "malformed admin");
    const std::string subject = j["subject"];
    if (std::none_of(admins.begin(), admins.end(), [&](const auto& a) { return a.first == subject; }))
      admins.emplace_back(subject, now());
    log("admin_added", who);
    return done();
  }

  Reply remove_admin(const std::string& subject, const std::string& who) {
    auto it = std::find_if(admins.begin(), admins.end(), [&](const auto& a) { return a.first == subject; });
    if (it == admins.end()) return refuse(404, "invalid_request", "no such administrator");
    admins.erase(it);
    log("admin_removed", who);
    return done();
  }

  Reply put_policy(const ServerRequest& req, const std::string& name, const std::string& who) {
    auto p = kyv_protocol::policy::read_policy(req.body);
    if (!p) return refuse(400, "invalid_request", fmt::format("policy: {}", p.error().message()));
    const std::string stored = kyv_protocol::policy::write_policy(*p);
    policies[name] = stored;
    log("policy_set", who);
    return Reply::json(stored);
  }

  Reply delete_policy(const std::string& name, const std::string& who) {
    if (policies.erase(name) == 0) return refuse(404, "invalid_request", "no such policy");
    log("policy_deleted", who);
    return done();
  }

  Reply put_key(const ServerRequest& req, const std::string& who) {
    OJson j = OJson::parse(req.body, nullptr, false);
    if (!j.is_object() || j.size() != 3 || !j.value("kind", OJson()).is_string() ||
        !j.value("public_key", OJson()).is_string() || !j.value("status", OJson()).is_string())
      return refuse(400, "invalid_request", "malformed key");
    const auto kind = index_of(double_util::kKeyKindNames, j["kind"].get<std::string>());
    const auto status = index_of(kStatuses, j["status"].get<std::string>());
    auto bytes = kyv_base::hex_decode(j["public_key"].get<std::string>());
    if (!kind || !status || !bytes || !kyv_crypto::keys::sizes(std::uint8_t(*kind)) ||
        kyv_crypto::keys::sizes(std::uint8_t(*kind))->public_key != bytes->size())
      return refuse(400, "invalid_request", "not a key of that kind");
    const auto id = kyv_crypto::keys::key_id(std::uint8_t(*kind), *bytes);
    auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& k) {
      return kyv_crypto::keys::key_id(k.published.kind, k.published.public_key) == id;
    });
    if (it == keys.end()) {
      keys.push_back(Key{PublishedKey{.kind = std::uint8_t(*kind), .public_key = *bytes}, now(), {}, {}});
      it = keys.end() - 1;
    } else if (it->published.status == "revoked") {
      return refuse(409, "invalid_request", "a revoked key stays revoked");
    }
    it->published.status = std::string(kStatuses[*status]);
    if (*status == 1) it->retired_at = now();
    if (*status == 2) it->revoked_at = now();
    publish();
    log(fmt::format("key_{}", kStatuses[*status]), who, kyv_base::hex_encode(id));
    OJson e;
    e["key_id"] = kyv_base::hex_encode(id);
    e["kind"] = double_util::kKeyKindNames[*kind];
    e["public_key"] = kyv_base::hex_encode(*bytes);
    e["status"] = kStatuses[*status];
    return Reply::json(e.dump());
  }

  Reply revoke(const ServerRequest& req, const std::string& hex_id, const std::string& who) {
    if (req.body != "null" || req.header("content-type") != "application/json")
      return refuse(400, "invalid_request", "the body must be the JSON null");
    auto bytes = kyv_base::hex_decode(hex_id, kyv_base::HexCase::Lower);
    if (!bytes || bytes->size() != 16) return refuse(400, "invalid_request", "not an artifact id");
    Id id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    if (std::find(revoked.begin(), revoked.end(), id) == revoked.end()) revoked.push_back(id);
    log("artifact_revoked", who, hex_id);
    return done();
  }

  Reply audit_page(const ServerRequest& req) const {
    std::optional<std::int64_t> limit, before;
    std::optional<std::string> event;
    for (const auto& [name, value] : kyv_protocol::text::form_decode(req.query)) {
      if (name == "limit") limit = parse_int(value);
      else if (name == "before_seq") {
        before = parse_int(value);
        if (!before) return refuse(400, "invalid_request", "before_seq");
      } else if (name == "event") event = value;
      else return refuse(400, "invalid_request", fmt::format("unknown parameter {}", name));
    }
    if (!limit || *limit < 1 || *limit > 1000) return refuse(400, "invalid_request", "limit");
    kyv_protocol::admin::AuditPage page;
    page.chain_valid = true;
    for (auto it = audit.rbegin(); it != audit.rend() && std::int64_t(page.entries.size()) < *limit; ++it) {
      const AuditRecord& r = it->first;
      if (before && r.seq >= *before) continue;
      if (event && r.event != *event) continue;
      page.entries.push_back({.seq = r.seq, .at = now(), .event = r.event, .subject = r.subject,
                              .artifact_id = r.artifact_id, .txn = std::nullopt, .reason = std::nullopt,
                              .hash = it->second});
    }
    return Reply::json(kyv_base::json::to_text(page));
  }

  Reply dispatch(const ServerRequest& req) {
    std::lock_guard lock(mu);
    if (next_failure) {
      Reply r = std::move(*next_failure);
      next_failure.reset();
      return r;
    }
    auto who = check_bearer(req);
    if (!who) return who.error();
    const auto parts = segments(std::string_view(req.path).substr(kBase.size()));
    if (parts.empty() || parts[0] != org.org_id) return refuse(403, "not_authorized", "another organization");
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < parts.size(); ++i) rest.push_back(kyv_protocol::text::percent_decode(parts[i]));
    const std::string& m = req.method;
    const auto is = [&](std::string_view method, std::size_t n, std::string_view first = {}) {
      return m == method && rest.size() == n && (first.empty() || rest[0] == first);
    };
    if (is("GET", 0)) return Reply::json(overview());
    if (is("PATCH", 0)) return update(req, *who);
    if (is("POST", 1, "admins")) return add_admin(req, *who);
    if (is("DELETE", 2, "admins")) return remove_admin(rest[1], *who);
    if (is("GET", 1, "policies")) {
      OJson j = OJson::object();
      for (const auto& [n, text] : policies) j[n] = OJson::parse(text);
      return Reply::json(j.dump());
    }
    if (is("PUT", 2, "policies")) return put_policy(req, rest[1], *who);
    if (is("DELETE", 2, "policies")) return delete_policy(rest[1], *who);
    if (is("PUT", 1, "keys")) return put_key(req, *who);
    if (is("POST", 3, "artifacts") && rest[2] == "revoke") return revoke(req, rest[1], *who);
    if (is("GET", 1, "audit")) return audit_page(req);
    return refuse(404, "invalid_request", "no such call");
  }

  Reply agent_key_list() const {
    std::lock_guard lock(mu);
    OJson j;
    j["org_id"] = org.org_id;
    j["keys"] = OJson::array();
    for (const auto& k : agent_keys) j["keys"].push_back({{"key_id", kyv_base::hex_encode(k.key_id)}, {"kind", k.kind}});
    return Reply::json(j.dump());
  }
};

AdminDouble::AdminDouble(ServiceDouble& service, OrgEntry org, std::vector<std::string> admins)
    : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.service = &service;
  if (org.runs_key_agent) st.key_agent_url = service.agent_url();
  for (const PublishedKey& k : org.keys) st.keys.push_back(State::Key{k, now(), {}, {}});
  st.org = std::move(org);
  for (auto& a : admins) st.admins.emplace_back(std::move(a), now());
  st.agent_keys.push_back({service_double_keys().agent_kem.public_key().key_id(), "mlkem1024-p384"});
  {
    std::lock_guard lock(st.mu);
    st.publish();
  }
  std::weak_ptr<State> weak = state_;
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
    service.service_server().on_prefix(method, std::string(kBase), [weak](const ServerRequest& r) {
      auto s = weak.lock();
      return s ? s->dispatch(r) : Reply::text(404, "", "");
    });
  service.agent_server().on("GET", "/v1/agent/keys", [weak](const ServerRequest&) {
    auto s = weak.lock();
    return s ? s->agent_key_list() : Reply::text(404, "", "");
  });
}

AdminDouble::~AdminDouble() = default;

std::string AdminDouble::token_for(std::string_view subject) const {
  std::lock_guard lock(state_->mu);
  return ServiceDouble::mint_id_token(
      {.issuer = state_->org.idp_issuer, .subject = std::string(subject), .nonce = "", .expires_at = now() + 3600});
}

void AdminDouble::set_agent_keys(std::vector<AgentListedKey> keys) {
  std::lock_guard lock(state_->mu);
  state_->agent_keys = std::move(keys);
}

void AdminDouble::answer_empty(bool empty) {
  std::lock_guard lock(state_->mu);
  state_->empty_answers = empty;
}

void AdminDouble::fail_next(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->next_failure = std::move(reply);
}

void AdminDouble::add_audit_event(std::string event, std::optional<std::string> subject) {
  std::lock_guard lock(state_->mu);
  state_->log(std::move(event), std::move(subject));
}

OrgEntry AdminDouble::org() const {
  std::lock_guard lock(state_->mu);
  return state_->org;
}

std::optional<std::string> AdminDouble::key_agent_url() const {
  std::lock_guard lock(state_->mu);
  return state_->key_agent_url;
}

std::vector<std::string> AdminDouble::admins() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& a : state_->admins) out.push_back(a.first);
  return out;
}

std::map<std::string, std::string> AdminDouble::policies() const {
  std::lock_guard lock(state_->mu);
  return state_->policies;
}

std::vector<std::array<std::uint8_t, 16>> AdminDouble::revoked() const {
  std::lock_guard lock(state_->mu);
  return state_->revoked;
}

std::vector<AuditRecord> AdminDouble::audit_log() const {
  std::lock_guard lock(state_->mu);
  std::vector<AuditRecord> out;
  for (const auto& e : state_->audit) out.push_back(e.first);
  return out;
}

}  // namespace kyv_testing
