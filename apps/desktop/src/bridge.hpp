#pragma once
// The core side of page calls: the permission check for the calling window, then the command
// table. Sync commands run on the calling (main) thread; tasks run on the pool and their
// answers are handed back through `post` on the main thread. No GTK here.
#include <functional>
#include <optional>
#include <string>

#include "acl.hpp"
#include "kyv_base/bytes.hpp"
#include "commands.hpp"

namespace kyv_desktop::bridge {

struct Request {
  std::string command;
  std::string window;      // the label of the web view that made the request
  bool own_origin = false;  // the page is one of the program's own
  // The argument object's JSON text, in wiping storage since it may carry passwords; none
  // when the call carried raw bytes.
  std::optional<kyv_base::SecretText> body;
};

struct Response {
  int status = 200;  // 200 answered, 400 failed
  std::string content_type;
  std::string body;
};

using Job = std::function<void()>;

class Bridge {
 public:
  // `shell_command` answers the shell's own commands ("plugin:…"), none for an unknown one.
  using ShellCommand = std::function<std::optional<Response>(const Request&)>;

  Bridge(commands::Shared shared, const acl::Table& permissions, std::function<void(Job)> spawn,
         std::function<void(Job)> post, ShellCommand shell_command)
      : shared_(shared),
        permissions_(permissions),
        spawn_(std::move(spawn)),
        post_(std::move(post)),
        shell_command_(std::move(shell_command)) {}

  // Answers the call exactly once through `done`: at once for refusals and sync commands, on
  // the main thread through `post` for tasks.
  void handle(Request request, std::function<void(Response)> done);

 private:
  commands::Shared shared_;
  const acl::Table& permissions_;
  std::function<void(Job)> spawn_;
  std::function<void(Job)> post_;
  ShellCommand shell_command_;
};

// A failure answer carrying a plain text (a JSON string).
Response failure_text(std::string_view text);
Response json_answer(const commands::Json& value, int status = 200);

}  // namespace kyv_desktop::bridge
