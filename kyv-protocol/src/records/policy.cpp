/*
 * Reads, writes and checks access policies, singly or as a PolicyMap. Reading only establishes the
 * shape of the JSON; whether the values make sense is decided by validate(), which neither the
 * read nor the write functions call, so a caller has to run it separately. The last function plugs
 * the map reader into the client's own RecordReader template, a different type from
 * json::RecordReader, and turns JSON errors into text.
 */
#include "kyv_protocol/policy.hpp"
#include "kyv_base/try.hpp"

#include "kyv_protocol/client.hpp"

namespace kyv_protocol::policy {

namespace {
// Bounds the users, groups and acr values added together, not each list by itself.
constexpr std::size_t kMaxEntries = 1024;
}

json::Result<Policy> Policy::read_json(const json::Json& v) {
  json::RecordReader r(v);
  Policy p;
  // A missing list reads as empty, so a policy that allows nobody can be read; validate() is what
  // refuses it.
  p.allow_users = r.def("allow_users", std::vector<std::string>{});
  p.allow_groups = r.def("allow_groups", std::vector<std::string>{});
  p.require_acr = r.def("require_acr", std::vector<std::string>{});
  p.max_age_secs = r.opt<std::int64_t>("max_age_secs");
  p.not_before = r.opt<std::int64_t>("not_before");
  p.not_after = r.opt<std::int64_t>("not_after");
  KYV_TRY(r.finish());
  return p;
}

void Policy::write_json(json::RecordWriter& w) const {
  w.field("allow_users", allow_users)
      .field("allow_groups", allow_groups)
      .field("require_acr", require_acr)
      .field("max_age_secs", max_age_secs)
      .field("not_before", not_before)
      .field("not_after", not_after);
}

// The rules are tried in order and the first one broken supplies the message.
std::expected<void, std::string> Policy::validate() const {
  if (allow_users.empty() && allow_groups.empty())
    return std::unexpected(std::string("policy must allow at least one user or group"));
  // With 600 users, 400 groups and 24 acr values the sum is 1024 and passes; one entry more is
  // refused.
  if (allow_users.size() + allow_groups.size() + require_acr.size() > kMaxEntries)
    return std::unexpected(std::string("policy too large"));
  if (max_age_secs && *max_age_secs < 1) return std::unexpected(std::string("max_age_secs must be positive"));
  // Equal bounds are refused too, and a policy with only one bound set skips this test.
  if (not_before && not_after && *not_before >= *not_after)
    return std::unexpected(std::string("not_before must be before not_after"));
  return {};
}

[[nodiscard]] json::Result<Policy> read_policy(std::string_view text) { return json::read_text<Policy>(text); }

[[nodiscard]] json::Result<PolicyMap> read_policy_map(std::string_view text) {
  // A name repeated at the top level is settled by its last entry rather than refused.
  KYV_TRY_LET(doc, json::parse(text, json::Duplicates::LastWinsAtTop, client::kMaxAnswerValues));
  return json::read<PolicyMap>(doc.root());
}

std::string write_policy(const Policy& p) { return json::to_text(p); }
std::string write_policy_map(const PolicyMap& m) { return json::to_text(m); }

}  // namespace kyv_protocol::policy

std::expected<kyv_protocol::policy::PolicyMap, std::string> kyv_protocol::client::RecordReader<
    kyv_protocol::policy::PolicyMap>::read(std::string_view text) {
  auto m = policy::read_policy_map(text);
  if (!m) return std::unexpected(describe_json_error(m.error()));
  return std::move(*m);
}
