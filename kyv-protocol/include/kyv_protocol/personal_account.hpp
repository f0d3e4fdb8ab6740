#pragma once
// Records of a personal account itself: the account, its name, sign-up, the identity
// providers offered for personal accounts and the kind of a registry organisation.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_base/bytes.hpp"
#include "kyv_base/json_record.hpp"

namespace kyv_protocol::personal {

namespace json = kyv_base::json;

// Answer of GET /v1/me, of the sign-up and of the e-mail account request.
struct Account {
  std::string account;
  std::string email;
  std::string issuer;
  std::int64_t created_at = 0;

  [[nodiscard]] static json::Result<Account> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const Account&) const = default;
};

// The person's name as the service holds it; written with both keys, null where absent.
struct AccountName {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;

  [[nodiscard]] static json::Result<AccountName> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const AccountName&) const = default;
};

// Body of PUT /v1/me/name.
struct SetNameRequest {
  std::string first_name;
  std::string last_name;

  void write_json(json::RecordWriter& w) const;
};

// Body of POST /v1/accounts. The public keys are their wire forms.
struct SignUpRequest {
  std::string issuer;
  std::string id_token;
  kyv_base::Bytes signing_public;
  kyv_base::Bytes kem_public;
  bool reset = false;

  void write_json(json::RecordWriter& w) const;
};

// An identity provider offered for personal accounts.
struct PersonalIdp {
  std::string name;
  std::string issuer;
  std::string client_id;
  std::optional<std::string> client_secret;

  [[nodiscard]] static json::Result<PersonalIdp> read_json(const json::Json& v);
  void write_json(json::RecordWriter& w) const;
  bool operator==(const PersonalIdp&) const = default;
};

enum class OrgKind : std::uint8_t { Company, Personal };

}  // namespace kyv_protocol::personal

template <>
struct kyv_base::json::EnumNames<kyv_protocol::personal::OrgKind> {
  static constexpr std::array<std::string_view, 2> names{"company", "personal"};
};
