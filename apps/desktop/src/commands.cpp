/*
 * Maps each command name to the function that carries it out, and words the errors for arguments
 * the bridge refuses itself. The bridge finds a row, picks the thread by its Runs value, parses
 * the arguments and calls the row's body with the Shared state, the caller and the JSON. The
 * lambdas capture nothing, because a row stores plain function pointers; they adapt differing
 * signatures to one shape. Only `view_page` also has a queue function, which the bridge prefers
 * over run. A new row's name must also stand in the acl list, or the bridge answers not found
 * before looking here.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "files.hpp"
#include "kyv_client/convert.hpp"
#include "kyv_app/admin.hpp"
#include "kyv_app/files.hpp"
#include "kyv_app/org.hpp"
#include "kyv_app/personal.hpp"
#include "kyv_app/view.hpp"
#include "kyv_client/login.hpp"
#include "updater.hpp"
#include "view_commands.hpp"

namespace kyv_desktop::commands {
namespace {

namespace cmd = kyv_app::cmd;
using R = Runs;

// The office suite converts every office kind alike.
std::optional<std::filesystem::path> office_converter(std::string_view) { return kyv_client::convert::find_office(); }

// Adapts a body that succeeds without a value to the Answer every row must return. The two
// expected types differ in their value type, so the error has to be taken out and wrapped again;
// it is moved, and r is not used afterwards.
Answer null_or(std::expected<void, kyv_app::CommandError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  // Success still needs a value the page can parse: to_response writes this as the JSON text
  // "null" with status 200, and the page's invoke then settles with null.
  return Json(nullptr);
}

// The update commands with the slot and the installer the shell registered.
template <class F>
Answer with_updates(Shared& s, F&& body) {
  // Both pointers are null by default in Shared, and one without the other is not enough, so this
  // test must come before either is dereferenced. The refusal is an ordinary error answer, which
  // the page receives as a failed call, while the rest of the table keeps working in a shell that
  // registered no updater.
  if (!s.update_slot || !s.installer) return std::unexpected(kyv_app::AppError::other("updates are not set up"));
  // The body gets references, so the update functions need no null test of their own. It is called
  // at most once and its answer is passed on unchanged.
  return body(*s.update_slot, *s.installer);
}

// One line per command, in the program's table order. Commands whose bodies the application
// object does not have yet are not listed; the shell answers them as not found.
const Command kTable[] = {
    {"state", R::Sync, "", [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::state(s.app, a); }},
    {"take_pending", R::Sync, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::take_pending(s.pending, a); }},
    {"take_stopped", R::Sync, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::take_stopped(s.app, a); }},
    {"setup_verify", R::Task, "form",
     [](Shared&, const Caller&, const Json& a) -> Answer { return cmd::setup_verify(a); }},
    {"setup_save", R::Task, "form",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::setup_save(s.app, a); }},
    {"read_config_file", R::Sync, "path",
     [](Shared&, const Caller&, const Json& a) -> Answer { return cmd::read_config_file(a); }},
    {"status", R::Task, "path",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::status(s.app, a); }},
    {"open", R::Task, "path",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::open(s.app, files::progress_sink(s.handle), a, kyv_client::login::system_browser()); }},
    {"view_check", R::Sync, "path",
     [](Shared&, const Caller&, const Json& a) -> Answer { return cmd::view_check(a, office_converter); }},
    {"view_open", R::Task, "path", &view_commands::open},
    {"view_info", R::Sync, "id", &view_commands::info},
    {"view_page", R::Task, "id", &view_commands::page, &view_commands::page_queued},
    {"view_share", R::Task, "id", &view_commands::share},
    {"view_save", R::Task, "id", &view_commands::save},
    {"view_close", R::Sync, "", &view_commands::close},
    {"recipient", R::Task, "org",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::recipient(s.app, a); }},
    {"send", R::Task, "req",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::send(s.app, a); }},
    {"login", R::Task, "devUser",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::login(s.app, kyv_client::login::system_browser(), a); }},
    {"logout", R::Sync, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::logout(s.app, a); }},
    {"whoami", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::whoami(s.app, a); }},
    {"revoke", R::Task, "target",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::revoke(s.app, a); }},
    {"audit", R::Task, "limit",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::audit(s.app, a); }},
    {"policies", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::policies(s.app, a); }},
    {"providers", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::providers(s.app, a); }},
    {"sign_up", R::Task, "issuer",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::sign_up(s.app, a, kyv_client::login::system_browser()); }},
    {"restore", R::Task, "issuer",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::restore(s.app, s.handle, a, kyv_client::login::system_browser()); }},
    {"set_presence", R::Task, "on",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::set_presence(s.app, a); }},
    {"lock_now", R::Sync, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::lock_now(s.app, s.handle, s.views, a); }},
    {"check_update", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer {
       // Capturing by reference works because with_updates calls the lambda before it returns,
       // while s and a are still alive. A body that kept the lambda for later would break this.
       // The generic parameters take the slot as changeable and the installer as const, following
       // the pointer types in Shared.
       return with_updates(s, [&](auto& slot, auto& inst) -> Answer { return updater::check_update_command(s.app, slot, inst, a); });
     }},
    {"set_check_updates", R::Sync, "on",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::set_check_updates(s.app, a); }},
    {"install_update", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer {
       // Unlike the check, installing is not given the application object: it works from the slot
       // and the installer alone. Both commands use the same slot in Shared, and both are tasks,
       // so they run on the blocking pool and not on the main thread.
       return with_updates(s, [&](auto& slot, auto& inst) -> Answer { return updater::install_update_command(slot, inst, a); });
     }},
    {"request_email_code", R::Task, "email",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::request_email_code(s.app, a); }},
    {"email_sign_up", R::Task, "form",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::email_sign_up(s.app, a); }},
    {"email_restore", R::Task, "form",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::email_restore(s.app, s.handle, a); }},
    {"reset_password", R::Task, "email",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::reset_password(s.app, a); }},
    {"change_password", R::Task, "current",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::change_password(s.app, a); }},
    {"account_name", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::account_name(s.app, a); }},
    {"set_account_name", R::Task, "first",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::set_account_name(s.app, a); }},
    {"password_strength", R::Sync, "password",
     [](Shared&, const Caller&, const Json& a) -> Answer { return cmd::password_strength(a); }},
    {"save_backup", R::Task, "password",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::save_backup(s.app, s.handle, a); }},
    {"account", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::account(s.app, a); }},
    {"lookup", R::Task, "email",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::lookup(s.app, a); }},
    {"send_personal", R::Task, "req",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::send_personal(s.app, a); }},
    {"requests", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::requests(s.app, a); }},
    {"approve", R::Task, "requestId",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::approve(s.app, a); }},
    {"decline", R::Task, "requestId",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::decline(s.app, a); }},
    {"history", R::Task, "tab",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::history(s.app, a); }},
    {"history_rows", R::Task, "view",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::history_rows(s.app, a); }},
    {"file", R::Task, "artifactId",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::file(s.app, a); }},
    {"update_file", R::Task, "artifactId",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::update_file(s.app, a); }},
    {"cancel_open", R::Sync, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::cancel_open(s.app, a); }},
    {"set_output_dir", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::set_output_dir(s.app, s.handle, a); }},
    // A task, not sync: it asks for presence, which must never be asked on the main thread.
    {"sign_out", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::sign_out(s.app, s.handle, s.views, a); }},
    {"onboard_register", R::Task, "req",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::onboard_register(s.app, a); }},
    {"onboard_complete", R::Task, "devUser",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::onboard_complete(s.app, kyv_client::login::system_browser(), a); }},
    {"onboard_cancel", R::Sync, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::onboard_cancel(s.app, a); }},
    {"admin_overview", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::admin_overview(s.app, a); }},
    {"update_org", R::Task, "form",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::update_org(s.app, a); }},
    {"add_admin", R::Task, "subject",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::add_admin(s.app, a); }},
    {"remove_admin", R::Task, "subject",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::remove_admin(s.app, a); }},
    {"set_policy", R::Task, "name",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::set_policy(s.app, a); }},
    {"delete_policy", R::Task, "name",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::delete_policy(s.app, a); }},
    {"audit_page", R::Task, "limit",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::audit_page(s.app, a); }},
    {"export_audit", R::Task, "event",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::export_audit(s.app, s.handle, a); }},
    {"create_signing_key", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::create_signing_key(s.app, a); }},
    {"import_signing_key", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::import_signing_key(s.app, s.handle, a); }},
    {"register_signing_public", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::register_signing_public(s.app, s.handle, a); }},
    {"export_encryption_key", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::export_encryption_key(s.app, s.handle, a); }},
    {"activate_encryption_key", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::activate_encryption_key(s.app, a); }},
    {"discard_pending_encryption_key", R::Sync, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::discard_pending_encryption_key(s.app, a); }},
    {"set_key_status", R::Task, "keyId",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::set_key_status(s.app, a); }},
    {"pick", R::Task, "kind",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::pick(s.app, s.handle, a); }},
    {"reveal", R::Sync, "path",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return null_or(files::reveal_command(s.app, a)); }},
    {"open_document", R::Sync, "path",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return null_or(files::open_document_command(s.app, a)); }},
};

}  // namespace

// The span covers a constant array with static storage, so it and pointers to its rows stay valid
// for the whole run.
std::span<const Command> table() { return kTable; }

// Returns null when no row has the name, which the bridge turns into its not found answer even for
// a name the acl list knows. The bridge keeps the returned pointer in a task that runs after its
// own call has returned, so rows must stay at a fixed address for as long as tasks can run.
const Command* find(std::string_view name) {
  // The whole name is compared and letter case counts, so "open" finds neither "view_open" nor
  // "open_document". With a duplicate name the first row would win and the later one could never
  // be reached.
  const auto it = std::find_if(std::begin(kTable), std::end(kTable), [&](const Command& c) { return c.name == name; });
  return it == std::end(kTable) ? nullptr : &*it;
}

// The bridge calls this when it has no parsed arguments to hand on and no repeated key to report.
// The row's first_key alone decides the outcome, so it has to name an argument whenever the body
// cannot do without one.
std::optional<kyv_app::ArgError> bytes_payload_error(const Command& command) {
  // No error here lets the call go ahead: the bridge then gives the body an empty JSON object.
  // This is how "state" or "logout" can run without any argument text.
  if (command.first_key.empty()) return std::nullopt;
  // For "open", whose first key is "path", the full text is: invalid args `path` for command
  // `open`: command open expected a value for key path but the IPC call used a bytes payload.
  return argument_error(command, command.first_key,
                        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    command.name, command.first_key));
}

// The key is passed separately because it need not be the row's first_key. For a repeated key the
// bridge names the top-level argument it lies under, cutting the error's path at the first "." or
// "[", so a path "form.email" is reported under "form". The views are read only while the text is
// built, and the returned error owns its string.
kyv_app::ArgError argument_error(const Command& command, std::string_view key, std::string_view why) {
  return kyv_app::ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, command.name, why)};
}

}  // namespace kyv_desktop::commands
