#pragma once
// Onboarding a new organisation, in two steps that may lie days apart: registering it with the
// service, which answers the DNS TXT record that proves control of the domain, and, once that
// record is published, completing it: the first administrator signs in at the organisation's
// provider, the service verifies the registration with that ID token, the registry's view of
// the new organisation is checked as company setup checks it, and the configuration and the
// session are written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kyv_base/json_record.hpp"
#include "kyv_client/config.hpp"
#include "kyv_client/error.hpp"
#include "kyv_client/login.hpp"
#include "kyv_client/setup.hpp"
#include "kyv_crypto/signing.hpp"

namespace kyv_client::onboard {

// The onboarding form, as typed (nothing trimmed here).
struct OnboardRequest {
  std::string service_url;
  std::string registry_key;
  std::string org_id;
  std::string display_name;
  std::string domain;
  std::string idp_issuer;
  std::string idp_client_id;
  std::optional<std::string> group_claim;
  std::optional<std::string> key_agent_url;
  bool dev = false;
  std::optional<std::filesystem::path> default_output_dir;

  // An object (keys not listed ignored; "missing field `{}`"; repeated keys are refused by the
  // parser), or an array of 7 to 11 values in the key order, the missing trailing ones taking
  // their defaults. Types are strict: texts must be strings, the options strings or null, "dev"
  // a boolean.
  [[nodiscard]] static kyv_base::json::Result<OnboardRequest> read_json(const kyv_base::json::Json& v);
  // All eleven keys, absent options as null.
  void write_json(kyv_base::json::RecordWriter& w) const;

  // The company configuration it describes, not yet validated: the four texts trimmed, the
  // pinned key's fingerprint and bytes in lower-case hex, the group claim as given unless it
  // is blank ("groups" then).
  ClientConfig config(const kyv_crypto::keys::VerifyingKey& pinned) const;

  bool operator==(const OnboardRequest&) const = default;
};

// A registration waiting for its DNS proof. All four keys required when read, keys not listed
// ignored.
struct PendingOrg {
  OnboardRequest request;  // exactly as received
  std::string txt_name;
  std::string txt_value;
  std::int64_t registered_at = 0;  // Unix seconds, informational

  [[nodiscard]] static kyv_base::json::Result<PendingOrg> read_json(const kyv_base::json::Json& v);
  void write_json(kyv_base::json::RecordWriter& w) const;
  bool operator==(const PendingOrg&) const = default;
};

// Checks a given key agent address (Config "key agent URL must be https"), pins the registry
// key, validates the configuration the request describes, verifies the service record and
// POSTs the registration to /v1/orgs without authentication. Writes nothing.
[[nodiscard]] std::expected<PendingOrg, ClientError> register_(OnboardRequest request);

// Refuses an existing configuration file unless replace is set (Config "{} exists (replace it
// to continue)"), before anything else. Then pins the registry key, validates the
// configuration, signs in with a fresh nonce, checks the ID token locally (nonce, issuer,
// audience, expiry) before the service is asked to verify the registration with it, verifies
// the new organisation as company setup does, checks the token against the resulting
// configuration, writes the configuration and saves the session. Should saving the session
// still fail, the previous configuration file is put back (or the new one removed when there
// was none). Only the pending registration's request is used.
[[nodiscard]] std::expected<setup::SetupPreview, ClientError> complete(const Paths& paths, const PendingOrg& pending,
                                                                       login::LoginMethod method, bool replace);

}  // namespace kyv_client::onboard
