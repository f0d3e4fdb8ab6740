/*
 * Builds a Client from a configuration that has passed its checks, and holds the small steps its
 * other methods share. A new client uses the system keychain and, unless one is added, no presence
 * gate.
 */
#include "kyv_client/client.hpp"

#include "kyv_client/registry.hpp"
#include "kyv_client/session.hpp"

namespace kyv_client::client {

std::expected<Client, ClientError> Client::with_config(Paths paths, ClientConfig config) {
  KYV_TRY(config.validate());
  auto http = kyv_protocol::client::ManagedClient::new_(config.dev);
  if (!http) return std::unexpected(ClientError(http.error()));
  Client c(std::move(paths), std::move(config), std::move(*http));
  // The default store; with_secret_store replaces it.
  c.secrets_ = keystore::os_keychain();
  return c;
}

// Callable only on an rvalue, so it can be chained onto a new client, which is moved through and
// not copied.
Client Client::with_secret_store(std::shared_ptr<SecretStore> store) && {
  secrets_ = std::move(store);
  return std::move(*this);
}

Client Client::with_presence(std::shared_ptr<PresenceGate> gate) && {
  presence_ = std::move(gate);
  return std::move(*this);
}

std::expected<void, ClientError> Client::present(std::string_view reason, bool force) const {
  // Without a gate the step passes and nobody is asked.
  if (!presence_) return {};
  return presence_->require(force, reason);
}

std::expected<bool, ClientError> Client::logout() const { return session::clear(paths_.session_file); }

std::expected<kyv_protocol::registry::OrgRecord, ClientError> Client::org_record(std::string_view org_id) const {
  // A Registry is built for each lookup from the current configuration.
  KYV_TRY_LET(reg, registry::Registry::new_(config_, http_));
  return reg.org(org_id);
}

}  // namespace kyv_client::client
