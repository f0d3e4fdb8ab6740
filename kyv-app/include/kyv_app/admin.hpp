#pragma once
// The organisation administration commands, each over the current client and the signed-in
// administrator's bearer token: the overview, settings, administrators, revocation, the
// access policies, the audit trail with its CSV export, and the organisation's keys.
// Changing who administers the organisation, where its key agent is, or any of its keys
// always asks the person at the computer first.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kyv_app/error.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_app/shell.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_client/admin.hpp"
#include "kyv_client/keyadmin.hpp"

namespace kyv_app::admin {

// The settings form: a text blank after trimming counts as absent.
struct OrgSettingsForm {
  std::optional<std::string> display_name;
  std::optional<std::string> key_agent_url;
  bool remove_key_agent = false;

  // An object (unknown keys ignored, missing ones null or false) or an array of at most
  // three values in this order.
  [[nodiscard]] static kyv_base::json::Result<OrgSettingsForm> read_json(const kyv_base::json::Json& v);
};

// {"org", "agent", "this_computer_key", "signing_key_problem", "pending_encryption_key"}; the
// key agent's and the signing key's problems are reported in it, never as a failure.
[[nodiscard]] std::expected<Json, AppError> admin_overview(const lib::App& app);
// A new key agent address must pass the service address rule (Config "key agent URL must be
// https"); changing or removing it asks a forced confirmation.
[[nodiscard]] std::expected<void, AppError> update_org(const lib::App& app, const OrgSettingsForm& form);
// Forced confirmation, then the call; the subject is trimmed for adding and sent as given
// for removing.
[[nodiscard]] std::expected<void, AppError> add_admin(const lib::App& app, std::string_view subject);
[[nodiscard]] std::expected<void, AppError> remove_admin(const lib::App& app, std::string_view subject);
// The sealed file (or 32 hex digits) revoked; its id in lower-case hex.
[[nodiscard]] std::expected<std::string, AppError> revoke(const lib::App& app, std::string_view target);

[[nodiscard]] std::expected<kyv_client::admin::PolicyMap, AppError> policies(const lib::App& app);
// The name trimmed of white space; the policy checked before anything is sent (Config
// "invalid policy: {}"). The policy as the service stored it.
[[nodiscard]] std::expected<kyv_client::admin::Policy, AppError> set_policy(const lib::App& app, std::string_view name,
                                                                           const kyv_client::admin::Policy& policy);
// The name exactly as given.
[[nodiscard]] std::expected<void, AppError> delete_policy(const lib::App& app, std::string_view name);

// ---- The audit trail

using kyv_protocol::admin::AuditEntry;
using kyv_client::admin::AuditPage;

inline constexpr std::uint32_t kAuditPageMax = 1000;
inline constexpr std::size_t kAuditExportMax = 10000;
inline constexpr std::string_view kAuditCsvHeader =
    "seq,time_utc,event,subject,artifact_id,txn,reason,hash,chain_valid";

// One page, newest first: a limit of 0 asks for 1 record, one above 1000 for 1000. An empty
// event filters nothing.
[[nodiscard]] std::expected<AuditPage, AppError> audit(const lib::App& app, std::uint32_t limit);
[[nodiscard]] std::expected<AuditPage, AppError> audit_page(const lib::App& app, std::uint32_t limit,
                                                            std::optional<std::int64_t> before_seq,
                                                            const std::optional<std::string>& event);
// Fetches the trail in pages of 1000, newest first, until a short page or 10,000 records,
// before anything is written; then replaces the file whole (a 0600 temporary beside it, on
// disk, renamed), so a failure leaves no file and no half of one. The number of records.
[[nodiscard]] std::expected<std::size_t, AppError> export_audit_csv(lib::App& app, const std::filesystem::path& path,
                                                                    const std::optional<std::string>& event);
// The export's text: the header, then nine quoted cells a record, every line ending in "\n";
// `chain_valid` is the verdict over every page fetched.
std::string audit_csv(std::span<const AuditEntry> entries, bool chain_valid);
// The text in double quotes, inner quotes doubled. A text a spreadsheet would run as a
// formula (its first character after leading spaces "=", "+", "-", "@", a tab or a carriage
// return) gets an apostrophe in front.
std::string csv_cell(std::string_view text);
// "1970-01-01T00:00:00Z" for 0; times before 1970 fall on the right earlier day.
std::string time_utc(std::int64_t seconds);
// The save dialog of the export, starting in the configuration's folder.
shell::Dialog export_audit_dialog(const lib::App& app);

// ---- The organisation's keys. Every key command but discarding asks a forced
// confirmation; the dialogs set no starting folder.

using kyv_client::admin::KeyEntry;
using kyv_client::keyadmin::ExportedKemKey;
using kyv_client::keyadmin::KeyStatus;
using kyv_client::keyadmin::NewSigningKey;

// A new signing key in the keychain, registered as active, and made this computer's signing
// key; when the service refuses it the keychain entry goes again and nothing changes.
[[nodiscard]] std::expected<NewSigningKey, AppError> create_signing_key(lib::App& app);
// The key file of this organisation copied into the keychain and made this computer's
// signing key; nothing is sent.
[[nodiscard]] std::expected<NewSigningKey, AppError> import_signing_key(lib::App& app,
                                                                        const std::filesystem::path& key_file);
// Another sender's public signing key (strongest form only) registered as active.
[[nodiscard]] std::expected<KeyEntry, AppError> register_signing_public(const lib::App& app,
                                                                        const std::filesystem::path& public_file);
// A new encryption key pair written into the folder for the key agent, kept as the pending
// key (replacing an earlier one, whose files stay); nothing is sent. A folder whose path is
// not UTF-8 is refused (Other "path contains invalid UTF-8 characters") before any prompt or
// file; a failed preferences write is answered after the files are written.
[[nodiscard]] std::expected<ExportedKemKey, AppError> export_encryption_key(lib::App& app,
                                                                            const std::filesystem::path& folder);
// The pending key registered as active once the key agent lists it, then every other active
// encryption key retired; the pending key is forgotten only when all of that succeeded.
// Other "no new encryption key to activate" without one.
[[nodiscard]] std::expected<KeyEntry, AppError> activate_encryption_key(lib::App& app);
// Retires or revokes a registered key (its id in either case, white space around it).
[[nodiscard]] std::expected<KeyEntry, AppError> set_key_status(const lib::App& app, std::string_view key_id,
                                                               KeyStatus status);
// Forgets the pending key; its files and the service are not touched.
void discard_pending_encryption_key(lib::App& app);

shell::Dialog import_signing_key_dialog();
shell::Dialog register_signing_public_dialog();
shell::Dialog export_encryption_key_dialog();

}  // namespace kyv_app::admin

namespace kyv_app::cmd {

// Tasks. The policies by name; {"name", "policy"}: the stored policy; {"name"}: null.
[[nodiscard]] Reply admin_overview(const lib::App& app, const Json& args);
// {"form": OrgSettingsForm}; null.
[[nodiscard]] Reply update_org(const lib::App& app, const Json& args);
// {"subject": text}; null.
[[nodiscard]] Reply add_admin(const lib::App& app, const Json& args);
[[nodiscard]] Reply remove_admin(const lib::App& app, const Json& args);
// {"target": text}; the artifact id.
[[nodiscard]] Reply revoke(const lib::App& app, const Json& args);
[[nodiscard]] Reply policies(const lib::App& app, const Json& args);
[[nodiscard]] Reply set_policy(const lib::App& app, const Json& args);
[[nodiscard]] Reply delete_policy(const lib::App& app, const Json& args);

// Tasks. {"limit": u32}: the AuditPage; {"limit", "beforeSeq": i64 or null, "event": text or
// null}: the AuditPage.
[[nodiscard]] Reply audit(const lib::App& app, const Json& args);
[[nodiscard]] Reply audit_page(const lib::App& app, const Json& args);
// {"event": text or null}; the save dialog, then [path, records written], or null when
// cancelled.
[[nodiscard]] Reply export_audit(lib::App& app, Handle& handle, const Json& args);

// Tasks; the three with a dialog answer null when it is cancelled.
[[nodiscard]] Reply create_signing_key(lib::App& app, const Json& args);
[[nodiscard]] Reply import_signing_key(lib::App& app, Handle& handle, const Json& args);
[[nodiscard]] Reply register_signing_public(const lib::App& app, Handle& handle, const Json& args);
[[nodiscard]] Reply export_encryption_key(lib::App& app, Handle& handle, const Json& args);
[[nodiscard]] Reply activate_encryption_key(lib::App& app, const Json& args);
// {"keyId": text, "status": "active", "retired" or "revoked"}; the stored entry.
[[nodiscard]] Reply set_key_status(const lib::App& app, const Json& args);
// Synchronous; null.
[[nodiscard]] Reply discard_pending_encryption_key(lib::App& app, const Json& args);

}  // namespace kyv_app::cmd
