#pragma once
// The presence prompt the application object asks through its gate: the system's prompt,
// announced to the pages with "presence" true before it and false after it once the shell's
// handle exists.
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

#include "kyv_app/shell.hpp"
#include "kyv_client/presence.hpp"

namespace kyv_desktop {

// Empty at start-up, set once when the event loop has started, never cleared.
class HandleCell {
 public:
  void set_once(std::shared_ptr<kyv_app::Handle> handle);
  std::shared_ptr<kyv_app::Handle> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<kyv_app::Handle> handle_;
};

class AnnouncedPresence final : public kyv_client::UserPresence {
 public:
  // `prompt` is the system's prompt in the program.
  AnnouncedPresence(std::shared_ptr<HandleCell> cell, std::shared_ptr<kyv_client::UserPresence> prompt)
      : cell_(std::move(cell)), prompt_(std::move(prompt)) {}

  // The prompt's result unchanged; the events never fail it.
  [[nodiscard]] std::expected<void, kyv_client::ClientError> confirm(std::string_view reason) override;
  void cancel() override { prompt_->cancel(); }
  void resume() override { prompt_->resume(); }

 private:
  std::shared_ptr<HandleCell> cell_;
  std::shared_ptr<kyv_client::UserPresence> prompt_;
};

}  // namespace kyv_desktop
