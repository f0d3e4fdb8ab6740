#pragma once
// Stand-ins for the client's platform parts: an in-memory secret store that counts its calls
// and can be told to fail, a scripted presence prompt, and a clock moved by hand.
// Header-only, for test binaries that link kyv_client. Test code only.
#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kyv_client/keystore.hpp"
#include "kyv_client/presence.hpp"

namespace kyv_testing {

class MemoryStore final : public kyv_client::SecretStore {
 public:
  std::expected<std::optional<kyv_base::SecretBytes>, kyv_client::ClientError> get(std::string_view name) override {
    std::lock_guard lock(mu_);
    ++gets;
    if (fail_next) return std::unexpected(take_failure());
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return std::optional<kyv_base::SecretBytes>();
    return std::optional<kyv_base::SecretBytes>(kyv_base::SecretBytes(kyv_base::ByteView(it->second)));
  }
  std::expected<void, kyv_client::ClientError> set(std::string_view name, kyv_base::ByteView secret) override {
    std::lock_guard lock(mu_);
    ++sets;
    if (fail_next) return std::unexpected(take_failure());
    entries_[std::string(name)] = kyv_base::Bytes(secret.begin(), secret.end());
    return {};
  }
  std::expected<void, kyv_client::ClientError> delete_(std::string_view name) override {
    std::lock_guard lock(mu_);
    ++deletes;
    if (fail_next) return std::unexpected(take_failure());
    entries_.erase(std::string(name));
    return {};
  }

  // Writes behind the back of any cache above this store.
  void put_raw(const std::string& name, kyv_base::Bytes content) {
    std::lock_guard lock(mu_);
    entries_[name] = std::move(content);
  }
  std::optional<kyv_base::Bytes> raw(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // The next call fails with this error (once).
  std::optional<kyv_client::ClientError> fail_next;
  int gets = 0, sets = 0, deletes = 0;

 private:
  kyv_client::ClientError take_failure() {
    auto e = std::move(*fail_next);
    fail_next.reset();
    return e;
  }
  mutable std::mutex mu_;
  std::map<std::string, kyv_base::Bytes> entries_;
};

// Answers prompts from a script (success when the script is empty) and records the reasons.
class ScriptedPresence final : public kyv_client::UserPresence {
 public:
  std::expected<void, kyv_client::ClientError> confirm(std::string_view reason) override {
    std::lock_guard lock(mu_);
    reasons.emplace_back(reason);
    if (answers.empty()) return {};
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  std::size_t prompts() const {
    std::lock_guard lock(mu_);
    return reasons.size();
  }

  std::deque<std::expected<void, kyv_client::ClientError>> answers;
  std::vector<std::string> reasons;

 private:
  mutable std::mutex mu_;
};

struct ManualClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
  void advance(std::chrono::nanoseconds d) { t += d; }
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return t; };
  }
};

}  // namespace kyv_testing
