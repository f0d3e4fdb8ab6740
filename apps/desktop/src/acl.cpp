/*
 * Decides which window may call which command from a flat list of grants, each pairing one command
 * name with one window pattern; a pair without a grant is refused. Table::built_in fills the list
 * from the constant arrays, and allows and patterns only read it. The bridge asks
 * is_program_command first, so an unknown name gets the not_found text and a known name in the
 * wrong window gets the not_allowed text.
 */
#include "acl.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kyv_desktop::acl {
namespace {

constexpr std::string_view kCommands[] = {
    "state", "take_pending", "setup_verify", "setup_save", "read_config_file", "status", "open", "view_check",
    "view_open", "view_info", "view_page", "view_share", "view_save", "view_close", "recipient", "send", "login",
    "logout", "whoami", "revoke", "audit", "policies", "providers", "sign_up", "restore", "set_presence",
    "lock_now", "check_update", "set_check_updates", "install_update", "request_email_code", "email_sign_up",
    "email_restore", "reset_password", "change_password", "account_name", "set_account_name",
    "password_strength", "save_backup", "account", "lookup", "send_personal", "requests", "approve", "decline",
    "history", "history_rows", "file", "update_file", "cancel_open", "set_output_dir", "sign_out", "onboard_register",
    "onboard_complete", "onboard_cancel", "admin_overview", "update_org", "add_admin", "remove_admin",
    "set_policy", "delete_policy", "audit_page", "export_audit", "create_signing_key", "import_signing_key",
    "register_signing_public", "export_encryption_key", "activate_encryption_key",
    "discard_pending_encryption_key", "set_key_status", "pick", "reveal", "open_document", "take_stopped",
};
// A name added to or dropped from the list stops the build until this count is changed too.
static_assert(std::size(kCommands) == 74);

constexpr std::string_view kViewerOnly[] = {"view_close", "view_info", "view_page", "view_save", "view_share"};
constexpr std::string_view kBoth = "reveal";
// The shell commands the pages use: events and the program's name and version.
constexpr std::string_view kShellCommands[] = {
    "plugin:event|listen", "plugin:event|unlisten", "plugin:app|version", "plugin:app|name",
    "plugin:app|identifier",
};

constexpr std::string_view kMain = "main";
constexpr std::string_view kViewers = "view-*";

bool glob_from(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    if (p.front() == '*') {
      p.remove_prefix(1);
      // The rest of the pattern is tried against each suffix, ending with the empty one, so
      // "view-*" also matches the bare label "view-".
      for (std::size_t i = 0; i <= s.size(); ++i)
        if (glob_from(p, s.substr(i))) return true;
      return false;
    }
    if (s.empty() || s.front() != p.front()) return false;
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  // Label text left over means no match: "main" does not cover "main2".
  return s.empty();
}

}  // namespace

std::span<const std::string_view> program_commands() { return kCommands; }

bool is_program_command(std::string_view name) {
  return std::find(std::begin(kCommands), std::end(kCommands), name) != std::end(kCommands);
}

bool glob_matches(std::string_view pattern, std::string_view label) { return glob_from(pattern, label); }

// Yields 80 entries: 69 program commands and 5 shell commands for the main window, then 5 view
// commands and `reveal` for the viewers. `reveal` is not in kViewerOnly, so it is granted to both.
// Entries keep views of the patterns, which must therefore outlive the table, as these constants
// do.
Table Table::built_in() {
  Table t;
  const auto viewer_only = [](std::string_view c) {
    return std::find(std::begin(kViewerOnly), std::end(kViewerOnly), c) != std::end(kViewerOnly);
  };
  for (auto c : kCommands)
    if (!viewer_only(c)) t.entries_.push_back({std::string(c), kMain});
  for (auto c : kShellCommands) t.entries_.push_back({std::string(c), kMain});
  for (auto c : kViewerOnly) t.entries_.push_back({std::string(c), kViewers});
  t.entries_.push_back({std::string(kBoth), kViewers});
  return t;
}

bool Table::allows(std::string_view command, std::string_view label) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.command == command && glob_matches(e.pattern, label); });
}

// Follows entry order, so `reveal` gives "main" then "view-*"; a command without a grant gives an
// empty list.
std::vector<std::string_view> Table::patterns(std::string_view command) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_)
    if (e.command == command) out.push_back(e.pattern);
  return out;
}

std::string not_allowed(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }
std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

}  // namespace kyv_desktop::acl
