// What putting a large file in place so that it survives the power going costs, on a real
// drive (tmpfs, where a sync costs nothing, would hide it): a 1 GiB file sealed and registered
// through Client, and that sealed file opened through both releases, against the in-process
// doubles. Each run starts with nothing of the run before it dirty: its output is removed and
// the file system flushed outside the timing, so a run pays for its own writes alone.
// Files live under $KYV_BENCH_DIR (default: the current folder, which must not be tmpfs).
//
//   cd build && taskset -c 2-5 kyv-client/kyv_client_bench --benchmark_filter=LargeFile --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "kyv_base/random.hpp"
#include "kyv_client/account.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/pack.hpp"
#include "kyv_testing/artifact_double.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/provider_tokens.hpp"
#include "kyv_testing/service_double.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kLarge = std::size_t(1) << 30;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "large file bench: %s\n", what.c_str());
  std::abort();
}

fs::path bench_dir() {
  const char* d = std::getenv("KYV_BENCH_DIR");
  const fs::path base = d ? fs::path(d) : fs::current_path();
  struct statfs st{};
  if (::statfs(base.c_str(), &st) != 0) die("statfs " + base.string());
  if (st.f_type == TMPFS_MAGIC) die(base.string() + " is tmpfs: run it on a real drive");
  std::string t = (base / "kyv-large-bench-XXXXXX").string();
  if (!::mkdtemp(t.data())) die("mkdtemp");
  return t;
}

struct Large {
  kyv_testing::OidcProvider idp_a, idp_b;
  kyv_testing::ServiceDouble svc;
  std::unique_ptr<kyv_testing::ArtifactRegistry> artifacts;
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();
  kyv_crypto::keys::SigningKey key = kyv_testing::make_signing_key(5, 0x62);
  fs::path dir = bench_dir();
  std::optional<kyv_client::Client> a, b;
  std::optional<kyv_client::KeyRef> key_ref;
  fs::path plain = dir / "large.bin";
  fs::path sealed = dir / "large.kyv";

  Large() {
    ::setenv("KYV_DEV", "1", 1);
    svc.start();
    svc.set_token_reader(kyv_testing::read_provider_token);
    artifacts = std::make_unique<kyv_testing::ArtifactRegistry>(svc);
    const auto vk = key.verifying_key();
    const auto& agent = kyv_testing::service_double_keys().agent_kem;
    svc.add_org({.org_id = "org-a", .display_name = "A", .domain = "a.test", .idp_issuer = idp_a.issuer(),
                 .keys = {{.kind = vk.kind_code(), .public_key = vk.to_vec()}}});
    svc.add_org({.org_id = "org-b", .display_name = "B", .domain = "b.test", .idp_issuer = idp_b.issuer(),
                 .runs_key_agent = true, .keys = {{.kind = agent.kind_code(), .public_key = agent.public_key().to_vec()}}});
    svc.set_agent_org("org-b");
    a.emplace(client("org-a", idp_a));
    b.emplace(client("org-b", idp_b));
    auto stored = kyv_client::keystore::store_key(*store, "org-a", key);
    if (!stored) die(stored.error().message());
    key_ref = stored->key_ref();
    if (auto who = kyv_client::account::login(a->config(), a->http(), a->paths().session_file,
                                              kyv_client::LoginMethod::dev("alice"));
        !who)
      die(who.error().message());
    // Bytes that do not compress, from a 1 MiB random pattern written in pieces.
    const auto pattern = kyv_base::random_vec(1 << 20);
    {
      std::ofstream out(plain, std::ios::binary);
      for (std::size_t i = 0; i < kLarge / pattern.size(); ++i)
        out.write(reinterpret_cast<const char*>(pattern.data()), std::streamsize(pattern.size()));
      if (!out.flush()) die("writing " + plain.string());
    }
    seal(sealed);
    settle();
  }
  ~Large() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  kyv_client::Client client(const std::string& org, const kyv_testing::OidcProvider& idp) {
    auto c = kyv_testing::company_config(svc.service_url());
    c.org_id = org;
    c.idp_issuer = idp.issuer();
    c.idp_client_id = idp.options().client_id;
    c.dev = true;
    fs::create_directories(dir / org);
    auto made = kyv_client::Client::with_config(kyv_client::Paths::for_config(dir / org / "config.toml"), c);
    if (!made) die(made.error().message());
    return std::move(*made).with_secret_store(store);
  }

  void seal(const fs::path& output) const {
    auto done = a->pack({.input = plain, .output = output, .recipient = "org-b", .policy = "default",
                         .signing_key = *key_ref, .overwrite = false, .register_ = true});
    if (!done) die(done.error().message());
  }

  void open(const fs::path& out) const {
    auto r = b->open(sealed, kyv_client::Output::to_dir(out, false), kyv_client::LoginMethod::dev("bob"),
                     [](kyv_client::Step) {});
    if (!r) die(r.error().message());
  }

  // Removes `p` and writes back everything dirty on the drive, so that the next run is charged
  // neither for it nor for the removal.
  void settle(const fs::path& p = {}) const {
    std::error_code ec;
    if (!p.empty()) fs::remove_all(p, ec);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) die("syncfs " + dir.string());
    ::close(fd);
  }
};

Large& large() {
  static Large l;
  return l;
}

void BM_LargeFileSeal1GiB(benchmark::State& state) {
  Large& l = large();
  const fs::path out = l.dir / "sealed-again.kyv";
  for (auto _ : state) {
    state.PauseTiming();
    l.settle(out);
    state.ResumeTiming();
    l.seal(out);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kLarge));
}
BENCHMARK(BM_LargeFileSeal1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LargeFileOpen1GiB(benchmark::State& state) {
  Large& l = large();
  const fs::path out = l.dir / "opened";
  for (auto _ : state) {
    state.PauseTiming();
    l.settle(out);
    state.ResumeTiming();
    l.open(out);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kLarge));
}
BENCHMARK(BM_LargeFileOpen1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
