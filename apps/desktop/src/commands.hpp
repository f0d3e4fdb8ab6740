#pragma once
// The command table: each program command by name, whether it runs at once on the thread that
// delivers calls (sync: short, never waits nor prompts) or as a task, and its body, which is
// the application object's function of the same name. A task's body may wait on a person, a
// document or the network, so it runs on the blocking pool; the task threads only hand it on.
// Arguments are read by the bodies.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_app/error.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_app/shell.hpp"
#include "kyv_app/update.hpp"
#include "viewer.hpp"

namespace kyv_desktop {
class ViewerWindows;
}  // namespace kyv_desktop
namespace kyv_desktop::updater {
struct Installer;
}

namespace kyv_desktop::commands {

using kyv_app::Json;
using Bytes = std::vector<std::uint8_t>;
// A command's answer: JSON, raw bytes (page bitmaps), JSON text the command wrote itself (a
// long list), or the error for the page.
using Answer = std::expected<std::variant<Json, Bytes, kyv_app::JsonText>, kyv_app::CommandError>;

// What the shell registered at start-up, handed to every command.
struct Shared {
  kyv_app::App& app;
  kyv_app::Handle& handle;
  viewer::Views& views;
  kyv_app::Pending& pending;
  // The update slot and what installing needs; the update commands refuse without them.
  kyv_app::PendingUpdate* update_slot = nullptr;
  const updater::Installer* installer = nullptr;
  ViewerWindows* windows = nullptr;  // none where the shell builds no viewer windows
};

// The calling window, as the shell knows it from the web view that made the request.
struct Caller {
  std::string window;
};

enum class Runs { Sync, Task };

// Starts a job on the blocking pool; false when the pool refused it.
using Submit = std::function<bool(std::function<void()>)>;
// Takes a command's answer, once, from any thread.
using Done = std::function<void(Answer)>;

struct Command {
  std::string_view name;
  Runs runs;
  std::string_view first_key;  // the first argument read; empty when none is
  Answer (*run)(Shared& shared, const Caller& caller, const Json& args);
  // A task that queues its own work instead of taking a blocking thread of its own: it runs on
  // a task thread, never waits, and answers through `done`.
  void (*queue)(Shared& shared, const Caller& caller, const Json& args, const Submit& submit, Done done) = nullptr;
};

// In registration order.
std::span<const Command> table();
// The entry of exactly this name.
const Command* find(std::string_view name);
// A call whose arguments are raw bytes: the error of the first argument read, none when the
// command reads none.
std::optional<kyv_app::ArgError> bytes_payload_error(const Command& command);
// The bridge's own refusal of one argument, worded as the argument readers word theirs.
kyv_app::ArgError argument_error(const Command& command, std::string_view key, std::string_view why);

}  // namespace kyv_desktop::commands
