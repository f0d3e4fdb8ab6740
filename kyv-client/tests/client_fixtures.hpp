#pragma once
// Shared pieces of the client tests: a valid configuration pinned to the service double's
// registry key, a file's contents, a scoped environment variable and the first personal address.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kyv_client/space.hpp"
#include "kyv_client/temp.hpp"
#include "kyv_client/work.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/latch.hpp"

namespace kyv_client_test {

using kyv_testing::company_config;
using kyv_testing::ScopedEnv;

// The address of the first personal account the tests sign up.
inline constexpr std::string_view kAlice = "alice@example.org";

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), std::streamsize(data.size()));
}

// Every file below `root` by relative path, with its bytes ("/" for a folder).
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out[std::filesystem::relative(e.path(), root).string()] = e.is_directory() ? "/" : read_file(e.path());
  return out;
}

// The permission bits of `p` itself (not what a link points to), 0 when it is missing.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

// Dated well before now, so that a change made during the test moves the modification time
// even where the clock ticks coarsely.
inline void age(const std::filesystem::path& p) {
  const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The file system's answers about room, as the test gives them, until the value goes.
struct ScopedProbe {
  explicit ScopedProbe(kyv_client::space::Probe probe) { kyv_client::space::set_probe(std::move(probe)); }
  ~ScopedProbe() { kyv_client::space::set_probe({}); }
  ScopedProbe(const ScopedProbe&) = delete;
  ScopedProbe& operator=(const ScopedProbe&) = delete;
};

// Every sync and placing of a temporary while the value lives, and the one kind it fails with
// EIO when it comes, for paths below `under` (everywhere when empty).
struct TempSteps {
  using Step = kyv_client::temp::Step;
  std::optional<Step> fail;
  std::filesystem::path under;

  TempSteps() {
    kyv_client::temp::set_probe([this](Step s, const std::filesystem::path& p) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(s, p);
      const auto rel = p.lexically_relative(under);
      const bool below = under.empty() || (!rel.empty() && *rel.begin() != "..");
      return fail == s && below ? EIO : 0;
    });
  }
  ~TempSteps() { kyv_client::temp::set_probe({}); }
  TempSteps(const TempSteps&) = delete;
  TempSteps& operator=(const TempSteps&) = delete;

  std::vector<std::pair<Step, std::filesystem::path>> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::filesystem::path> of(Step s) const {
    std::vector<std::filesystem::path> out;
    for (const auto& [step, p] : seen())
      if (step == s) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Step, std::filesystem::path>> seen_;
};

// Lets the answer `kept` holds back go and waits for `work`: what `look` saw the moment nothing
// held the program any more, which is what a program ending then would leave. None when that
// moment never came.
template <class Look>
auto seen_when_idle(std::optional<kyv_testing::KeptAnswers>& kept, std::thread& work, Look look)
    -> std::optional<decltype(look())> {
  std::optional<decltype(look())> seen;
  kyv_client::work::when_idle([&] { seen = look(); });
  kept.reset();
  work.join();
  kyv_client::work::clear_idle();
  return seen;
}

}  // namespace kyv_client_test
