// The files and folders people really have, sent as a company file and as a one-time personal
// file: each either opens whole at its recipient, or is refused at seal with a message that
// names it, before anything is registered (so no one-time file is spent on it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>

#include "company_fixture.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_client/work.hpp"
#include "kyv_protocol/endpoints.hpp"
#include "kyv_testing/personal_world.hpp"

namespace {

namespace fs = std::filesystem;
namespace pp = kyv_protocol::personal;
using kyv_client_test::age;
using kyv_client_test::read_file;
using kyv_client_test::tree_of;
using kyv_client_test::write_file;

// Over the budget a folder's zip deflated at level 6 gets (200 times the zip, plus 16 MiB),
// each about as small as it can be: a log of one line repeated deflates about 340 times, so
// it must pass 39 MiB; zeros deflate about 1,000 times, so an image of them must pass 20 MiB.
constexpr std::size_t kLogBytes = 40u << 20;
constexpr std::size_t kImageBytes = 24u << 20;

void make_log(const fs::path& p) {
  const std::string line = "2026-12-17T09:00:00Z INFO worker: heartbeat ok\n";
  std::string text;
  text.reserve(kLogBytes);
  while (text.size() + line.size() <= kLogBytes) text += line;
  write_file(p, text);
}

struct Row {
  std::string what;
  fs::path input;
  std::optional<std::string> refused;  // nothing: opens whole
  std::function<void(const fs::path&)> while_read;  // done to the input at the seal's first read
};

// A folder in memory where the system has one: making and removing 100,001 files there takes
// a fraction of the time a disk does.
struct MemoryDir {
  fs::path path;
  MemoryDir() {
    std::string t = fs::is_directory("/dev/shm") ? "/dev/shm/kyv-test-XXXXXX"
                                                 : (fs::temp_directory_path() / "kyv-test-XXXXXX").string();
    if (::mkdtemp(t.data())) path = t;
    EXPECT_FALSE(path.empty());
  }
  ~MemoryDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The large inputs, made once for the whole binary: no row changes them.
struct Large {
  kyv_testing::TempDir dir;
  MemoryDir many;
  fs::path logs = dir.path / "logs", vm = dir.path / "vm", deps = many.path / "deps";
  Large() {
    fs::create_directories(logs);
    make_log(logs / "app.log");
    fs::create_directories(vm);
    // Mostly holes: nothing on disk, all zeros when read.
    const int fd = ::open((vm / "disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, off_t(kImageBytes)), 0);
    EXPECT_EQ(::pwrite(fd, "boot", 4, 512), 4);
    ::close(fd);
    // More entries than any recipient opens; empty, so only the count is at stake.
    fs::create_directories(deps);
    for (int i = 0; i < 100'001; ++i) {
      const int made = ::open((deps / fmt::format("f{}", i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      EXPECT_GE(made, 0);
      ::close(made);
    }
  }
};
const Large& large_inputs() {
  static const Large large;
  return large;
}

// The table, built in `dir`. Inputs that the rows change are made fresh each time.
std::vector<Row> real_inputs(const fs::path& dir) {
  std::vector<Row> rows;
  const auto file = [&](const std::string& name, std::string_view content = "some text\n") {
    const fs::path p = dir / name;
    write_file(p, content);
    return p;
  };
  const auto folder = [&](const std::string& name) {
    const fs::path p = dir / name;
    fs::create_directories(p / "sub");
    write_file(p / "a.txt", "alpha");
    write_file(p / "sub" / "b.txt", "beta");
    return p;
  };

  rows.push_back({"a plain file", file("report.txt"), std::nullopt});
  rows.push_back({"a plain folder", folder("project"), std::nullopt});
  fs::create_symlink(dir / "report.txt", dir / "report-link.txt");
  rows.push_back({"a file through a link", dir / "report-link.txt", std::nullopt});
  fs::create_directory_symlink(dir / "project", dir / "project-link");
  rows.push_back({"a folder through a link", dir / "project-link", std::nullopt});

  rows.push_back({"why?.txt", file("why?.txt"), std::string("Names with ? in them can't be sent: rename why?.txt first")});
  rows.push_back({"a|b.txt", file("a|b.txt"), std::string("Names with | in them can't be sent: rename a|b.txt first")});
  rows.push_back({"say \"hi\".txt", file("say \"hi\".txt"),
                  std::string("Names with \" in them can't be sent: rename say \\\"hi\\\".txt first")});
  rows.push_back({".bashrc", file(".bashrc"), std::string("Names beginning with a dot can't be sent: rename .bashrc first")});
  rows.push_back({"the folder .config", folder(".config"),
                  std::string("Names beginning with a dot can't be sent: rename .config first")});
  rows.push_back({"the folder backup.", folder("backup."),
                  std::string("Names ending with a dot or a space can't be sent: rename backup. first")});

  const std::string changed = "{} changed while it was being sealed, so nothing was sent: wait until nothing is "
                              "writing to it, then send it again";
  const fs::path rewritten = file("rewritten.txt", "version one\n");
  age(rewritten);
  rows.push_back({"a file rewritten while it is read", rewritten, fmt::format(fmt::runtime(changed), rewritten.string()),
                  [](const fs::path& p) { write_file(p, "version two\n"); }});
  const fs::path appended = file("appended.log", "line one\n");
  age(appended);
  rows.push_back({"a file appended while it is read", appended, fmt::format(fmt::runtime(changed), appended.string()),
                  [](const fs::path& p) { std::ofstream(p, std::ios::app) << "line two\n"; }});

  const fs::path fifo = dir / "pipe";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  rows.push_back({"a FIFO", fifo,
                  fmt::format("cannot send {}: it is a named pipe; only regular files and folders can be sent",
                              fifo.string())});
  // A regular file whose every read fails, whoever reads it (the test may run as root, who
  // reads past permission bits).
  rows.push_back({"an unreadable file", "/proc/self/mem", "cannot read /proc/self/mem: Input/output error"});

  const Large& large = large_inputs();
  rows.push_back({"a compressible log", large.logs, std::nullopt, nullptr});
  rows.push_back({"a sparse disk image", large.vm, std::nullopt, nullptr});
  rows.push_back({"100,001 entries", large.deps,
                  fmt::format("configuration error: cannot send {}: folder has 100001 entries (limit 100000)",
                              large.deps.string()),
                  nullptr});
  return rows;
}

// What the opened output must be: the input's bytes, or its tree.
void expect_whole(const Row& row, const fs::path& opened) {
  if (fs::is_directory(row.input)) EXPECT_EQ(tree_of(opened), tree_of(row.input)) << row.what;
  else EXPECT_EQ(read_file(opened), read_file(row.input)) << row.what;
}

// Runs the row's change at the first read of its seal, once.
struct WhileRead {
  explicit WhileRead(const Row& row) {
    if (!row.while_read) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    kyv_client::work::set_step_hook([done, f = row.while_read, p = row.input] {
      if (!done->exchange(true)) f(p);
    });
  }
  ~WhileRead() { kyv_client::work::set_step_hook(nullptr); }
};

class RealInputs : public kyv_client_test::CompanyRoad {
 protected:
  // The sent file, for a row, in its own folder (so that nothing is left beside it).
  fs::path output_for(const Row& row) {
    const fs::path out = home.path / "sealed" / fmt::format("{}", ++n_);
    fs::create_directories(out);
    return out / (row.input.filename().string() + ".kyv");
  }
  int n_ = 0;
};

TEST_F(RealInputs, CompanySends) {
  const auto a = sender();
  sign_in(a);
  kyv_testing::TempDir tree;
  for (const Row& row : real_inputs(tree.path)) {
    SCOPED_TRACE(row.what);
    const auto registered = artifacts_->registered().size();
    const fs::path output = output_for(row);
    auto sealed = [&] {
      const WhileRead during(row);
      return a.pack(request(row.input, output));
    }();
    if (row.refused) {
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error().message(), *row.refused);
      EXPECT_EQ(artifacts_->registered().size(), registered);
      EXPECT_TRUE(fs::is_empty(output.parent_path()));
      continue;
    }
    ASSERT_TRUE(sealed) << sealed.error().message();
    kyv_testing::TempDir out;
    auto opened = open_into(output, out.path);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(opened->path);
    EXPECT_FALSE(opened->sent_as);
    expect_whole(row, *opened->path);
  }
}

// Alice sends one-time files to Bob; a refusal at seal registers nothing, and no release is
// ever asked for it.
class RealInputsPersonal : public ::testing::Test {
 protected:
  struct World : kyv_testing::PersonalWorld {
    std::optional<kyv_client::personal::SignedUp> alice, bob;
    World() {
      for (auto [who, slot] : {std::pair{"alice", &alice}, std::pair{"bob", &bob}}) {
        auto up = sign_up(kyv_client::Paths::for_config(dir.path / who / "config.toml"),
                          std::make_shared<kyv_testing::MemoryStore>(), std::string(who) + "@example.org");
        EXPECT_TRUE(up) << up.error().message();
        if (up) slot->emplace(std::move(*up));
      }
    }
  };
  static inline World* world = nullptr;
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  static std::size_t releases() {
    std::size_t n = 0;
    for (const auto& r : world->svc.service_requests()) n += r.path == kyv_protocol::endpoints::kPersonalRelease.pattern;
    return n;
  }
};

TEST_F(RealInputsPersonal, OneTimeSends) {
  ASSERT_TRUE(world->alice && world->bob);
  const auto& alice = world->alice->client;
  const auto& bob = world->bob->client;
  kyv_testing::TempDir tree, sealed_dir;
  int n = 0;
  const std::atomic<bool> never{false};
  for (const Row& row : real_inputs(tree.path)) {
    SCOPED_TRACE(row.what);
    const auto registered = world->files->registered().size();
    const auto released = releases();
    const fs::path out_dir = sealed_dir.path / fmt::format("{}", ++n);
    fs::create_directories(out_dir);
    kyv_client::personal::SendRequest req;
    req.input = row.input;
    req.recipients = {"bob@example.org"};
    req.rules = pp::FileRules{.one_time = true};
    req.output = out_dir / "sent.kyv";
    auto sent = [&] {
      const WhileRead during(row);
      return alice.send(req);
    }();
    if (row.refused) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), *row.refused);
      EXPECT_EQ(world->files->registered().size(), registered);
      EXPECT_EQ(releases(), released);
      EXPECT_TRUE(fs::is_empty(out_dir));
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().message();
    kyv_testing::TempDir out;
    auto opened = bob.open_personal(sent->path, kyv_client::Output::to_dir(out.path, false), [](kyv_client::Step) {},
                                    never);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(opened->path);
    EXPECT_EQ(releases(), released + 1);
    expect_whole(row, *opened->path);
  }
}

}  // namespace
