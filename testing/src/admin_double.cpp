/*
 * Answers the administration calls of one organization from memory, for tests, by hanging handlers
 * on the servers of a ServiceDouble. A request under the admin prefix runs through one dispatcher,
 * which holds the lock, spends a planted failure if there is one, checks the bearer token and then
 * routes by method and path. Handlers that change something edit the shared state, pass keys or
 * revocations on to the service where it needs them, and append to a hash-chained audit log. The
 * same state decides whether a member may have a file released, by the stored policy which that
 * file names. The registered callbacks hold weak references, so they outlive the object
 * harmlessly, but the service itself must outlive it. The whole state can be saved as JSON and
 * loaded back into an object for the same organization.
 */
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

// The trailing slash matters: dispatch cuts off exactly this many characters, so
// "/v1/admin/orgs/acme/keys" leaves "acme/keys" with the organization first.
constexpr std::string_view kBase = "/v1/admin/orgs/";
// The order is part of the contract: overview casts the index to the wire status, and put_key
// tests for 1 (retired) and 2 (revoked).
constexpr std::array<std::string_view, 3> kStatuses{"active", "retired", "revoked"};

using double_util::now;
using double_util::refuse;

// Splits on every slash and keeps empty pieces: "a/b" gives "a" and "b", "a/" gives "a" and "",
// and an empty path gives one empty piece. The result therefore has at least one element.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The bound includes size() so that a trailing slash still yields its empty last piece; the
  // break ends the loop after the final piece.
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(i, end - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

// Reads a decimal number that must fill the whole text, or gives none. "12x" fails because stoll
// stops after two characters, and text with no digits or a value out of range makes stoll throw,
// which is caught here.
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

// Turns a name into its position in the table, which callers use as the numeric kind or status, so
// reordering a table changes those numbers.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view v) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == v) return i;
  return std::nullopt;
}

}  // namespace

struct AdminDouble::State {
  // A published key with the times of its status changes. The published part alone goes into the
  // organization's record; the times show up in the overview and in snapshots.
  struct Key {
    PublishedKey published;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> retired_at;
    std::optional<std::int64_t> revoked_at;
  };

  // Not owned. The destructor still calls through it, so the service has to live longer than the
  // AdminDouble.
  ServiceDouble* service = nullptr;
  // Guards the fields below. It is not recursive: log, publish and the handlers called from
  // dispatch run with it already held and must not lock it again.
  mutable std::mutex mu;
  OrgEntry org;
  std::int64_t verified_at = 0;  // when the domain was proved: when this administration began
  std::optional<std::string> key_agent_url;
  std::vector<std::pair<std::string, std::int64_t>> admins;
  // By name, the text that write_policy produced, not what the caller sent. The policy listing and
  // snapshot parse it as JSON without a check, so nothing else may be stored here.
  std::map<std::string, std::string> policies;
  // The master list of keys; org.keys is rebuilt from it by publish, so a change made to org.keys
  // alone is lost at the next publish.
  std::vector<Key> keys;
  std::vector<Id> revoked;
  std::vector<std::pair<AuditRecord, std::string>> audit;  // with each entry's chain hash
  std::optional<std::vector<AgentListedKey>> agent_keys;  // none: what the service's agent holds
  bool empty_answers = false;
  // Used up by the next request that reaches dispatch.
  std::optional<Reply> next_failure;

  // Under the lock.
  void log(std::string event, std::optional<std::string> subject, std::optional<std::string> artifact = std::nullopt,
           std::optional<std::string> reason = std::nullopt) {
    // Sequence numbers start at 1 and follow the list's length, so they stay gapless as long as
    // entries are only appended.
    AuditRecord r{static_cast<std::int64_t>(audit.size()) + 1, std::move(event), std::move(subject), std::move(artifact),
                  std::move(reason), now()};
    // The first entry has no predecessor and chains from 64 zeros, the width of a SHA-256 digest
    // in hex.
    const std::string prev = audit.empty() ? std::string(64, '0') : audit.back().second;
    // Each hash covers the previous hash and this entry's fields, so changing an early entry would
    // change every later hash. An entry 1 at time 1000 by alice without artifact or reason hashes
    // "<64 zeros>|1|1000|org_changed|alice||"; absent fields count as empty text.
    const std::string link = fmt::format("{}|{}|{}|{}|{}|{}|{}", prev, r.seq, r.at, r.event, r.subject.value_or(""),
                                         r.artifact_id.value_or(""), r.reason.value_or(""));
    audit.emplace_back(std::move(r), kyv_base::hex_encode(kyv_crypto::hash::sha256(kyv_base::as_bytes(link))));
  }

  // Under the lock: the record the registry signs follows the key list.
  void publish() {
    org.keys.clear();
    for (const Key& k : keys) org.keys.push_back(k.published);
    service->add_org(org);
  }

  // The success reply of calls that return no data. Tests can switch it from an empty JSON object
  // to a 204 without a body, to see that a client accepts both.
  Reply done() const { return empty_answers ? Reply::text(204, "", "") : Reply::json("{}"); }

  // The administrator the bearer token names, or the refusal.
  std::expected<std::string, Reply> check_bearer(const ServerRequest& req) const {
    // A missing, unreadable or expired token gets 401; a good token from the wrong issuer or for
    // someone who is no administrator gets 403.
    const auto auth = req.header("authorization");
    if (!auth || !auth->starts_with("Bearer ")) return std::unexpected(refuse(401, "not_authorized", "no bearer token"));
    // Seven is the length of "Bearer " with its space, which the check above has made certain is
    // there.
    auto claims = service->read_token(std::string_view(*auth).substr(7));
    if (!claims) return std::unexpected(refuse(401, "not_authorized", "bearer token invalid"));
    // The comparison is strict, so a token still counts during the very second it expires.
    if (claims->expires_at < now()) return std::unexpected(refuse(401, "expired_or_revoked", "bearer token expired"));
    if (claims->issuer != org.idp_issuer)
      return std::unexpected(refuse(403, "not_authorized", "bearer token from another issuer"));
    // The list is consulted on each request, so a removed administrator is shut out from the next
    // call on, even with an unexpired token.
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
    o.verified_at = verified_at;
    for (const auto& [s, at] : admins) o.admins.push_back({s, at});
    for (const Key& k : keys) {
      kyv_protocol::admin::KeyDetail d;
      // The id is not stored but computed from kind and public key, here as in put_key, so the two
      // agree.
      d.key_id = kyv_crypto::keys::key_id(k.published.kind, k.published.public_key);
      d.kind = static_cast<kyv_protocol::registry::KeyKindWire>(k.published.kind);
      d.public_key = k.published.public_key;
      // The lookup is dereferenced directly, so a key's status must be one of kStatuses. put_key
      // and restore admit only those; keys given to the constructor have to keep to them too.
      d.status = static_cast<kyv_protocol::registry::KeyStatus>(*index_of(kStatuses, k.published.status));
      d.created_at = k.created_at;
      d.retired_at = k.retired_at;
      d.revoked_at = k.revoked_at;
      o.keys.push_back(std::move(d));
    }
    return kyv_base::json::to_text(o);
  }

  Reply update(const ServerRequest& req, const std::string& who) {
    // Parsing with exceptions off gives a discarded value for bad JSON, which is no object and so
    // falls into the 400 below. The same pattern serves the other JSON bodies.
    OJson j = OJson::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("remove_key_agent") || !j["remove_key_agent"].is_boolean())
      return refuse(400, "invalid_request", "malformed update");
    // An absent or non-string field leaves the present value alone.
    if (j.contains("display_name") && j["display_name"].is_string()) org.display_name = j["display_name"];
    // Removal wins: a new URL in the same body is ignored when remove_key_agent is true.
    if (j["remove_key_agent"].get<bool>()) key_agent_url.reset();
    else if (j.contains("key_agent_url") && j["key_agent_url"].is_string()) key_agent_url = j["key_agent_url"];
    publish();
    log("org_changed", who);
    return done();
  }

  Reply add_admin(const ServerRequest& req, const std::string& who) {
    OJson j = OJson::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("subject") || !j["subject"].is_string() || j.size() != 1)
      return refuse(400, "invalid_request", "malformed admin");
    const std::string subject = j["subject"];
    // Adding an existing administrator succeeds and is logged, but keeps the original time and
    // makes no second entry.
    if (std::none_of(admins.begin(), admins.end(), [&](const auto& a) { return a.first == subject; }))
      admins.emplace_back(subject, now());
    log("admin_added", who);
    return done();
  }

  Reply remove_admin(const std::string& subject, const std::string& who) {
    auto it = std::find_if(admins.begin(), admins.end(), [&](const auto& a) { return a.first == subject; });
    if (it == admins.end()) return refuse(404, "invalid_request", "no such administrator");
    admins.erase(it);
    // The log names the administrator who acted, not the one removed.
    log("admin_removed", who);
    return done();
  }

  Reply put_policy(const ServerRequest& req, const std::string& name, const std::string& who) {
    // The policy is read and written out again, so storage and reply hold the normalized text, and
    // an invalid body is refused before anything changes.
    auto p = kyv_protocol::policy::read_policy(req.body);
    if (!p) return refuse(400, "invalid_request", fmt::format("policy: {}", p.error().message()));
    const std::string stored = kyv_protocol::policy::write_policy(*p);
    policies[name] = stored;
    log("policy_changed", who, std::nullopt, "set " + name);
    return Reply::json(stored);
  }

  Reply delete_policy(const std::string& name, const std::string& who) {
    // erase reports how many entries went, so zero means the name was unknown. Files that name a
    // deleted policy are refused by judge from then on.
    if (policies.erase(name) == 0) return refuse(404, "invalid_request", "no such policy");
    log("policy_changed", who, std::nullopt, "deleted " + name);
    return done();
  }

  // Adds a key or changes the status of a known one. Which of the two is decided by the key id
  // derived from the body, so the caller never sends an id.
  Reply put_key(const ServerRequest& req, const std::string& who) {
    OJson j = OJson::parse(req.body, nullptr, false);
    // value() gives null for a missing field, which is no string. With the size fixed at three,
    // this also shuts out unknown fields.
    if (!j.is_object() || j.size() != 3 || !j.value("kind", OJson()).is_string() ||
        !j.value("public_key", OJson()).is_string() || !j.value("status", OJson()).is_string())
      return refuse(400, "invalid_request", "malformed key");
    const auto kind = index_of(double_util::kKeyKindNames, j["kind"].get<std::string>());
    const auto status = index_of(kStatuses, j["status"].get<std::string>());
    auto bytes = kyv_base::hex_decode(j["public_key"].get<std::string>());
    // The order protects the dereferences: kind and bytes are known to be present before the
    // kind's public key length is looked up and compared.
    if (!kind || !status || !bytes || !kyv_crypto::keys::sizes(std::uint8_t(*kind)) ||
        kyv_crypto::keys::sizes(std::uint8_t(*kind))->public_key != bytes->size())
      return refuse(400, "invalid_request", "not a key of that kind");
    const auto id = kyv_crypto::keys::key_id(std::uint8_t(*kind), *bytes);
    auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& k) {
      return kyv_crypto::keys::key_id(k.published.kind, k.published.public_key) == id;
    });
    // push_back can move the vector's storage, so the iterator is taken afresh after it. A known
    // key that is revoked is refused whatever status is asked for, which makes revocation final.
    if (it == keys.end()) {
      keys.push_back(Key{PublishedKey{.kind = std::uint8_t(*kind), .public_key = *bytes}, now(), {}, {}});
      it = keys.end() - 1;
    } else if (it->published.status == "revoked") {
      return refuse(409, "invalid_request", "a revoked key stays revoked");
    }
    it->published.status = std::string(kStatuses[*status]);
    // 1 and 2 are the positions of retired and revoked in kStatuses; setting a key active touches
    // neither time.
    if (*status == 1) it->retired_at = now();
    if (*status == 2) it->revoked_at = now();
    // Must follow the status change, since it copies the key list into the record handed to the
    // service.
    publish();
    log("key_changed", who, std::nullopt, fmt::format("{} {}", kyv_base::hex_encode(id), kStatuses[*status]));
    OJson e;
    e["key_id"] = kyv_base::hex_encode(id);
    e["kind"] = double_util::kKeyKindNames[*kind];
    e["public_key"] = kyv_base::hex_encode(*bytes);
    e["status"] = kStatuses[*status];
    return Reply::json(e.dump());
  }

  Reply revoke(const ServerRequest& req, const std::string& hex_id, const std::string& who) {
    // Both comparisons are exact: "null" with a space around it, or a content type with a charset
    // appended, is refused.
    if (req.body != "null" || req.header("content-type") != "application/json")
      return refuse(400, "invalid_request", "the body must be the JSON null");
    const auto parsed = double_util::id_from_hex(hex_id);
    if (!parsed) return refuse(400, "invalid_request", "not an artifact id");
    const Id& id = *parsed;
    // The id is listed once however often it is revoked, while the service is told and the log
    // written each time.
    if (std::find(revoked.begin(), revoked.end(), id) == revoked.end()) revoked.push_back(id);
    service->revoke(id);
    log("artifact_revoked", who, hex_id);
    return done();
  }

  // Lists entries newest first. before_seq is exclusive, so a caller pages by passing the last seq
  // it received: with five entries and limit 2 the first page holds 5 and 4, and before_seq=4 then
  // gives 3 and 2.
  Reply audit_page(const ServerRequest& req) const {
    std::optional<std::int64_t> limit, before;
    std::optional<std::string> event;
    for (const auto& [name, value] : kyv_protocol::text::form_decode(req.query)) {
      // A malformed limit becomes none and is caught by the range check after the loop, which also
      // makes the parameter mandatory.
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
    // Entries skipped by a filter do not count towards the limit, because it is measured on the
    // page, not on the log.
    for (auto it = audit.rbegin(); it != audit.rend() && std::int64_t(page.entries.size()) < *limit; ++it) {
      const AuditRecord& r = it->first;
      if (before && r.seq >= *before) continue;
      if (event && r.event != *event) continue;
      page.entries.push_back({.seq = r.seq, .at = r.at, .event = r.event, .subject = r.subject,
                              .artifact_id = r.artifact_id, .txn = std::nullopt, .reason = r.reason,
                              .hash = it->second});
    }
    return Reply::json(kyv_base::json::to_text(page));
  }

  Reply dispatch(const ServerRequest& req) {
    // Held for the whole request, so each call sees and leaves a consistent state.
    std::lock_guard lock(mu);
    // Comes before the token check, so a planted reply also meets requests that would have been
    // refused, and the request it answers changes nothing.
    if (next_failure) {
      Reply r = std::move(*next_failure);
      next_failure.reset();
      return r;
    }
    auto who = check_bearer(req);
    if (!who) return who.error();
    // Splitting comes before percent-decoding, so an encoded slash stays within its piece:
    // "acme/policies/a%2Fb" reaches the handler as the name "a/b". The organization id is compared
    // undecoded.
    const auto parts = segments(std::string_view(req.path).substr(kBase.size()));
    if (parts.empty() || parts[0] != org.org_id) return refuse(403, "not_authorized", "another organization");
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < parts.size(); ++i) rest.push_back(kyv_protocol::text::percent_decode(parts[i]));
    const std::string& m = req.method;
    // The number of pieces after the organization must match exactly. Calls with zero pieces give
    // no first word, which keeps rest[0] from being read when rest is empty.
    const auto is = [&](std::string_view method, std::size_t n, std::string_view first = {}) {
      return m == method && rest.size() == n && (first.empty() || rest[0] == first);
    };
    if (is("GET", 0)) return Reply::json(overview());
    if (is("PATCH", 0)) return update(req, *who);
    if (is("POST", 1, "admins")) return add_admin(req, *who);
    if (is("DELETE", 2, "admins")) return remove_admin(rest[1], *who);
    if (is("GET", 1, "policies")) {
      OJson j = OJson::object();
      // Parsed again so that the reply nests each policy as an object instead of quoting its text.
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

  // A release to a member: not for a revoked or expired file, and only as the policy the
  // sender named allows. Each answer is filed in the audit log.
  std::optional<Reply> judge(const kyv_format::header::Header& h, const TestIdClaims& member) {
    const std::string artifact = kyv_base::hex_encode(h.artifact_id);
    const std::string name = h.policy_ref.str();
    // Taken once, so the time limits below are judged against the same moment.
    const std::int64_t t = now();
    std::lock_guard lock(mu);
    // The detailed reason goes to the audit log only; the member's reply carries just the code.
    const auto refused = [&](std::string_view code, std::string reason) {
      log("authorization_failure", member.subject, artifact, std::move(reason));
      return refuse(403, code);
    };
    // Asks the service, not the local list, and runs before the policy checks, so a revoked file
    // is refused under its own event name whatever the policy says.
    if (service->is_revoked(h.artifact_id)) {
      log("revoked_artifact_access", member.subject, artifact);
      return refuse(403, "expired_or_revoked");
    }
    // The expiry moment itself is already too late.
    if (h.expires_at && t >= static_cast<std::int64_t>(*h.expires_at)) return refused("expired_or_revoked", "expired");
    auto stored = policies.find(name);
    if (stored == policies.end()) return refused("not_authorized", "no policy " + name);
    auto p = kyv_protocol::policy::read_policy(stored->second);
    if (!p) return refused("not_authorized", "policy " + name + " unreadable");
    const auto has = [](const std::vector<std::string>& list, std::string_view v) {
      return std::find(list.begin(), list.end(), v) != list.end();
    };
    // Being named as a user or belonging to one allowed group is enough; a policy with both lists
    // empty admits nobody.
    const bool listed = has(p->allow_users, member.subject) ||
                        std::any_of(member.groups.begin(), member.groups.end(), [&](const std::string& g) {
                          return has(p->allow_groups, g);
                        });
    if (!listed) return refused("not_authorized", "not allowed by policy " + name);
    // An empty list demands nothing. Otherwise a sign-in that reports no acr is refused like one
    // with an unlisted value.
    if (!p->require_acr.empty() && !(member.acr && has(p->require_acr, *member.acr)))
      return refused("not_authorized", "sign-in too weak for policy " + name);
    // The window includes its start and excludes its end: with not_before 100 and not_after 200,
    // times 100 to 199 pass.
    if ((p->not_before && t < *p->not_before) || (p->not_after && t >= *p->not_after))
      return refused("not_authorized", "outside the access window of policy " + name);
    // An absent or zero limit means no limit on age. An age equal to the limit still passes: with
    // 60 seconds and a file created at 1000, 1060 is allowed and 1061 refused.
    if (p->max_age_secs && *p->max_age_secs > 0 && t - static_cast<std::int64_t>(h.created_at) > *p->max_age_secs)
      return refused("expired_or_revoked", "older than policy " + name + " allows");
    log("decryption_authorized", member.subject, artifact, "policy " + name);
    // No reply means no objection, so the service may go on with the release.
    return std::nullopt;
  }

  Reply agent_key_list() const {
    std::lock_guard lock(mu);
    OJson j;
    j["org_id"] = org.org_id;
    j["keys"] = OJson::array();
    std::vector<AgentListedKey> listed;
    // An override counts even when it is empty; without one the service is asked afresh at every
    // call.
    if (agent_keys) listed = *agent_keys;
    else
      for (const auto& id : service->agent_key_ids()) listed.push_back({id, "mlkem1024-p384"});
    for (const auto& k : listed) j["keys"].push_back({{"key_id", kyv_base::hex_encode(k.key_id)}, {"kind", k.kind}});
    return Reply::json(j.dump());
  }
};

AdminDouble::AdminDouble(ServiceDouble& service, OrgEntry org, std::vector<std::string> admins)
    : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.service = &service;
  st.verified_at = now();
  if (org.runs_key_agent) st.key_agent_url = service.agent_url();
  // Has to run before org is moved into the state on the next line. The given keys get the present
  // time as their creation time.
  for (const PublishedKey& k : org.keys) st.keys.push_back(State::Key{k, now(), {}, {}});
  st.org = std::move(org);
  for (auto& a : admins) st.admins.emplace_back(std::move(a), now());
  {
    // publish requires the lock, even though no handler is registered yet.
    std::lock_guard lock(st.mu);
    st.publish();
  }
  // Weak, so that the service's callbacks do not keep the state alive. Each one locks it for the
  // length of a call; once the AdminDouble is gone, HTTP requests get 404 and the member check
  // raises no objection.
  std::weak_ptr<State> weak = state_;
  service.set_member_check(st.org.org_id, [weak](const kyv_format::header::Header& h, const TestIdClaims& member) {
    auto s = weak.lock();
    return s ? s->judge(h, member) : std::nullopt;
  });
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

// Takes the member check off the service. The id is copied first so that the service is called
// without mu held, since judge, which the service calls, takes that lock. The HTTP handlers stay
// registered and answer 404.
AdminDouble::~AdminDouble() {
  std::string org_id;
  {
    std::lock_guard lock(state_->mu);
    org_id = state_->org.org_id;
  }
  state_->service->set_member_check(org_id, nullptr);
}

// Mints a token that check_bearer accepts for an hour, provided the subject is an administrator.
// Other subjects are allowed too, which lets a test reach the 403.
std::string AdminDouble::token_for(std::string_view subject) const {
  std::lock_guard lock(state_->mu);
  return ServiceDouble::mint_id_token(
      {.issuer = state_->org.idp_issuer, .subject = std::string(subject), .nonce = "", .expires_at = now() + 3600});
}

// An empty list makes the agent report no keys, which differs from never calling this.
void AdminDouble::set_agent_keys(std::vector<AgentListedKey> keys) {
  std::lock_guard lock(state_->mu);
  state_->agent_keys = std::move(keys);
}

void AdminDouble::answer_empty(bool empty) {
  std::lock_guard lock(state_->mu);
  state_->empty_answers = empty;
}

// Holds one reply at a time: a second call before any request replaces the first.
void AdminDouble::fail_next(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->next_failure = std::move(reply);
}

// Sets a policy without a request or a token, so the log entry has no subject.
void AdminDouble::put_policy(std::string name, const kyv_protocol::policy::Policy& policy) {
  std::lock_guard lock(state_->mu);
  state_->policies[name] = kyv_protocol::policy::write_policy(policy);
  state_->log("policy_changed", std::nullopt, std::nullopt, "set " + name);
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

// Gives the records without their chain hashes; snapshot includes those.
std::vector<AuditRecord> AdminDouble::audit_log() const {
  std::lock_guard lock(state_->mu);
  std::vector<AuditRecord> out;
  for (const auto& e : state_->audit) out.push_back(e.first);
  return out;
}

// Saves the state in the form restore reads, so the two must change together. Absent values are
// written as null instead of being left out, because restore looks fields up with at(), which
// throws on a missing one.
nlohmann::json AdminDouble::snapshot() const {
  const State& st = *state_;
  std::lock_guard lock(st.mu);
  nlohmann::json out;
  out["org"] = double_util::saved_org(st.org);
  out["verified_at"] = st.verified_at;
  out["key_agent_url"] = st.key_agent_url ? nlohmann::json(*st.key_agent_url) : nlohmann::json();
  nlohmann::json admins = nlohmann::json::array();
  for (const auto& [subject, at] : st.admins) admins.push_back({{"subject", subject}, {"added_at", at}});
  out["admins"] = std::move(admins);
  nlohmann::json policies = nlohmann::json::object();
  for (const auto& [name, text] : st.policies) policies[name] = nlohmann::json::parse(text);
  out["policies"] = std::move(policies);
  const auto opt = [](const std::optional<std::int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json keys = nlohmann::json::array();
  for (const State::Key& k : st.keys)
    keys.push_back({{"kind", k.published.kind},
                    {"public_key", kyv_base::hex_encode(k.published.public_key)},
                    {"status", k.published.status},
                    {"created_at", k.created_at},
                    {"retired_at", opt(k.retired_at)},
                    {"revoked_at", opt(k.revoked_at)}});
  out["keys"] = std::move(keys);
  nlohmann::json revoked = nlohmann::json::array();
  for (const Id& id : st.revoked) revoked.push_back(kyv_base::hex_encode(id));
  out["revoked"] = std::move(revoked);
  const auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json audit = nlohmann::json::array();
  for (const auto& [r, hash] : st.audit)
    audit.push_back({{"seq", r.seq}, {"at", r.at}, {"event", r.event}, {"subject", text(r.subject)},
                     {"artifact_id", text(r.artifact_id)}, {"reason", text(r.reason)}, {"hash", hash}});
  out["audit"] = std::move(audit);
  // Stays null when there is no override and becomes an array, perhaps an empty one, when there
  // is; restore tells the two apart by that.
  nlohmann::json agent;
  if (st.agent_keys) {
    agent = nlohmann::json::array();
    for (const auto& k : *st.agent_keys) agent.push_back({{"key_id", kyv_base::hex_encode(k.key_id)}, {"kind", k.kind}});
  }
  out["agent_keys"] = std::move(agent);
  return out;
}

// Loads what snapshot wrote. The lists are built in local variables before the lock is taken, so a
// bad entry in one of them throws while the state is still untouched.
std::expected<void, std::string> AdminDouble::restore(const nlohmann::json& saved) try {
  State& st = *state_;
  const auto opt_int = [](const nlohmann::json& v) { return v.is_number() ? std::optional<std::int64_t>(v) : std::nullopt; };
  const auto opt_text = [](const nlohmann::json& v) { return v.is_string() ? std::optional<std::string>(v) : std::nullopt; };
  OrgEntry org = double_util::org_from_saved(saved.at("org"));
  std::vector<std::pair<std::string, std::int64_t>> admins;
  for (const auto& a : saved.at("admins")) admins.emplace_back(a.at("subject"), a.at("added_at"));
  std::map<std::string, std::string> policies;
  for (const auto& [name, p] : saved.at("policies").items()) {
    // Saved policies pass through the same reader and writer as uploaded ones, which keeps the
    // stored text normalized and valid.
    auto read = kyv_protocol::policy::read_policy(p.dump());
    if (!read) throw std::runtime_error("saved state: policy " + name + ": " + read.error().message());
    policies[name] = kyv_protocol::policy::write_policy(*read);
  }
  std::vector<State::Key> keys;
  for (const auto& k : saved.at("keys")) {
    const std::string status = k.at("status");
    // overview depends on the status being a known name, so an unknown one is stopped here.
    if (!index_of(kStatuses, status)) throw std::runtime_error("saved state: a key's status");
    keys.push_back(State::Key{PublishedKey{.kind = k.at("kind"), .public_key = double_util::saved_hex(k.at("public_key")),
                                           .status = status},
                              k.at("created_at"), opt_int(k.at("retired_at")), opt_int(k.at("revoked_at"))});
  }
  std::vector<Id> revoked;
  for (const auto& r : saved.at("revoked")) revoked.push_back(double_util::need_saved_id(r));
  std::vector<std::pair<AuditRecord, std::string>> audit;
  for (const auto& r : saved.at("audit"))
    audit.emplace_back(AuditRecord{r.at("seq"), r.at("event"), opt_text(r.at("subject")), opt_text(r.at("artifact_id")),
                                   opt_text(r.at("reason")), r.at("at")},
                       r.at("hash"));
  std::optional<std::vector<AgentListedKey>> agent;
  if (saved.at("agent_keys").is_array()) {
    agent.emplace();
    for (const auto& k : saved.at("agent_keys")) agent->push_back({double_util::need_saved_id(k.at("key_id")), k.at("kind")});
  }

  std::lock_guard lock(st.mu);
  // The member check was registered under the organization id at construction, so the id must not
  // change.
  if (org.org_id != st.org.org_id) throw std::runtime_error("saved state: another organization");
  st.org = std::move(org);
  st.verified_at = saved.at("verified_at");
  st.key_agent_url = opt_text(saved.at("key_agent_url"));
  st.admins = std::move(admins);
  st.policies = std::move(policies);
  st.keys = std::move(keys);
  st.revoked = std::move(revoked);
  // The saved hashes are taken as they are, and the next log entry chains from the last of them.
  st.audit = std::move(audit);
  st.agent_keys = std::move(agent);
  // judge asks the service about revocations, so restoring the local list alone would not block
  // these files.
  for (const Id& id : st.revoked) st.service->revoke(id);
  // Comes last, so the service receives the restored organization with the restored keys.
  st.publish();
  return {};
} catch (const std::exception& e) {
  // Missing fields, wrong JSON types and the errors thrown above all arrive here and become the
  // returned message; the lock has been released by then.
  return std::unexpected(std::string(e.what()));
}

}  // namespace kyv_testing
