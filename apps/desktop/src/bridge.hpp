#pragma once
// The core side of page calls: the permission check for the calling window, then the command
// table. Sync commands run on the calling (main) thread. A task is handed to a command task
// thread, which only passes its body on to the blocking pool (or a command's own queue) and
// never waits; answers are handed back through `post` on the main thread. No GTK here.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  std::string body;                 // JSON text
  std::vector<std::uint8_t> bytes;  // a raw answer instead (page bitmaps), moved, never copied
};

using Job = std::function<void()>;

// Where the bridge runs things.
struct Runners {
  std::function<void(Job)> task;       // a command task thread: hands work on, never waits
  std::function<bool(Job)> blocking;   // the blocking pool; false when it refused the job
  std::function<void(Job)> post;       // the main thread
};

class Bridge {
 public:
  // `shell_command` answers the shell's own commands ("plugin:…"), none for an unknown one.
  using ShellCommand = std::function<std::optional<Response>(const Request&)>;

  Bridge(commands::Shared shared, const acl::Table& permissions, Runners runners, ShellCommand shell_command)
      : shared_(shared),
        permissions_(permissions),
        runners_(std::move(runners)),
        shell_command_(std::move(shell_command)) {}

  // Answers the call exactly once through `done`: at once for refusals and sync commands, on
  // the main thread through `post` for tasks.
  void handle(Request request, std::function<void(Response)> done);

 private:
  commands::Shared shared_;
  const acl::Table& permissions_;
  Runners runners_;
  ShellCommand shell_command_;
};

// A failure answer carrying a plain text (a JSON string).
Response failure_text(std::string_view text);
Response json_answer(const commands::Json& value, int status = 200);
// A command's answer as the page gets it; raw bytes and written text are moved in.
Response to_response(commands::Answer answer);

}  // namespace kyv_desktop::bridge
