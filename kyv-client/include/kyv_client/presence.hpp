#pragma once
// "Confirm it's you" before protected actions. UserPresence shows the system prompt;
// PresenceGate sits in front of it and lets requests pass without a prompt while less than
// the re-lock interval has passed since the last confirmed or passed request.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kyv_client/error.hpp"

namespace kyv_client::presence {

// Thread-safe. confirm blocks until the user answered or gave up: NotConfirmed for a refusal,
// Other for a prompt that could not be shown at all.
class UserPresence {
 public:
  virtual ~UserPresence() = default;
  [[nodiscard]] virtual std::expected<void, ClientError> confirm(std::string_view reason) = 0;
  // The program is closing: a prompt now waiting ends as NotConfirmed, and so does every later
  // one, at once. Nothing for a prompt that cannot be left waiting.
  virtual void cancel() {}
  // A later launch took the closing program back: prompts are shown again.
  virtual void resume() {}
};

// The interval and the last pass sit behind two mutexes, never held together nor across a
// prompt. A new gate is locked.
class PresenceGate : public std::enable_shared_from_this<PresenceGate> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static std::shared_ptr<PresenceGate> new_(std::shared_ptr<UserPresence> presence, std::chrono::nanoseconds idle,
                                            Clock clock = &std::chrono::steady_clock::now);

  // A pass less than the interval ago.
  bool is_unlocked() const;
  // Unforced and unlocked: passes and restarts the interval. Otherwise prompts: success
  // unlocks, failure locks and is returned unchanged. Blocks for the prompt (up to 120 s).
  [[nodiscard]] std::expected<void, ClientError> require_blocking(bool force, std::string_view reason);
  // The same, with any prompt run on a thread of its own while this one waits; a prompt
  // thread that cannot run is Other with its text.
  [[nodiscard]] std::expected<void, ClientError> require(bool force, std::string_view reason);
  void lock();
  // Locks, and cancels the prompts (UserPresence::cancel).
  void cancel();
  // Prompts again after a cancel (UserPresence::resume); still locked.
  void resume();
  // Applies from the next check; the last pass stays.
  void set_idle(std::chrono::nanoseconds idle);

 private:
  PresenceGate(std::shared_ptr<UserPresence> presence, std::chrono::nanoseconds idle, Clock clock)
      : presence_(std::move(presence)), clock_(std::move(clock)), idle_(idle) {}
  void stamp();

  const std::shared_ptr<UserPresence> presence_;
  const Clock clock_;
  mutable std::mutex idle_mu_;
  std::chrono::nanoseconds idle_;
  mutable std::mutex last_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace kyv_client::presence

namespace kyv_client {
using presence::PresenceGate;
using presence::UserPresence;
}  // namespace kyv_client
