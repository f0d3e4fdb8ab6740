#include "kyv_client/convert.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_base/utf8.hpp"
#include "kyv_client/temp.hpp"
#include "kyv_client/work.hpp"
#include "kyv_format/io.hpp"
#include "secret_file.hpp"

extern char** environ;

namespace kyv_client::convert {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotConverted = "LibreOffice could not convert this file to PDF";
constexpr std::string_view kPdfTooLarge = "the converted PDF is larger than 100 MB, the limit for view-only files";
// Where Debian's LibreOffice packages put the program.
constexpr std::array<std::string_view, 2> kInstallLocations = {"/usr/bin/soffice",
                                                               "/usr/lib/libreoffice/program/soffice"};

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ClientError errno_error(int err) { return ClientError(IoError::from_errno(err)); }

// The workspace goes with everything in it however the conversion ends.
[[nodiscard]] std::expected<std::unique_ptr<temp::Folder>, ClientError> workspace() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ClientError(IoError::from_error_code(ec)));
  tmp = fs::absolute(tmp, ec);
  if (ec) return std::unexpected(ClientError(IoError::from_error_code(ec)));
  return temp::Folder::create(tmp, temp::kConvert);
}

// Copies into a new owner-only file; the target must not exist.
[[nodiscard]] std::expected<void, ClientError> copy_private(const fs::path& from, const fs::path& to) {
  KYV_TRY_LET(in, kyv_format::io::FileReader::open(from));
  KYV_TRY_LET(out, kyv_format::io::FileWriter::create_new(to, 0600));
  std::vector<std::uint8_t> buf(64 * 1024);
  while (true) {
    if (work::stopping()) return std::unexpected(ClientError::cancelled());
    KYV_TRY_LET(n, in->read(buf));
    if (n == 0) break;
    KYV_TRY(out->write_all({buf.data(), n}));
  }
  KYV_TRY(out->close());
  return {};
}

// The document's extension in ASCII lower case; empty when it has none or it is not UTF-8.
std::string lower_extension(const fs::path& document) {
  std::string ext = document.extension().string();
  if (ext.empty()) return {};
  ext.erase(0, 1);
  if (!kyv_base::utf8::valid(ext)) return {};
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// Starts the program with the argument list, standard streams on /dev/null, the environment
// inherited, as the leader of a new process group; the error number on failure.
std::expected<Child, int> spawn(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  std::string prog = program.string();
  argv.push_back(prog.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions)) return std::unexpected(e);
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(e);
  }
  int err = 0;
  err = err ? err : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  err = err ? err : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  err = err ? err : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  err = err ? err : posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  err = err ? err : posix_spawnattr_setpgroup(&attr, 0);
  err = err ? err : posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  {
    // Listed as it starts: a process that ends around the conversion kills its group.
    work::Listing listing;
    if (!err) err = posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
    if (!err) listing.group(pid);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err) return std::unexpected(err);
  return Child{pid};
}

// Kills what is left of the child's group while the unreaped child still holds the group id,
// so the id cannot have passed to an unrelated group, and waits until nothing of it writes into
// the workspace; then reaps the child. The group is forgotten first: once reaped, its id may
// be another group's, which the end of the process must not kill.
int kill_and_reap(Child child) {
  ::kill(-child.pid, SIGKILL);
  work::forget_group(child.pid);
  (void)work::await_group_end(child.pid);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::optional<fs::path> find_office() {
  if (const char* configured = std::getenv("KYV_SOFFICE")) {
    if (is_regular(configured)) return fs::path(configured);
    return std::nullopt;
  }
  if (const char* search = std::getenv("PATH")) {
    std::string_view rest(search);
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // An empty or relative entry would search the working folder: never.
      if (!dir.empty() && dir.front() == '/') {
        fs::path candidate = fs::path(dir) / "soffice";
        if (is_regular(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (std::string_view p : kInstallLocations)
    if (is_regular(fs::path(p))) return fs::path(p);
  return std::nullopt;
}

std::optional<Converter> find_converter(std::string_view /*extension*/) {
  auto program = find_office();
  if (!program) return std::nullopt;
  return Converter{std::move(*program)};
}

std::expected<kyv_base::SecretVec, ClientError> convert(const Converter& converter, const fs::path& document,
                                                        std::chrono::milliseconds limit) {
  return to_pdf(converter.program, document, limit);
}

std::string profile_url(const fs::path& profile) {
  const std::string text = profile.string();
  std::string out = text.starts_with('/') ? "file://" : "file:///";
  for (unsigned char c : text) {
    if (is_unreserved(c) || c == '/')
      out.push_back(char(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::expected<kyv_base::SecretVec, ClientError> to_pdf(const fs::path& program, const fs::path& document,
                                                       std::chrono::milliseconds limit) {
  const std::string ext = lower_extension(document);
  KYV_TRY_LET(ws, workspace());
  const fs::path input = ws->path() / fmt::format("input.{}", ext);
  KYV_TRY(copy_private(document, input));
  const fs::path out = ws->path() / "out";
  if (::mkdir(out.c_str(), 0700) != 0) return std::unexpected(errno_error(errno));
  const fs::path profile = ws->path() / "profile";

  const std::vector<std::string> args = {
      "--headless",
      "--norestore",
      "--nolockcheck",
      fmt::format("-env:UserInstallation={}", profile_url(profile)),
      "--convert-to",
      "pdf",
      "--outdir",
      out.string(),
      input.string(),
  };
  auto child = spawn(program, args);
  if (!child) {
    return std::unexpected(ClientError::invalid(
        fmt::format("LibreOffice could not be started: {}", IoError::from_errno(child.error()).message())));
  }
  KYV_TRY_LET(status, wait(*child, kConverterName, limit));
  const fs::path pdf = out / "input.pdf";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !is_regular(pdf))
    return std::unexpected(ClientError::invalid(std::string(kNotConverted)));
  return read_pdf(pdf);
}

std::expected<int, ClientError> wait(Child child, std::string_view name, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    // Look without reaping: the zombie keeps the group id ours until the group is killed.
    siginfo_t info{};
    if (::waitid(P_PID, id_t(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      kill_and_reap(child);
      return std::unexpected(errno_error(err));
    }
    if (info.si_pid == child.pid) return kill_and_reap(child);
    // Nothing is spent yet: when the program ends, the conversion goes with it.
    if (work::stopping()) {
      kill_and_reap(child);
      return std::unexpected(ClientError::cancelled());
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      kill_and_reap(child);
      return std::unexpected(ClientError::invalid(fmt::format("{} took too long to convert the file", name)));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::expected<kyv_base::SecretVec, ClientError> read_pdf(const fs::path& path) {
  KYV_TRY_LET(in, kyv_format::io::FileReader::open(path));
  struct stat st {};
  if (::fstat(in->fd(), &st) != 0) return std::unexpected(errno_error(errno));
  if (std::uint64_t(st.st_size) > kMaxPdfBytes) return std::unexpected(ClientError::invalid(std::string(kPdfTooLarge)));
  return detail::read_secret(*in, std::uint64_t(st.st_size));
}

}  // namespace kyv_client::convert
