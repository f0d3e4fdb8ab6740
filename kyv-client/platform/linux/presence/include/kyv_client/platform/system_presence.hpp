#pragma once
// The desktop's "confirm it's you" prompt: a GTK dialog that shows "Velmora" and the reason
// and checks the user's own password through PAM. Prompts are shown one at a time. GTK is
// driven only from the thread that owns its main context: the desktop shell's main loop when
// it runs, else a UI thread of the prompt's own; the calling thread only waits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "kyv_client/platform/pam_check.hpp"
#include "kyv_client/presence.hpp"

namespace kyv_client::presence {

struct SystemPresenceOptions {
  platform::pam::Options pam;
  // How long an answer is awaited; a later answer is dropped.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

class SystemPresence final : public UserPresence {
 public:
  explicit SystemPresence(SystemPresenceOptions options = {}) : options_(std::move(options)) {}

  // Other "can't ask to confirm it's you: {}" when no prompt can be shown: "InvalidText" for an
  // empty reason, "NotInteractive" without a display, "Unavailable" without the PAM service,
  // "PasscodeNotSet" for an account without a usable password. NotConfirmed for a cancelled,
  // closed or unanswered prompt.
  std::expected<void, ClientError> confirm(std::string_view reason) override;
  // Every prompt of this object that is shown or waiting for its turn ends as NotConfirmed
  // within a fraction of a second; later ones at once. The dialog is taken down by the loop
  // that shows it, whenever that runs again.
  void cancel() override;
  void resume() override;

 private:
  SystemPresenceOptions options_;
  std::atomic<bool> closed_ = false;
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> shown_;  // ends each prompt now awaited
};

}  // namespace kyv_client::presence
