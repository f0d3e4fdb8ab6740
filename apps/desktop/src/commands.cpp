#include "commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "files.hpp"
#include "kyv_client/convert.hpp"
#include "kyv_app/view.hpp"

namespace kyv_desktop::commands {
namespace {

namespace cmd = kyv_app::cmd;
using R = Runs;

// The office suite converts every office kind alike.
std::optional<std::filesystem::path> office_converter(std::string_view) { return kyv_client::convert::find_office(); }

Answer null_or(std::expected<void, kyv_app::CommandError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

// One line per command, in the program's table order. Commands whose bodies the application
// object does not have yet are not listed; the shell answers them as not found.
const Command kTable[] = {
    {"state", R::Sync, "", [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::state(s.app, a); }},
    {"take_pending", R::Sync, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::take_pending(s.pending, a); }},
    {"view_check", R::Sync, "path",
     [](Shared&, const Caller&, const Json& a) -> Answer { return cmd::view_check(a, office_converter); }},
    {"set_presence", R::Task, "on",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::set_presence(s.app, a); }},
    {"lock_now", R::Sync, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::lock_now(s.app, s.handle, s.views, a); }},
    {"cancel_open", R::Sync, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::cancel_open(s.app, a); }},
    {"set_output_dir", R::Task, "",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::set_output_dir(s.app, s.handle, a); }},
    {"pick", R::Task, "kind",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return cmd::pick(s.app, s.handle, a); }},
    {"reveal", R::Sync, "path",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return null_or(files::reveal_command(s.app, a)); }},
    {"open_document", R::Sync, "path",
     [](Shared& s, const Caller&, const Json& a) -> Answer { return null_or(files::open_document_command(s.app, a)); }},
};

}  // namespace

std::span<const Command> table() { return kTable; }

const Command* find(std::string_view name) {
  const auto it = std::find_if(std::begin(kTable), std::end(kTable), [&](const Command& c) { return c.name == name; });
  return it == std::end(kTable) ? nullptr : &*it;
}

std::optional<kyv_app::ArgError> bytes_payload_error(const Command& command) {
  if (command.first_key.empty()) return std::nullopt;
  return kyv_app::ArgError{fmt::format(
      "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes payload",
      command.first_key, command.name, command.name, command.first_key)};
}

}  // namespace kyv_desktop::commands
