#pragma once
// Native file dialogs: GtkFileChooserNative, which goes through the desktop portal where one
// runs. Shown on the main thread; the answer comes back through a callback.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_app/shell.hpp"

namespace kyv_desktop::dialogs {

using Chosen = std::optional<std::filesystem::path>;

class DialogService {
 public:
  virtual ~DialogService() = default;
  // On the main thread. Calls `done` once, on the main thread: the chosen local path, or
  // none when cancelled or the choice is not a local file.
  virtual void show(const kyv_app::shell::Dialog& dialog, std::function<void(Chosen)> done) = 0;
};

std::shared_ptr<DialogService> native();

// The suggested name of a recovery backup: "kyv-{}.kyvbackup" with the e-mail address in
// place of {} (every character other than ASCII letters, digits, "-", "_" and "." becomes "-",
// and so does every "."), or "account" without one.
std::string backup_file_name(const std::optional<std::string>& email);

}  // namespace kyv_desktop::dialogs
