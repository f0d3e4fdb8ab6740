#pragma once
// Onboarding and administration records of an organisation. Readers skip keys they do not
// know; writers write every field, absent values as null.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kyv_base/bytes.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_protocol/key_wire.hpp"

namespace kyv_protocol::admin {

namespace json = kyv_base::json;
using registry::KeyKindWire;
using registry::KeyStatus;

// Body of POST /v1/orgs.
struct RegisterOrgRequest {
  std::string org_id;
  std::string display_name;
  std::string domain;
  std::string idp_issuer;
  std::string idp_client_id;
  std::optional<std::string> group_claim;
  std::optional<std::string> key_agent_url;
  void write_json(json::RecordWriter& w) const;
};

// The DNS TXT record the company must publish before completing the registration.
struct RegisterOrgResponse {
  std::string txt_name;
  std::string txt_value;
  [[nodiscard]] static json::Result<RegisterOrgResponse> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const RegisterOrgResponse&) const = default;
};

// Body of POST /v1/orgs/{org}/verify.
struct VerifyOrgRequest {
  std::string id_token;
  void write_json(json::RecordWriter& w) const;
};

struct AdminEntry {
  std::string subject;
  std::int64_t added_at = 0;
  [[nodiscard]] static json::Result<AdminEntry> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const AdminEntry&) const = default;
};

// One registered key with its history.
struct KeyDetail {
  std::array<std::uint8_t, 16> key_id{};
  KeyKindWire kind = KeyKindWire::Ed25519;
  kyv_base::Bytes public_key;
  KeyStatus status = KeyStatus::Active;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> retired_at;
  std::optional<std::int64_t> revoked_at;
  [[nodiscard]] static json::Result<KeyDetail> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const KeyDetail&) const = default;
};

// The organisation as its administrators see it; also handed to the interface.
struct OrgOverview {
  std::string org_id;
  std::string display_name;
  std::string domain;
  std::string idp_issuer;
  std::string idp_client_id;
  std::string group_claim;
  std::optional<std::string> key_agent_url;
  std::int64_t verified_at = 0;
  std::vector<AdminEntry> admins;
  std::vector<KeyDetail> keys;
  [[nodiscard]] static json::Result<OrgOverview> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const OrgOverview&) const = default;
};

// Body of POST /v1/admin/orgs/{org}/admins.
struct AddAdminRequest {
  std::string subject;
  void write_json(json::RecordWriter& w) const;
};

// Body of PUT /v1/admin/orgs/{org}/keys.
struct PutKeyRequest {
  KeyKindWire kind = KeyKindWire::Ed25519;
  kyv_base::Bytes public_key;
  KeyStatus status = KeyStatus::Active;
  void write_json(json::RecordWriter& w) const;
};

// Body of PATCH /v1/admin/orgs/{org}: null leaves a setting unchanged.
struct UpdateOrgRequest {
  std::optional<std::string> display_name;
  std::optional<std::string> key_agent_url;
  bool remove_key_agent = false;
  void write_json(json::RecordWriter& w) const;
};

struct AuditEntry {
  std::int64_t seq = 0;
  std::int64_t at = 0;
  std::string event;
  std::optional<std::string> subject;
  std::optional<std::string> artifact_id;
  std::optional<std::string> txn;
  std::optional<std::string> reason;
  std::string hash;
  [[nodiscard]] static json::Result<AuditEntry> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const AuditEntry&) const = default;
};

// One page of the audit trail; chain_valid is the service's verdict, passed on as given.
struct AuditPage {
  std::vector<AuditEntry> entries;
  bool chain_valid = false;
  [[nodiscard]] static json::Result<AuditPage> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const AuditPage&) const = default;
};

}  // namespace kyv_protocol::admin
