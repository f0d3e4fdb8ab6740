// Reading a file to seal: only regular files, opened without blocking, every failure naming
// the file, and a file that moves while it is read caught afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "client_fixtures.hpp"
#include "kyv_client/input.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

using kyv_client::input::InputFile;
using kyv_client::input::Links;
using kyv_client_test::age;
using kyv_client_test::write_file;
namespace fs = std::filesystem;

std::string read_all(InputFile& f) {
  auto r = f.reader();
  EXPECT_TRUE(r);
  std::string out;
  std::array<std::uint8_t, 3> buf{};  // small reads: the count must add up over many
  for (;;) {
    auto n = (*r)->read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

TEST(InputFile, ReadsARegularFileAndFindsItUnchanged) {
  kyv_testing::TempDir t;
  write_file(t.path / "a.txt", "hello world");
  auto f = InputFile::open(t.path / "a.txt");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->size(), 11u);
  EXPECT_EQ(read_all(*f), "hello world");
  EXPECT_EQ(f->bytes_read(), 11u);
  EXPECT_TRUE(f->finish(true));
  // Blocking reads from here on: the flag used for the open is gone.
  EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(InputFile, WhatIsNotARegularFileIsRefusedAtOnceByName) {
  kyv_testing::TempDir t;
  ASSERT_EQ(::mkfifo((t.path / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (t.path / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  fs::create_directory(t.path / "dir");
  write_file(t.path / "target", "x");
  fs::create_symlink(t.path / "target", t.path / "link");

  const auto refusal = [](const fs::path& p, std::string_view what) {
    return fmt::format("cannot send {}: it is {}; only regular files and folders can be sent", p.string(), what);
  };
  const struct {
    fs::path path;
    Links links;
    std::string message;
  } cases[] = {
      // A pipe with no writer would block an open for reading for good.
      {t.path / "pipe", Links::Follow, refusal(t.path / "pipe", "a named pipe")},
      {t.path / "sock", Links::Follow, refusal(t.path / "sock", "a socket")},
      {"/dev/zero", Links::Follow, refusal("/dev/zero", "a device")},
      {t.path / "dir", Links::Follow, refusal(t.path / "dir", "a folder")},
      {t.path / "link", Links::Refuse, refusal(t.path / "link", "a symbolic link")},
      {t.path / "missing", Links::Follow,
       fmt::format("cannot read {}: {}", (t.path / "missing").string(), std::strerror(ENOENT))},
  };
  for (const auto& c : cases) {
    auto f = InputFile::open(c.path, c.links);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().message(), c.message);
  }
  ::close(sock);
  // The person's own choice of a link is read as what it points to.
  auto followed = InputFile::open(t.path / "link", Links::Follow);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(read_all(*followed), "x");
}

TEST(InputFile, AFileThatMovesWhileItIsReadIsNamedAsChanged) {
  kyv_testing::TempDir t;
  const fs::path p = t.path / "log.txt";
  const std::string changed =
      fmt::format("{} changed while it was being sealed, so nothing was sent: wait until nothing is writing to it, "
                  "then send it again",
                  p.string());
  const struct {
    const char* what;
    void (*change)(const fs::path&);
  } cases[] = {
      {"appended", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }},
      // The same size, other bytes: only the times show it.
      {"rewritten", [](const fs::path& f) { write_file(f, "HELLO WORLD"); }},
      {"truncated", [](const fs::path& f) { fs::resize_file(f, 3); }},
  };
  for (const auto& c : cases) {
    write_file(p, "hello world");
    age(p);
    auto f = InputFile::open(p);
    ASSERT_TRUE(f);
    auto r = f->reader();
    ASSERT_TRUE(r);
    std::array<std::uint8_t, 4> buf{};
    ASSERT_TRUE((*r)->read(buf));
    c.change(p);
    auto done = f->finish(false);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().message(), changed) << c.what;
  }
  // Read whole, but fewer bytes than the file had at the open: not the file either.
  write_file(p, "hello world");
  auto f = InputFile::open(p);
  ASSERT_TRUE(f);
  f->counted(5);
  auto short_read = f->finish(true);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message(), changed);
  EXPECT_TRUE(f->finish(false));
}

// Root reads whatever the permission bits say: the refusal is seen from a child that gave up
// its privileges.
TEST(InputFile, AnUnreadableFileIsNamed) {
  kyv_testing::TempDir t;
  ASSERT_EQ(::chmod(t.path.c_str(), 0755), 0);
  const fs::path p = t.path / "secret.txt";
  write_file(p, "x");
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto f = InputFile::open(p);
    const std::string text = f ? std::string("opened") : f.error().message();
    const auto written = ::write(fds[1], text.data(), text.size());
    ::_exit(written == ssize_t(text.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  std::string got;
  std::array<char, 512> buf{};
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) got.append(buf.data(), std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, fmt::format("cannot read {}: {}", p.string(), std::strerror(EACCES)));
}

}  // namespace
