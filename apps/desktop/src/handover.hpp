#pragma once
// Sealed files reaching the program: the first launch's arguments, a later launch's
// arguments forwarded over the session bus, and files the desktop asks the program to open.
// All end in hand_over, which queues the ".kyv" files and tells the pages.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_app/shell.hpp"
#include "kyv_client/defaults.hpp"

namespace kyv_desktop::handover {

// Whether the last component's extension is "kyv" with A-Z lowered (".kyv" and "kyv" have none).
bool is_sealed(const std::filesystem::path& path);
// The program's path is skipped, arguments beginning with "-" are dropped, the rest are joined
// to the working folder (an absolute one replaces it); nothing is normalised or checked.
std::vector<std::filesystem::path> file_args(const std::vector<std::string>& args, const std::filesystem::path& cwd);
// A "file:" URL with an empty or local host as its path, percent-decoded to bytes; none otherwise.
std::optional<std::filesystem::path> file_url_path(std::string_view url);

// The "drag-drop" event of files dropped on the main window: {"type": "drop", "paths": [...]}
// with the local files among the URLs, in order. A path the pages cannot be given as text (not
// UTF-8) is left out; none when nothing is left.
std::optional<kyv_app::Json> drop_event(const std::vector<std::string>& uris);

// What hand_over needs of the shell.
class Target {
 public:
  virtual ~Target() = default;
  virtual void emit(std::string_view event, const kyv_app::Json& payload) = 0;
  // Un-minimises and focuses the window, when it exists.
  virtual void present(std::string_view label) = 0;
};

// The session-bus name that makes the launches of one configuration one instance: the built-in
// identifier when KYV_CONFIG is unset or names the default file, else one derived from the
// file's absolute path (its folder with symbolic links resolved, since the session and the
// preferences live beside it), so two profiles are two instances. None when KYV_CONFIG is
// empty, which names no file: every such launch is an instance of its own.
std::optional<std::string> instance_id(const kyv_client::defaults::Environment& env, const std::filesystem::path& cwd);

// Queues the sealed files among the paths as one batch, then emits "open-file" (null) and
// brings the main window forward; nothing at all when none is sealed.
void hand_over(Target& target, kyv_app::Pending& pending, const std::vector<std::filesystem::path>& paths);

}  // namespace kyv_desktop::handover
