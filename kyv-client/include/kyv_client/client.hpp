#pragma once
// The one value through which the application reaches the service, the configuration, the
// keychain and the presence gate. Never changed once built: the builders consume a client and
// return a new one, and a changed configuration means a new client.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kyv_client/account.hpp"
#include "kyv_client/admin.hpp"
#include "kyv_client/config.hpp"
#include "kyv_client/error.hpp"
#include "kyv_client/keyadmin.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/login.hpp"
#include "kyv_client/presence.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/registry.hpp"

namespace kyv_core::verify {
class VerifiedArtifact;
}  // namespace kyv_core::verify
namespace kyv_client::personal {
struct Device;
struct AccountInfo;
}  // namespace kyv_client::personal
namespace kyv_protocol::personal {
struct Account;
struct AccountName;
struct ApprovalRequest;
struct History;
struct FileStatus;
struct UpdateFileRequest;
struct ShareStatus;
}  // namespace kyv_protocol::personal
namespace kyv_protocol::endpoints {
enum class Action : std::uint8_t;
}  // namespace kyv_protocol::endpoints
namespace kyv_client::pack {
struct PackRequest;
struct PackResult;
}  // namespace kyv_client::pack
namespace kyv_client::open {
struct Output;
struct OpenOutcome;
struct Step;
}  // namespace kyv_client::open
namespace kyv_client::personal {
struct Released;
struct Contact;
struct SendRequest;
struct SendResult;
}  // namespace kyv_client::personal
namespace kyv_client::view {
class ViewSession;
}  // namespace kyv_client::view
namespace kyv_protocol::personal {
enum class ReleaseMode : std::uint8_t;
}  // namespace kyv_protocol::personal

namespace kyv_client::client {

class Client {
 public:
  // Validates the configuration (its error unchanged) and makes the HTTP client for its
  // development flag; the keychain store is the process-wide one, and there is no gate.
  [[nodiscard]] static std::expected<Client, ClientError> with_config(Paths paths, ClientConfig config);
  Client with_secret_store(std::shared_ptr<SecretStore> store) &&;
  Client with_presence(std::shared_ptr<PresenceGate> gate) &&;

  const Paths& paths() const { return paths_; }
  const ClientConfig& config() const { return config_; }
  const kyv_protocol::client::ManagedClient& http() const { return http_; }
  const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }
  const std::shared_ptr<PresenceGate>& presence() const { return presence_; }

  // Passes at once without a gate; otherwise the gate's answer for the reason ("revoke a
  // file"). force always prompts.
  [[nodiscard]] std::expected<void, ClientError> present(std::string_view reason, bool force) const;
  // Deletes the saved sign-in: true when there was one.
  [[nodiscard]] std::expected<bool, ClientError> logout() const;
  // The organisation's verified registry record; the id as passed.
  [[nodiscard]] std::expected<kyv_protocol::registry::OrgRecord, ClientError> org_record(std::string_view org_id) const;

  // Company sign-in: signs in with the method and keeps the session; who is signed in now.
  [[nodiscard]] std::expected<WhoAmI, ClientError> login(LoginMethod method) const;
  [[nodiscard]] std::expected<WhoAmI, ClientError> whoami() const;

  // Organisation administration and keys; each call carries the saved sign-in's bearer token.
  [[nodiscard]] std::expected<admin::OrgOverview, ClientError> org_overview() const;
  [[nodiscard]] std::expected<admin::AgentKeys, ClientError> agent_keys(std::string_view agent_url) const;
  [[nodiscard]] std::expected<void, ClientError> update_org(const admin::UpdateOrgRequest& request) const;
  // The subject trimmed; Config "enter the person's user ID" when nothing is left.
  [[nodiscard]] std::expected<void, ClientError> add_admin(std::string_view subject) const;
  [[nodiscard]] std::expected<void, ClientError> remove_admin(std::string_view subject) const;
  [[nodiscard]] std::expected<admin::PolicyMap, ClientError> list_policies() const;
  // Config "invalid policy: {}" before anything is read or sent.
  [[nodiscard]] std::expected<admin::Policy, ClientError> set_policy(std::string_view name,
                                                                     const admin::Policy& policy) const;
  [[nodiscard]] std::expected<void, ClientError> delete_policy(std::string_view name) const;
  // The sealed file's artifact id (or an id in hex), presence "revoke a file"; the id revoked.
  [[nodiscard]] std::expected<std::string, ClientError> revoke(const std::filesystem::path& sealed_file) const;
  [[nodiscard]] std::expected<admin::AuditPage, ClientError> audit_page(const admin::AuditQuery& query) const;
  [[nodiscard]] std::expected<admin::AuditPage, ClientError> audit(std::uint32_t limit) const;
  // Key operations ask a forced presence prompt first, except registering a public key.
  [[nodiscard]] std::expected<keyadmin::NewSigningKey, ClientError> import_signing_key(
      const std::filesystem::path& key_file) const;
  [[nodiscard]] std::expected<keyadmin::ExportedKemKey, ClientError> export_encryption_key(
      const std::filesystem::path& folder) const;
  [[nodiscard]] std::expected<admin::KeyEntry, ClientError> register_signing_public(
      const std::filesystem::path& public_file) const;
  [[nodiscard]] std::expected<keyadmin::NewSigningKey, ClientError> create_signing_key() const;
  [[nodiscard]] std::expected<admin::KeyEntry, ClientError> activate_encryption_key(
      const std::filesystem::path& public_file) const;
  [[nodiscard]] std::expected<admin::KeyEntry, ClientError> set_key_status(std::string_view key_id,
                                                                           keyadmin::KeyStatus status) const;

  // Personal account: device keys, signed calls and recovery backups (kyv_client/personal.hpp).
  using Id16 = std::array<std::uint8_t, 16>;
  [[nodiscard]] std::expected<std::reference_wrapper<const config::AccountConfig>, ClientError> account_config() const;
  [[nodiscard]] std::expected<personal::Device, ClientError> device() const;
  [[nodiscard]] std::expected<personal::AccountInfo, ClientError> account_info_from(
      const kyv_protocol::personal::Account& account, std::string_view provider) const;
  // Forced presence first; then both keychain entries and the configuration file go.
  [[nodiscard]] std::expected<void, ClientError> sign_out() const;
  // Forced presence; the keys sealed under the recovery password into a new 0600 file.
  [[nodiscard]] std::expected<void, ClientError> save_backup(const std::filesystem::path& path,
                                                             std::string_view password) const;
  // One device-signed request: no body (and no Content-Type), or the record as JSON.
  template <class A>
  [[nodiscard]] std::expected<A, ClientError> call(std::string_view method, std::string_view path) const;
  template <class A, class B>
  [[nodiscard]] std::expected<A, ClientError> call(std::string_view method, std::string_view path, const B& body) const;
  [[nodiscard]] std::expected<personal::AccountInfo, ClientError> account() const;
  [[nodiscard]] std::expected<kyv_protocol::personal::AccountName, ClientError> account_name() const;
  [[nodiscard]] std::expected<kyv_protocol::personal::AccountName, ClientError> set_account_name(
      std::string_view first, std::string_view last) const;
  [[nodiscard]] std::expected<void, ClientError> change_password(std::string_view current,
                                                                 std::string_view new_password) const;
  [[nodiscard]] std::expected<std::vector<kyv_protocol::personal::ApprovalRequest>, ClientError> requests() const;
  [[nodiscard]] std::expected<kyv_protocol::personal::ApprovalRequest, ClientError> decide(
      std::string_view request_id, kyv_protocol::endpoints::Action action) const;
  [[nodiscard]] std::expected<kyv_protocol::personal::ApprovalRequest, ClientError> approve(
      std::string_view request_id) const;
  [[nodiscard]] std::expected<kyv_protocol::personal::History, ClientError> history() const;
  [[nodiscard]] std::expected<kyv_protocol::personal::FileStatus, ClientError> file_status(std::string_view target) const;
  [[nodiscard]] std::expected<kyv_protocol::personal::FileStatus, ClientError> update_file(
      std::string_view target, const kyv_protocol::personal::UpdateFileRequest& update) const;
  [[nodiscard]] std::expected<kyv_protocol::personal::ShareStatus, ClientError> share_status(std::string_view target) const;
  [[nodiscard]] std::expected<kyv_protocol::personal::ShareStatus, ClientError> request_share(std::string_view target) const;

  // Sealing and opening company artifacts (kyv_client/pack.hpp, kyv_client/open.hpp)
  // Seals a file or folder for the recipient organisation; registered first, then placed.
  [[nodiscard]] std::expected<kyv_client::pack::PackResult, ClientError> pack(
      const kyv_client::pack::PackRequest& request) const;
  // Opens an artifact through the service's and the key agent's release; no output: a new
  // file in the configured output folder, else the default one.
  [[nodiscard]] std::expected<kyv_client::open::OpenOutcome, ClientError> open(
      const std::filesystem::path& input, std::optional<kyv_client::open::Output> output, login::LoginMethod method,
      const std::function<void(kyv_client::open::Step)>& progress) const;

  // Personal release, opening and viewing (kyv_client/personal.hpp, kyv_client/view.hpp)
  using Progress = std::function<void(kyv_client::open::Step)>;
  // Verifies the artifact and asks for the service's share with a device-signed request,
  // asking again every 3 s while the sender's approval is pending, until `cancel` is set.
  // `ready` runs once the file has passed its checks, before anything is asked for; its
  // failure ends the release there. `give_up` undoes what `ready` made when an ask that was
  // sent fails or is refused, before the program may end on it.
  using Ready = std::function<std::expected<void, ClientError>(const kyv_core::verify::VerifiedArtifact&)>;
  [[nodiscard]] std::expected<personal::Released, ClientError> release_personal(
      const std::filesystem::path& path, const Progress& progress, const std::atomic<bool>& cancel,
      kyv_protocol::personal::ReleaseMode mode, const Ready& ready = {},
      const std::function<void()>& give_up = {}) const;
  // The device-signed receipt of an open, sent on a thread of its own within 5 s, the keychain
  // read for its keys included: it never fails and never holds the caller.
  void opened(const personal::Released& released) const;
  // Waits until every receipt sent so far has its answer or has run out of time, as the
  // process does before it exits. A receipt still waiting on the keychain at the end of its
  // 5 s is given up without being waited for: its thread then holds nothing of the transport
  // and sends nothing.
  static void settle_receipts();
  [[nodiscard]] std::expected<kyv_client::open::OpenOutcome, ClientError> open_personal(
      const std::filesystem::path& input, std::optional<kyv_client::open::Output> output, const Progress& progress,
      const std::atomic<bool>& cancel) const;
  // A view-only file released in view mode and decrypted into memory only.
  [[nodiscard]] std::expected<view::ViewSession, ClientError> view_personal(const std::filesystem::path& path,
                                                                            const Progress& progress,
                                                                            const std::atomic<bool>& cancel) const;

  // Sending to e-mail recipients (kyv_client/personal.hpp)
  // The verified personal registry record registered under the address (device-signed
  // directory lookup); Invalid "{} doesn't have an KYV account yet" when there is none.
  [[nodiscard]] std::expected<kyv_protocol::registry::OrgRecord, ClientError> lookup_record(
      std::string_view email) const;
  [[nodiscard]] std::expected<personal::Contact, ClientError> lookup(std::string_view email) const;
  // Seals the file for every recipient's device key, registers it under the rules, then
  // places it. The destination is checked free before anything is registered; should it be
  // taken meanwhile, the registered file is kept under a free name and the error names it.
  [[nodiscard]] std::expected<personal::SendResult, ClientError> send(const personal::SendRequest& request) const;

 private:
  Client(Paths paths, ClientConfig config, kyv_protocol::client::ManagedClient http)
      : paths_(std::move(paths)), config_(std::move(config)), http_(std::move(http)) {}

  Paths paths_;
  ClientConfig config_;
  kyv_protocol::client::ManagedClient http_;
  std::shared_ptr<SecretStore> secrets_;
  std::shared_ptr<PresenceGate> presence_;
};

}  // namespace kyv_client::client

namespace kyv_client {
using client::Client;
}
