#pragma once
// Stand-ins for what the desktop shell gives the commands: an application handle whose
// dialogs answer from a script and which records the dialogs shown, the windows destroyed
// and the events sent, and a view registry that records what was opened and closed.
// Header-only, for test binaries that link kyv_app. Test code only.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_app/shell.hpp"

namespace kyv_testing {

class ScriptedHandle final : public kyv_app::Handle {
 public:
  using Answer = std::expected<std::optional<std::filesystem::path>, std::string>;

  Answer dialog(const kyv_app::shell::Dialog& d) override {
    std::lock_guard lock(mu_);
    dialogs.push_back(d);
    if (answers.empty()) return std::optional<std::filesystem::path>();  // the user cancelled
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mu_);
    return windows;
  }
  void destroy_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    destroyed.emplace_back(label);
    std::erase(windows, std::string(label));
  }
  void emit(std::string_view event, const kyv_app::Json& payload) override {
    std::lock_guard lock(mu_);
    events.emplace_back(std::string(event), payload);
  }

  std::deque<Answer> answers;  // empty: every dialog is cancelled
  std::vector<kyv_app::shell::Dialog> dialogs;
  std::vector<std::string> windows{"main"};
  std::vector<std::string> destroyed;
  std::vector<std::pair<std::string, kyv_app::Json>> events;

 private:
  mutable std::mutex mu_;
};

class RecordingViews final : public kyv_app::Views {
 public:
  // Registers a view: its number, the first being 1.
  std::uint64_t open() {
    std::lock_guard lock(mu_);
    open_.push_back(++last_);
    return last_;
  }
  void clear() override {
    std::lock_guard lock(mu_);
    closed.insert(closed.end(), open_.begin(), open_.end());
    open_.clear();
  }
  std::vector<std::uint64_t> open_views() const {
    std::lock_guard lock(mu_);
    return open_;
  }

  std::vector<std::uint64_t> closed;

 private:
  mutable std::mutex mu_;
  std::uint64_t last_ = 0;
  std::vector<std::uint64_t> open_;
};

}  // namespace kyv_testing
