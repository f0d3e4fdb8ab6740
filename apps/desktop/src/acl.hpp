#pragma once
// Which window may call which command, fixed when the program is built: the main window
// ("main") every program command except the five that act on an open view, the viewer
// windows ("view-*") those five and `reveal`; the shell's own commands only the main window.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_desktop::acl {

// The program's commands in table order.
std::span<const std::string_view> program_commands();
// Whether the name is one of the program's commands.
bool is_program_command(std::string_view name);
// A glob on window labels: "*" matches any run of characters, the empty one included; the
// whole label must match, letter case counts.
bool glob_matches(std::string_view pattern, std::string_view label);

class Table {
 public:
  // The two grants.
  static Table built_in();
  // Whether a page of the program's own in the window with this label may call the command
  // key ("state", "plugin:event|listen").
  bool allows(std::string_view command, std::string_view label) const;
  // The window patterns granted the command.
  std::vector<std::string_view> patterns(std::string_view command) const;

 private:
  struct Entry {
    std::string command;
    std::string_view pattern;
  };
  std::vector<Entry> entries_;
};

// "Command {} not allowed by ACL", "Command {} not found"
std::string not_allowed(std::string_view command);
std::string not_found(std::string_view command);

}  // namespace kyv_desktop::acl
