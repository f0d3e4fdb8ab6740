#pragma once
// Named access policies that an organisation keeps at the service. The service applies
// them; the client only checks a policy's shape before sending it.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_base/json_record.hpp"
#include "kyv_protocol/client.hpp"

namespace kyv_protocol::policy {

namespace json = kyv_base::json;

struct Policy {
  std::vector<std::string> allow_users;
  std::vector<std::string> allow_groups;
  std::vector<std::string> require_acr;  // empty: any
  std::optional<std::int64_t> max_age_secs;
  std::optional<std::int64_t> not_before;
  std::optional<std::int64_t> not_after;

  // Every key optional (a missing list is empty, a null list refused), unknown keys refused.
  [[nodiscard]] static json::Result<Policy> read_json(const json::Json& v);
  // All six keys, lists as arrays, absent numbers as null.
  void write_json(json::RecordWriter& w) const;

  // The structural checks run before a policy is sent; the first failure's text.
  [[nodiscard]] std::expected<void, std::string> validate() const;

  bool operator==(const Policy&) const = default;
};

// Policies by name, in ascending byte order of the names.
using PolicyMap = std::map<std::string, Policy>;

[[nodiscard]] json::Result<Policy> read_policy(std::string_view text);
// A name given twice keeps the policy given last.
[[nodiscard]] json::Result<PolicyMap> read_policy_map(std::string_view text);
std::string write_policy(const Policy& p);
std::string write_policy_map(const PolicyMap& m);

}  // namespace kyv_protocol::policy

// The service's list of policies is read as read_policy_map reads it (the last of a repeated
// name stands), also when it arrives as the answer of a call.
template <>
struct kyv_protocol::client::RecordReader<kyv_protocol::policy::PolicyMap> {
  [[nodiscard]] static std::expected<policy::PolicyMap, std::string> read(std::string_view text);
};
