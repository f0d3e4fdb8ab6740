// A local development service for trying the desktop program: the service with its registry,
// personal accounts and one organisation's administration, that organisation's key agent, an
// OpenID provider and an update source, all test doubles on 127.0.0.1. It keeps what was set up
// (accounts, organisations, keys, sent files, requests, revocations, the audit trail) in
// STATE_DIR and takes its earlier ports again when they are free, so a restart carries on where
// it stopped; --fresh starts empty. For trying the program only: it signs in whoever the
// development sign-in names and is not a service to deploy.
//
// Usage: kyv_dev_service [--fresh] [--history ADDRESS:N] STATE_DIR
// --history (or KYV_DEV_HISTORY=ADDRESS:N) gives the account of that address, once it has signed
// up, generated files until it has sent N and received N: a long history to try History with.
// Prints its addresses, one "name value" line each, then "ready"; the same lines stay in
// STATE_DIR/endpoints while it runs. STATE_DIR/org.toml is the development organisation's
// configuration. The key agent holds, besides its first key, every key-encapsulation secret key
// file (*.kem.key) in STATE_DIR/agent-keys, read at each request, so that a key made on the
// Admin page can be handed to it. Runs until SIGINT or SIGTERM, or until the last process that
// opened the pipe STATE_DIR/clients for writing has closed it (scripts/run holds it for each
// window).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_base/codec.hpp"
#include "kyv_client/state_file.hpp"
#include "kyv_core/keyfile.hpp"
#include "kyv_testing/admin_double.hpp"
#include "kyv_testing/artifact_double.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/personal_files_double.hpp"
#include "kyv_testing/personal_service.hpp"
#include "kyv_testing/provider_tokens.hpp"
#include "kyv_testing/receipt_double.hpp"
#include "kyv_testing/service_double.hpp"
#include "kyv_testing/update_double.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// 2 keeps the personal accounts' sent files in kSentFile beside the state, one a line; states of
// version 1, which held them, are still read.
constexpr int kStateVersion = 2;
constexpr std::size_t kStateLimit = 64u << 20;
constexpr std::size_t kSentLimit = 1u << 30;
constexpr const char* kSentFile = "sent.jsonl";
constexpr const char* kOrgId = "dev";

[[noreturn]] void fail(const std::string& what, int code = 1) {
  std::fprintf(stderr, "kyv_dev_service: %s\n", what.c_str());
  std::exit(code);
}

std::string base(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// In one piece, its size known: the sent files of a long history are tens of megabytes.
std::string read_sent(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  std::string text(ec || size > kSentLimit ? 0 : size, '\0');
  if (ec || size > kSentLimit || !in.read(text.data(), std::streamsize(text.size())))
    fail(fmt::format("cannot read {}; start with --fresh to begin again", file.string()));
  return text;
}

struct Saved {
  int version = 0;
  Json state;
  std::string sent_lines;  // empty where the state itself holds the sent files
};

// The saved state, and the sent files beside it.
std::optional<Saved> load_state(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto text = kyv_client::state_file::read_small_file(file, kStateLimit);
  if (!text) fail(fmt::format("cannot read {}: {}; start with --fresh to begin again", file.string(), text.error().message()));
  Json j = Json::parse(*text, nullptr, false);
  const int version = j.is_object() ? j.value("v", 0) : 0;
  if (version != 1 && version != kStateVersion)
    fail(fmt::format("{} is not a saved state of this service; start with --fresh to begin again", file.string()));
  return Saved{version, std::move(j), version == 1 ? std::string() : read_sent(file.parent_path() / kSentFile)};
}

// The saved state with every address of a port that could not be had again moved to the new
// one (organisations and accounts name the provider and the key agent by address).
Json moved(const Json& saved, const std::map<std::uint16_t, std::uint16_t>& ports) {
  const std::string text = saved.dump();
  const std::string prefix = "http://127.0.0.1:";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(prefix, from)) != std::string::npos;) {
    std::size_t end = at + prefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string digits = text.substr(at + prefix.size(), end - at - prefix.size());
    out.append(text, from, at - from);
    const auto it = digits.empty() || digits.size() > 5 ? ports.end() : ports.find(std::uint16_t(std::stoul(digits)));
    out += it == ports.end() ? text.substr(at, end - at) : base(it->second);
    from = end;
  }
  out.append(text, from, std::string::npos);
  return Json::parse(out);
}

std::uint16_t saved_port(const std::optional<Saved>& saved, const char* name) {
  if (!saved || !saved->state.contains("ports") || !saved->state["ports"].contains(name)) return 0;
  return saved->state["ports"][name].get<std::uint16_t>();
}

struct LongHistory {
  std::string email;
  std::size_t files = 0;
};

// ADDRESS:N, N at most 200,000.
std::optional<LongHistory> long_history(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 6 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::size_t n = std::stoul(digits);
  if (n > 200'000) return std::nullopt;
  return LongHistory{text.substr(0, colon), n};
}

// Holds the state folder for this process alone.
int lock_folder(const fs::path& dir) {
  const fs::path lock = dir / "lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail(fmt::format("cannot open {}", lock.string()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    fail(fmt::format("another development service runs on {}", dir.string()), 3);
  return fd;
}

// The key files handed to the key agent; a file that is not a readable secret key is passed
// over with a word on standard error.
std::vector<kyv_crypto::keys::KemSecretKey> agent_key_files(const fs::path& folder) {
  namespace kf = kyv_core::keyfile;
  std::vector<kyv_crypto::keys::KemSecretKey> keys;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (!e.path().string().ends_with(".kem.key")) continue;
    const auto passed_over = [&](const std::string& why) {
      std::fprintf(stderr, "kyv_dev_service: %s: %s\n", e.path().c_str(), why.c_str());
    };
    auto read = kf::read(e.path(), {kf::KeyType::MaxKemSecret, kf::KeyType::XWingSecret, kf::KeyType::X25519Secret});
    if (!read) {
      passed_over(read.error().message());
      continue;
    }
    auto key = kyv_crypto::keys::KemSecretKey::from_kind_bytes(kf::kind_code(read->type), read->key);
    if (!key) {
      passed_over(key.error().message());
      continue;
    }
    if (auto same = kf::check_id(read->key_id, key->public_key().key_id()); !same) {
      passed_over(same.error().message());
      continue;
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

// The read end of STATE_DIR/clients, made anew: it reports a hang-up once every writer that
// came has gone.
int open_clients_pipe(const fs::path& fifo) {
  std::error_code ec;
  fs::remove(fifo, ec);
  if (::mkfifo(fifo.c_str(), 0600) != 0) fail(fmt::format("cannot make {}", fifo.string()));
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(fmt::format("cannot open {}", fifo.string()));
  return fd;
}

// Waits for a stop signal, or for the clients' pipe to be let go of for good (half a second
// without a writer, so that a window starting as another closes keeps the service).
void wait_for_the_end(const sigset_t& signals, int clients) {
  const int sig = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (sig < 0) fail("cannot wait for signals");
  for (;;) {
    pollfd fds[2] = {{sig, POLLIN, 0}, {clients, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) break;
    char buf[256];
    while (::read(clients, buf, sizeof buf) > 0) {
    }
    if (fds[1].revents & POLLHUP) {
      pollfd stop[1] = {{sig, POLLIN, 0}};
      if (::poll(stop, 1, 500) > 0) break;
      pollfd still[1] = {{clients, POLLIN, 0}};
      if (::poll(still, 1, 0) > 0 && (still[0].revents & POLLHUP)) break;
    }
  }
  ::close(sig);
}

}  // namespace

int main(int argc, char** argv) {
  bool fresh = false;
  std::optional<fs::path> dir;
  const char* history_env = std::getenv("KYV_DEV_HISTORY");
  std::optional<std::string> history_arg = history_env && *history_env ? std::optional<std::string>(history_env) : std::nullopt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fresh") fresh = true;
    else if (a == "--history" && i + 1 < argc) history_arg = argv[++i];
    else if (!a.starts_with("-") && !dir) dir = fs::path(a);
    else dir.reset(), i = argc;
  }
  const std::optional<LongHistory> history = history_arg ? long_history(*history_arg) : std::nullopt;
  if (!dir || (history_arg && !history)) {
    std::fprintf(stderr, "usage: %s [--fresh] [--history ADDRESS:N] STATE_DIR\n", argv[0]);
    return 2;
  }
  ::setenv("KYV_DEV", "1", 1);  // the configuration written below is a development one
  // The signals wait for the main thread alone: every server thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::error_code ec;
  fs::create_directories(*dir, ec);
  fs::permissions(*dir, fs::perms::owner_all, ec);
  const int lock_fd = lock_folder(*dir);
  const fs::path state_file = *dir / "state.json";
  const fs::path sent_file = *dir / kSentFile;
  const fs::path endpoints_file = *dir / "endpoints";
  if (fresh) fs::remove(state_file, ec), fs::remove(sent_file, ec);
  const std::optional<Saved> saved = load_state(state_file);

  kyv_testing::OidcProvider::Options idp_options;
  idp_options.email_from_hint = true;  // alice, bob and carol each their own address
  idp_options.token_lifetime = 3600;   // an administrator's session lasts an hour
  idp_options.port = saved_port(saved, "sign_in");
  kyv_testing::OidcProvider idp(std::move(idp_options));
  kyv_testing::UpdateDouble updates(kyv_testing::TestServer::Mode::Plain, saved_port(saved, "updates"));
  kyv_testing::ServiceDouble service;
  service.start(saved_port(saved, "service"), saved_port(saved, "key_agent"));
  service.set_token_reader(kyv_testing::read_provider_token);
  const std::map<std::string, std::uint16_t> ports{{"service", service.service_server().port()},
                                                   {"key_agent", service.agent_server().port()},
                                                   {"sign_in", idp.server().port()},
                                                   {"updates", updates.server().port()}};
  // A service that runs for days keeps no log of what it answered.
  for (auto* s : {&service.service_server(), &service.agent_server(), &idp.server(), &updates.server()})
    s->keep_requests(false);

  // Personal accounts (signed up through the provider above), their sent files and receipts.
  kyv_testing::PersonalService personal(service, idp);
  kyv_testing::PersonalFiles personal_files(service, personal);
  kyv_testing::ReceiptDouble receipts(service);
  receipts.on_receipt([&personal](const kyv_testing::ReceiptDouble::Receipt& r) { personal.record_open(r.account, r.artifact_id); });
  kyv_testing::ArtifactRegistry artifacts(service);
  // The development organisation: its key agent is this service's, its members sign in at the
  // provider above; the policy "default" lets alice open what is sent to it, not bob.
  const auto& keys = kyv_testing::service_double_keys();
  kyv_testing::AdminDouble admin(service,
                                 {.org_id = kOrgId,
                                  .display_name = "Development organisation",
                                  .domain = "dev.example",
                                  .idp_issuer = idp.issuer(),
                                  .runs_key_agent = true,
                                  .keys = {{.kind = keys.agent_kem.kind_code(), .public_key = keys.agent_kem.public_key().to_vec()}},
                                  .kind = "company"},
                                 {"example-admin", "acme-admin"});
  service.set_agent_org(kOrgId);
  const fs::path agent_keys = *dir / "agent-keys";
  fs::create_directories(agent_keys, ec);
  fs::permissions(agent_keys, fs::perms::owner_all, ec);
  service.set_agent_key_source([agent_keys] { return agent_key_files(agent_keys); });

  std::vector<std::string> moved_ports;
  if (saved) {
    std::map<std::uint16_t, std::uint16_t> from_to;
    for (const auto& [name, port] : ports) {
      const std::uint16_t was = saved_port(saved, name.c_str());
      from_to[was] = port;
      if (was != 0 && was != port) moved_ports.push_back(fmt::format("{} {} -> {}", name, was, port));
    }
    std::optional<Json> shifted;
    if (!moved_ports.empty()) shifted = moved(saved->state, from_to);
    const Json& state = shifted ? *shifted : saved->state;
    for (auto restored : {service.restore(state.at("service")), personal.restore(state.at("personal"), saved->sent_lines),
                          personal_files.restore(state.at("personal_files")), artifacts.restore(state.at("artifacts")),
                          admin.restore(state.at("admin"))})
      if (!restored)
        fail(fmt::format("{}: {}; start with --fresh to begin again", state_file.string(), restored.error()));
  } else {
    admin.put_policy("default", {.allow_users = {"alice"}, .allow_groups = {}, .require_acr = {}});
  }
  if (history)
    if (auto filled = personal.fill_history(history->email, history->files, history->files); !filled)
      fail(fmt::format("--history: {}", filled.error()));

  // Saved after every call that may change something, and when it stops.
  // The sent files first: a state never names files that were not saved.
  std::mutex save_mu;
  std::string last_saved;
  std::optional<std::string> last_sent;
  const auto save = [&] {
    std::lock_guard lock(save_mu);
    if (std::string sent = personal.sent_lines(); sent != last_sent) {
      if (auto done = kyv_client::state_file::replace_file(sent_file, sent); !done)
        return (void)std::fprintf(stderr, "kyv_dev_service: saving %s: %s\n", sent_file.c_str(), done.error().message().c_str());
      last_sent = std::move(sent);
    }
    Json state{{"v", kStateVersion},
               {"ports", ports},
               {"service", service.snapshot(personal.sent_ids())},
               {"personal", personal.snapshot()},
               {"personal_files", personal_files.snapshot()},
               {"artifacts", artifacts.snapshot()},
               {"admin", admin.snapshot()}};
    std::string text = state.dump(1);
    if (text == last_saved) return;
    if (auto done = kyv_client::state_file::replace_file(state_file, text); !done)
      std::fprintf(stderr, "kyv_dev_service: saving %s: %s\n", state_file.c_str(), done.error().message().c_str());
    else last_saved = std::move(text);
  };
  // A state restored as it was saved is there already.
  if (!saved || saved->version != kStateVersion || !moved_ports.empty() || history) save();
  for (auto* s : {&service.service_server(), &service.agent_server()})
    s->after_each([&save](const kyv_testing::ServerRequest& r) {
      if (r.method != "GET") save();
    });

  auto config = kyv_testing::company_config(service.service_url());
  config.org_id = kOrgId;
  config.idp_issuer = idp.issuer();
  config.dev = true;
  const fs::path org_config = *dir / "org.toml";
  if (auto written = config.save(org_config); !written) fail(written.error().message());

  const std::string lines = fmt::format(
      "service {}\nkey-agent {}\nsign-in {}\nupdates {}\nregistry {}\norg-config {}\nagent-keys {}\nstate {}\npid {}\n",
      service.service_url(), service.agent_url(), idp.issuer(), updates.base_url(),
      kyv_base::hex_encode(service.registry_fingerprint()), org_config.string(), agent_keys.string(), dir->string(),
      ::getpid());
  const int clients = open_clients_pipe(*dir / "clients");
  if (auto written = kyv_client::state_file::replace_file(endpoints_file, lines); !written)
    fail(written.error().message());
  for (const auto& m : moved_ports)
    std::fprintf(stderr, "kyv_dev_service: port taken, %s: profiles set up before cannot reach it (--fresh starts again)\n",
                 m.c_str());
  std::printf("%sready\n", lines.c_str());
  std::fflush(stdout);

  wait_for_the_end(stop_signals, clients);
  fs::remove(endpoints_file, ec);
  service.stop();
  save();
  ::close(lock_fd);
  return 0;
}
