#pragma once
// What the desktop shell gives the commands: its application handle (native file dialogs,
// windows, events to the pages), the registry of open views, and the queue of sealed files
// the operating system handed over. The shell implements the interfaces; tests script them.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_app/error.hpp"

namespace kyv_app::shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  bool operator==(const DialogFilter&) const = default;
};

struct Dialog {
  enum class Kind { OpenFile, ChooseFolder, SaveFile };
  Kind kind = Kind::OpenFile;
  std::string title;
  std::optional<std::filesystem::path> start_dir;
  std::optional<std::string> file_name;  // suggested, for a save dialog
  std::vector<DialogFilter> filters;
  bool operator==(const Dialog&) const = default;
};

class Handle {
 public:
  virtual ~Handle() = default;
  // Runs the native dialog on the blocking pool and waits for it: the chosen path, none
  // when the user cancelled or the answer is no path, or the shell's error text when the
  // dialog task itself failed.
  [[nodiscard]] virtual std::expected<std::optional<std::filesystem::path>, std::string> dialog(
      const Dialog& dialog) = 0;
  // The labels of the program's open windows.
  virtual std::vector<std::string> window_labels() const = 0;
  // Asks the event loop to destroy the window; failures are ignored.
  virtual void destroy_window(std::string_view label) = 0;
  // Sends an event with its payload to the pages.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// The dialog through the handle; a failed dialog task is Other with the shell's text.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, AppError> dialog(Handle& handle,
                                                                                   const Dialog& dialog);

// The open views of view-only documents, by number.
class Views {
 public:
  virtual ~Views() = default;
  // Drops every view.
  virtual void clear() = 0;
};

// A viewer window's label: "view-" and a view number.
bool is_view_label(std::string_view label);
// Destroys every viewer window, then empties the registry.
void close_views(Handle& handle, Views& views);

// Sealed files handed over by the operating system, in arrival order. Thread-safe.
class Pending {
 public:
  void push(std::filesystem::path path);
  // Moves the paths out and leaves the queue empty.
  std::vector<std::filesystem::path> take();
  // Puts paths back in front of any that came meanwhile.
  void restore(std::vector<std::filesystem::path> paths);

 private:
  std::mutex mu_;
  std::vector<std::filesystem::path> paths_;
};

}  // namespace kyv_app::shell

namespace kyv_app {
using shell::Handle;
using shell::Pending;
using shell::Views;
}  // namespace kyv_app
