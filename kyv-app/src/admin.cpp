/*
 * Carries out an organisation's administration: its overview and settings, administrators,
 * policies, audit trail, and signing and encryption keys. A command in the cmd half reads its
 * arguments, shows a dialog where a path is needed, calls the admin function that does the work
 * and turns the result into JSON. The admin functions work through the client held by the
 * application object and pass its errors up unchanged in most cases. Key commands share state
 * through the preferences: creating or importing a signing key records its reference, and
 * exporting an encryption key records a pending key that activation later reads and clears. The
 * audit export pages through the trail in memory and writes one CSV file at the end.
 */
#include "kyv_app/admin.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "args.hpp"
#include "result.hpp"
#include "kyv_base/civil_time.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/keyadmin.hpp"
#include "kyv_base/utf8.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/state_file.hpp"
#include "text.hpp"

namespace kyv_app::admin {

using kyv_client::ClientError;
using kyv_client::admin::Policy;
using kyv_client::admin::PolicyMap;
namespace json = kyv_base::json;

namespace {

// The order is part of the array form: position i of an array is read as the key at index i, so
// reordering these names changes what callers' values mean. The names must match those in
// read_settings_object.
constexpr std::array<std::string_view, 3> kSettingsKeys{"display_name", "key_agent_url", "remove_key_agent"};

// The reads of single fields hand back plain values, so a wrong type can only surface at finish();
// the form must not be used before that call has passed.
json::Result<OrgSettingsForm> read_settings_object(const Json& v) {
  json::RecordReader r(v, json::Mode::Lenient);
  OrgSettingsForm f;
  f.display_name = r.opt<std::string>("display_name");
  f.key_agent_url = r.opt<std::string>("key_agent_url");
  f.remove_key_agent = r.def<bool>("remove_key_agent", false);
  KYV_TRY(r.finish());
  return f;
}

// The organisation must have a key agent URL, since it is dereferenced without a test;
// admin_overview checks this first. An agent that does not answer is not an error of the call: the
// reply keeps "reachable" false and an empty "key_ids", with the reason in "error".
Json agent_status(const kyv_client::Client& client, const kyv_client::admin::OrgOverview& org) {
  Json a = Json::object();
  a["url"] = *org.key_agent_url;
  a["reachable"] = false;
  a["error"] = nullptr;
  a["key_ids"] = Json::array();
  auto keys = client.agent_keys(*org.key_agent_url);
  if (!keys) {
    a["error"] = detail::lossy_utf8(keys.error().message());
    return a;
  }
  for (const auto& k : keys->keys) a["key_ids"].push_back(kyv_base::hex_encode(k.key_id));
  // Reachable means that the agent answered and also serves this organisation. An agent of another
  // one leaves "reachable" false, yet its key ids stay listed beside the error.
  if (keys->org_id == org.org_id)
    a["reachable"] = true;
  else
    a["error"] = detail::lossy_utf8(fmt::format("this key agent serves {}", keys->org_id));
  return a;
}

}  // namespace

// Accepts an object or an array of up to three values. An array is first rebuilt as an object, so
// both forms follow the same field rules: two values set the name and the URL and leave
// remove_key_agent at false, while four values fail with "invalid length 4".
json::Result<OrgSettingsForm> OrgSettingsForm::read_json(const Json& v) {
  if (!json::is_array(v)) return read_settings_object(v);
  const std::size_t n = json::array_size(v);
  if (n > kSettingsKeys.size())
    return std::unexpected(json::JsonError(fmt::format("invalid length {}, expected struct OrgSettingsForm", n)));
  Json obj = Json::object();
  for (std::size_t i = 0; i < n; ++i) obj[std::string(kSettingsKeys[i])] = json::array_at(v, i);
  return read_settings_object(obj);
}

// Only the organisation's own data is essential here. Trouble with the key agent or with this
// computer's signing key is reported inside the result, so the page can still show the rest.
std::expected<Json, AppError> admin_overview(const lib::App& app) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY_LET(org, detail::app_result(client->org_overview()));
  Json out = Json::object();
  KYV_TRY_LET(org_json, detail::record_json(org));
  out["org"] = std::move(org_json);
  out["agent"] = org.key_agent_url ? agent_status(*client, org) : Json(nullptr);
  // One copy serves both key sections below, so they describe the same moment even if the
  // preferences change meanwhile.
  const Prefs prefs = app.prefs();
  out["this_computer_key"] = nullptr;
  out["signing_key_problem"] = nullptr;
  if (prefs.signing_key) {
    // The lambda gives KYV_TRY_LET its own function to return from. A reference that does not
    // parse therefore ends up in "signing_key_problem", like a failed key check, and does not end
    // the overview.
    auto id = [&]() -> std::expected<std::string, ClientError> {
      KYV_TRY_LET(ref, kyv_client::KeyRef::parse(*prefs.signing_key));
      return kyv_client::keyadmin::check_signing_key(*client->secrets(), ref);
    }();
    if (id)
      out["this_computer_key"] = *id;
    else
      out["signing_key_problem"] = detail::lossy_utf8(id.error().message());
  }
  out["pending_encryption_key"] = nullptr;
  if (prefs.pending_encryption_key) {
    // Unlike the problems above, a pending key whose path is not valid text fails the whole
    // overview.
    KYV_TRY_LET(k, kyv_app::prefs::exported_key_json(*prefs.pending_encryption_key));
    out["pending_encryption_key"] = std::move(k);
  }
  KYV_TRY(detail::dump_checked(out));
  return out;
}

// The steps run from cheap to final: the URL check, then the presence prompt, then the update. A
// refused address thus never prompts, and a failed prompt sends nothing.
std::expected<void, AppError> update_org(const lib::App& app, const OrgSettingsForm& form) {
  KYV_TRY_LET(client, app.client());
  const kyv_client::admin::UpdateOrgRequest req{.display_name = detail::trimmed_or_none(form.display_name),
                                                .key_agent_url = detail::trimmed_or_none(form.key_agent_url),
                                                .remove_key_agent = form.remove_key_agent};
  // Where senders' files are released is security-relevant: check the address, then ask.
  if (req.key_agent_url && !kyv_protocol::client::check_url(*req.key_agent_url, client->config().dev))
    return std::unexpected(AppError(ClientError::config("key agent URL must be https")));
  // Setting or removing the agent needs presence; a form that only changes the display name goes
  // through without a prompt.
  if (req.key_agent_url || req.remove_key_agent) KYV_TRY(detail::app_result(client->present("change the key agent", true)));
  return detail::app_result(client->update_org(req));
}

std::expected<void, AppError> add_admin(const lib::App& app, std::string_view subject) {
  KYV_TRY_LET(client, app.client());
  // Tested before the prompt, so nobody is asked to confirm an empty entry. A subject of white
  // space alone counts as empty, and the trimmed text is what gets sent.
  if (detail::trim_unicode(subject).empty())
    return std::unexpected(AppError(ClientError::config("enter the person's user ID")));
  KYV_TRY(detail::app_result(client->present("add an administrator", true)));
  return detail::app_result(client->add_admin(detail::trim_unicode(subject)));
}

std::expected<void, AppError> remove_admin(const lib::App& app, std::string_view subject) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY(detail::app_result(client->present("remove an administrator", true)));
  // The subject is passed on exactly as received; only add_admin trims it.
  return detail::app_result(client->remove_admin(subject));
}

std::expected<std::string, AppError> revoke(const lib::App& app, std::string_view target) {
  KYV_TRY_LET(client, app.client());
  // The client takes the target as a path, so the trimmed text is wrapped in one whatever it
  // holds.
  return detail::app_result(client->revoke(std::filesystem::path(std::string(detail::trim_unicode(target)))));
}

std::expected<PolicyMap, AppError> policies(const lib::App& app) {
  KYV_TRY_LET(client, app.client());
  return detail::app_result(client->list_policies());
}

std::expected<Policy, AppError> set_policy(const lib::App& app, std::string_view name, const Policy& policy) {
  KYV_TRY_LET(client, app.client());
  // The result is the policy the client hands back after storing, which the command returns in
  // place of the one it was given.
  return detail::app_result(client->set_policy(detail::trim_unicode(name), policy));
}

std::expected<void, AppError> delete_policy(const lib::App& app, std::string_view name) {
  KYV_TRY_LET(client, app.client());
  return detail::app_result(client->delete_policy(name));
}

namespace {

// Limits outside the range are moved to its nearest end and not refused: 0 becomes 1, and anything
// above kAuditPageMax becomes kAuditPageMax.
std::uint32_t bounded_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, kAuditPageMax); }

// What a spreadsheet trims before it looks for a formula; tab and carriage return are
// formula starters of their own.
bool skipped_before_formula(char32_t c) { return c != U'\t' && c != U'\r' && detail::is_unicode_space(c); }

// The first character that is not skipped decides. "  =1+1" is a formula start and "a=1" is not,
// while a leading tab counts as one by itself. Empty text and text of skipped spaces alone give
// false.
bool starts_formula(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = kyv_base::utf8::decode(text, i, c);
    // A decoded length of 0 must end the scan, because the index would otherwise stop advancing
    // and the loop would never finish.
    if (n == 0) return false;
    if (!skipped_before_formula(c)) return c == U'=' || c == U'+' || c == U'-' || c == U'@' || c == U'\t' || c == U'\r';
    i += n;
  }
  return false;
}

// One key file to open, of one kind.
shell::Dialog key_file_dialog(std::string title, std::string filter, std::string extension) {
  shell::Dialog d;
  d.kind = shell::Dialog::Kind::OpenFile;
  d.title = std::move(title);
  d.filters.push_back({std::move(filter), {std::move(extension)}});
  return d;
}

// The cells must stay in the column order of kAuditCsvHeader, with the chain result last. An
// absent optional value still takes its place as an empty quoted cell, so every row has nine
// columns.
void append_line(std::string& out, const AuditEntry& e, std::string_view chain) {
  static const std::string kNone;
  const std::string cells[] = {std::to_string(e.seq),         time_utc(e.at),
                               e.event,                       e.subject.value_or(kNone),
                               e.artifact_id.value_or(kNone), e.txn.value_or(kNone),
                               e.reason.value_or(kNone),      e.hash,
                               std::string(chain)};
  bool first = true;
  for (const auto& c : cells) {
    if (!first) out += ',';
    first = false;
    out += csv_cell(c);
  }
  out += '\n';
}

}  // namespace

std::expected<AuditPage, AppError> audit(const lib::App& app, std::uint32_t limit) {
  KYV_TRY_LET(client, app.client());
  return detail::app_result(client->audit(bounded_limit(limit)));
}

std::expected<AuditPage, AppError> audit_page(const lib::App& app, std::uint32_t limit,
                                              std::optional<std::int64_t> before_seq,
                                              const std::optional<std::string>& event) {
  KYV_TRY_LET(client, app.client());
  return detail::app_result(
      client->audit_page({.limit = bounded_limit(limit), .before_seq = before_seq, .event = event}));
}

// Collects entries page by page until a page is empty or short, or kAuditExportMax is reached,
// then writes them in one go. An error on any page returns before the file is touched. The count
// returned is the number of rows written after the cut.
std::expected<std::size_t, AppError> export_audit_csv(lib::App& app, const std::filesystem::path& path,
                                                      const std::optional<std::string>& event) {
  KYV_TRY_LET(client, app.client());
  std::vector<AuditEntry> entries;
  std::optional<std::int64_t> before;
  bool chain_valid = true;
  while (entries.size() < kAuditExportMax) {
    KYV_TRY_LET(page, detail::app_result(
                          client->audit_page({.limit = kAuditPageMax, .before_seq = before, .event = event})));
    // One page with a broken chain marks the whole export, since audit_csv writes a single result
    // into every row. This stands before the empty-page test so that an empty last page counts
    // too.
    chain_valid = chain_valid && page.chain_valid;
    if (page.entries.empty()) break;
    // The last entry's number becomes the bound of the next request, which relies on each page
    // ending with its lowest number. With another order, entries would be repeated or missed.
    before = page.entries.back().seq;
    // A page below the requested size is taken as the last one, which saves a further request. A
    // trail that ends exactly on a page boundary costs one more call, answered by an empty page.
    const bool full = page.entries.size() >= kAuditPageMax;
    entries.insert(entries.end(), std::make_move_iterator(page.entries.begin()),
                   std::make_move_iterator(page.entries.end()));
    if (!full) break;
  }
  // The loop tests the count before it fetches, so the last page can carry the list past the
  // maximum. The surplus is cut from the end, which drops the entries fetched last.
  if (entries.size() > kAuditExportMax) entries.resize(kAuditExportMax);
  // Written whole or not at all: an audit export that stops half-way reads as a shorter trail.
  if (auto written = kyv_client::state_file::replace_file(path, audit_csv(entries, chain_valid)); !written)
    return std::unexpected(AppError(written.error()));
  // Recorded only after the write succeeded, so a failed export leaves no produced path behind.
  app.add_produced(path);
  return entries.size();
}

// With no entries the result is the header line alone. The chain result is repeated in each row
// because the table has no other place for it.
std::string audit_csv(std::span<const AuditEntry> entries, bool chain_valid) {
  std::string out(kAuditCsvHeader);
  out += '\n';
  const std::string_view chain = chain_valid ? "true" : "false";
  for (const auto& e : entries) append_line(out, e, chain);
  return out;
}

// Every cell is quoted, so commas and line breaks need no treatment of their own, and an inner
// quote is doubled: a"b becomes "a""b". Text that a spreadsheet would run as a formula gets an
// apostrophe inside the quotes, so =A1 becomes "'=A1" and is shown as text.
std::string csv_cell(std::string_view text) {
  std::string out = "\"";
  if (starts_formula(text)) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Takes Unix seconds and writes them with fixed widths and a Z: 86399 gives 1970-01-01T23:59:59Z.
std::string time_utc(std::int64_t seconds) {
  const auto t = kyv_base::civil::from_unix(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.date.year, t.date.month, t.date.day, t.hour, t.minute,
                     t.second);
}

shell::Dialog export_audit_dialog(const lib::App& app) {
  shell::Dialog d;
  d.kind = shell::Dialog::Kind::SaveFile;
  d.title = "Save the audit trail";
  // An empty default folder leaves start_dir absent, so the dialog is not given an empty path to
  // start in.
  if (auto dir = app.default_export_dir(); !dir.empty()) d.start_dir = std::move(dir);
  d.file_name = "kyv-audit.csv";
  d.filters.push_back({"CSV", {"csv"}});
  return d;
}

// The key exists once the client returns, so the result of saving its reference is deliberately
// ignored: the caller still gets the key. The saved reference is the one admin_overview checks
// later as this computer's key.
std::expected<NewSigningKey, AppError> create_signing_key(lib::App& app) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY_LET(key, detail::app_result(client->create_signing_key()));
  (void)app.update_prefs([&](Prefs& p) { p.signing_key = key.key_ref; });
  return key;
}

// Follows create_signing_key: the imported key replaces the remembered one, and a failed save of
// the preferences does not fail the import.
std::expected<NewSigningKey, AppError> import_signing_key(lib::App& app, const std::filesystem::path& key_file) {
  KYV_TRY_LET(client, app.client());
  KYV_TRY_LET(key, detail::app_result(client->import_signing_key(key_file)));
  (void)app.update_prefs([&](Prefs& p) { p.signing_key = key.key_ref; });
  return key;
}

std::expected<KeyEntry, AppError> register_signing_public(const lib::App& app,
                                                          const std::filesystem::path& public_file) {
  KYV_TRY_LET(client, app.client());
  // Whoever holds this key's secret half can sign files as the organisation.
  KYV_TRY(detail::app_result(client->present("register a signing key for your organization", true)));
  return detail::app_result(client->register_signing_public(public_file));
}

// Four steps whose order matters: refuse an unusable folder, write the key files, note the secret
// file as produced, then remember the key as pending.
std::expected<ExportedKemKey, AppError> export_encryption_key(lib::App& app, const std::filesystem::path& folder) {
  KYV_TRY_LET(client, app.client());
  // The pending key keeps its paths as text; a folder that has none is refused before anything is written.
  if (!detail::path_text(folder)) return std::unexpected(AppError::other(std::string(detail::kInvalidPathText)));
  KYV_TRY_LET(key, detail::app_result(client->export_encryption_key(folder)));
  // Done before the preferences are updated, so the secret file is on record even when that update
  // fails.
  app.add_produced(key.secret_file);
  // This failure is reported, unlike in create_signing_key, because activate_encryption_key finds
  // the public file only through the pending entry. The message also says that the files were
  // written, so the user knows they exist.
  if (auto kept = app.update_prefs([&](Prefs& p) { p.pending_encryption_key = key; }); !kept)
    return std::unexpected(
        detail::not_kept(kept.error(), "the key files were written",
                         "Activate the key before you quit Velmora, or make a new one once this is fixed"));
  return key;
}

std::expected<KeyEntry, AppError> activate_encryption_key(lib::App& app) {
  // A copy, taken once: its public file is what gets activated, and it is compared with the
  // preferences again at the end. If activation fails, the entry stays and the call can be
  // repeated.
  const auto pending = app.prefs().pending_encryption_key;
  if (!pending) return std::unexpected(AppError::other("no new encryption key to activate"));
  KYV_TRY_LET(client, app.client());
  KYV_TRY_LET(entry, detail::app_result(client->activate_encryption_key(pending->public_file)));
  // A key exported while this one was being activated stays pending.
  (void)app.update_prefs([&](Prefs& p) {
    // The whole record is compared. If key A was activated while key B was exported, the
    // preferences now hold B, the two differ and B stays.
    if (p.pending_encryption_key == pending) p.pending_encryption_key.reset();
  });
  return entry;
}

std::expected<KeyEntry, AppError> set_key_status(const lib::App& app, std::string_view key_id, KeyStatus status) {
  KYV_TRY_LET(client, app.client());
  return detail::app_result(client->set_key_status(key_id, status));
}

// Only the entry in the preferences goes; the exported key files are not touched here. With
// nothing pending this changes nothing.
void discard_pending_encryption_key(lib::App& app) {
  (void)app.update_prefs([](Prefs& p) { p.pending_encryption_key.reset(); });
}

shell::Dialog import_signing_key_dialog() {
  return key_file_dialog("Choose a signing key file to move into the keychain", "KYV signing keys", "key");
}

shell::Dialog register_signing_public_dialog() {
  return key_file_dialog("Choose a sender's public signing key", "KYV public signing keys", "pub");
}

// A folder is chosen and not a file name, because the export produces two files, the secret and
// the public one.
shell::Dialog export_encryption_key_dialog() {
  shell::Dialog d;
  d.kind = shell::Dialog::Kind::ChooseFolder;
  d.title = "Choose a private folder for the key agent's new key";
  return d;
}

}  // namespace kyv_app::admin

namespace kyv_app::cmd {

Reply admin_overview(const lib::App& app, const Json&) {
  KYV_TRY_LET(j, admin::admin_overview(app));
  return j;
}

Reply update_org(const lib::App& app, const Json& args) {
  const detail::Args a("update_org", args);
  KYV_TRY_LET(form, a.record<admin::OrgSettingsForm>("form"));
  KYV_TRY(admin::update_org(app, form));
  return Json(nullptr);
}

Reply add_admin(const lib::App& app, const Json& args) {
  const detail::Args a("add_admin", args);
  KYV_TRY_LET(subject, a.text("subject"));
  KYV_TRY(admin::add_admin(app, subject));
  return Json(nullptr);
}

Reply remove_admin(const lib::App& app, const Json& args) {
  const detail::Args a("remove_admin", args);
  KYV_TRY_LET(subject, a.text("subject"));
  KYV_TRY(admin::remove_admin(app, subject));
  return Json(nullptr);
}

Reply revoke(const lib::App& app, const Json& args) {
  const detail::Args a("revoke", args);
  KYV_TRY_LET(target, a.text("target"));
  KYV_TRY_LET(id, admin::revoke(app, target));
  return Json(std::move(id));
}

// Builds one object keyed by policy name. A single policy that cannot be turned into JSON fails
// the whole reply, so a caller never gets a list with silent gaps.
Reply policies(const lib::App& app, const Json&) {
  KYV_TRY_LET(map, admin::policies(app));
  Json out = Json::object();
  for (const auto& [name, policy] : map) {
    KYV_TRY_LET(p, detail::record_json(policy));
    out[name] = std::move(p);
  }
  KYV_TRY(detail::dump_checked(out));
  return out;
}

Reply set_policy(const lib::App& app, const Json& args) {
  const detail::Args a("set_policy", args);
  KYV_TRY_LET(name, a.text("name"));
  KYV_TRY_LET(policy, a.record<kyv_client::admin::Policy>("policy"));
  KYV_TRY_LET(stored, admin::set_policy(app, name, policy));
  KYV_TRY_LET(j, detail::record_json(stored));
  return j;
}

Reply delete_policy(const lib::App& app, const Json& args) {
  const detail::Args a("delete_policy", args);
  KYV_TRY_LET(name, a.text("name"));
  KYV_TRY(admin::delete_policy(app, name));
  return Json(nullptr);
}

Reply audit(const lib::App& app, const Json& args) {
  const detail::Args a("audit", args);
  KYV_TRY_LET(limit, a.u32("limit"));
  KYV_TRY_LET(page, admin::audit(app, limit));
  KYV_TRY_LET(j, detail::record_json(page));
  return j;
}

Reply audit_page(const lib::App& app, const Json& args) {
  const detail::Args a("audit_page", args);
  KYV_TRY_LET(limit, a.u32("limit"));
  KYV_TRY_LET(before, a.opt_i64("beforeSeq"));
  KYV_TRY_LET(event, a.opt_text("event"));
  KYV_TRY_LET(page, admin::audit_page(app, limit, before, event));
  KYV_TRY_LET(j, detail::record_json(page));
  return j;
}

// The arguments are read before the dialog opens, so a malformed call shows no window. Cancelling
// gives null and not an error; otherwise the reply is the pair of path and row count.
Reply export_audit(lib::App& app, Handle& handle, const Json& args) {
  const detail::Args a("export_audit", args);
  KYV_TRY_LET(event, a.opt_text("event"));
  KYV_TRY_LET(chosen, shell::dialog(handle, admin::export_audit_dialog(app)));
  if (!chosen) return Json(nullptr);
  KYV_TRY_LET(count, admin::export_audit_csv(app, *chosen, event));
  KYV_TRY_LET(path, detail::path_json(*chosen));
  return Json::array({std::move(path), count});
}

Reply create_signing_key(lib::App& app, const Json&) {
  KYV_TRY_LET(key, admin::create_signing_key(app));
  KYV_TRY_LET(j, detail::record_json(key));
  return j;
}

Reply import_signing_key(lib::App& app, Handle& handle, const Json&) {
  KYV_TRY_LET(chosen, shell::dialog(handle, admin::import_signing_key_dialog()));
  if (!chosen) return Json(nullptr);
  KYV_TRY_LET(key, admin::import_signing_key(app, *chosen));
  KYV_TRY_LET(j, detail::record_json(key));
  return j;
}

Reply register_signing_public(const lib::App& app, Handle& handle, const Json&) {
  KYV_TRY_LET(chosen, shell::dialog(handle, admin::register_signing_public_dialog()));
  if (!chosen) return Json(nullptr);
  KYV_TRY_LET(entry, admin::register_signing_public(app, *chosen));
  KYV_TRY_LET(j, detail::record_json(entry));
  return j;
}

// Cancelling the folder dialog gives null before any key is made. The reply uses the same JSON
// form as "pending_encryption_key" in the overview.
Reply export_encryption_key(lib::App& app, Handle& handle, const Json&) {
  KYV_TRY_LET(chosen, shell::dialog(handle, admin::export_encryption_key_dialog()));
  if (!chosen) return Json(nullptr);
  KYV_TRY_LET(key, admin::export_encryption_key(app, *chosen));
  KYV_TRY_LET(j, kyv_app::prefs::exported_key_json(key));
  return j;
}

Reply activate_encryption_key(lib::App& app, const Json&) {
  KYV_TRY_LET(entry, admin::activate_encryption_key(app));
  KYV_TRY_LET(j, detail::record_json(entry));
  return j;
}

Reply set_key_status(const lib::App& app, const Json& args) {
  // The two arrays run in parallel: one_of gives the position of the matched text, which then
  // picks the value. "retired" is position 1 and selects KeyStatus::Retired, so a new status must
  // be added at the same place in both.
  static constexpr std::array<std::string_view, 3> kStatuses{"active", "retired", "revoked"};
  static constexpr std::array<admin::KeyStatus, 3> kValues{admin::KeyStatus::Active, admin::KeyStatus::Retired,
                                                          admin::KeyStatus::Revoked};
  const detail::Args a("set_key_status", args);
  KYV_TRY_LET(key_id, a.text("keyId"));
  KYV_TRY_LET(status, a.one_of("status", kStatuses));
  KYV_TRY_LET(entry, admin::set_key_status(app, key_id, kValues[status]));
  KYV_TRY_LET(j, detail::record_json(entry));
  return j;
}

Reply discard_pending_encryption_key(lib::App& app, const Json&) {
  admin::discard_pending_encryption_key(app);
  return Json(nullptr);
}

}  // namespace kyv_app::cmd
