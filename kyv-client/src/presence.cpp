/*
 * Remembers when the user last confirmed presence and skips the prompt while that moment is
 * younger than the idle limit. Both ways in end in require_blocking, which refreshes the moment on
 * success and clears it on failure; require moves a prompt to its own thread and waits for it. The
 * moment and the limit have separate mutexes, which are not held together.
 */
#include "kyv_client/presence.hpp"

#include <future>
#include <string>
#include <system_error>

namespace kyv_client::presence {

std::shared_ptr<PresenceGate> PresenceGate::new_(std::shared_ptr<UserPresence> presence,
                                                 std::chrono::nanoseconds idle, Clock clock) {
  return std::shared_ptr<PresenceGate>(new PresenceGate(std::move(presence), idle, std::move(clock)));
}

bool PresenceGate::is_unlocked() const {
  std::chrono::nanoseconds idle;
  {
    std::lock_guard lock(idle_mu_);
    idle = idle_;
  }
  std::lock_guard lock(last_mu_);
  if (!last_) return false;
  // Strict: at exactly the idle limit the gate is locked.
  return clock_() - *last_ < idle;
}

void PresenceGate::stamp() {
  const auto t = clock_();
  std::lock_guard lock(last_mu_);
  last_ = t;
}

void PresenceGate::lock() {
  std::lock_guard lock(last_mu_);
  last_.reset();
}

void PresenceGate::cancel() {
  lock();
  presence_->cancel();
}

void PresenceGate::resume() { presence_->resume(); }

void PresenceGate::set_idle(std::chrono::nanoseconds idle) {
  std::lock_guard lock(idle_mu_);
  idle_ = idle;
}

std::expected<void, ClientError> PresenceGate::require_blocking(bool force, std::string_view reason) {
  if (!force && is_unlocked()) {
    // Use extends the window: with a five-minute limit, a call at minute four keeps it open until
    // minute nine.
    stamp();
    return {};
  }
  auto answer = presence_->confirm(reason);
  if (!answer) {
    // A failed forced prompt also ends an unlock that was still running.
    lock();
    return std::unexpected(std::move(answer.error()));
  }
  stamp();
  return {};
}

std::expected<void, ClientError> PresenceGate::require(bool force, std::string_view reason) {
  // Should the window lapse between this test and the one inside, the prompt runs on the calling
  // thread.
  if (!force && is_unlocked()) return require_blocking(false, reason);
  // The prompt thread holds the gate and its own copy of the reason.
  try {
    auto self = shared_from_this();
    auto task = std::async(std::launch::async, [self, force, text = std::string(reason)] {
      return self->require_blocking(force, text);
    });
    // Rethrows whatever the prompt thread threw, so the catch below covers that thread too.
    return task.get();
  } catch (const std::exception& e) {
    return std::unexpected(ClientError::other(e.what()));
  }
}

}  // namespace kyv_client::presence
