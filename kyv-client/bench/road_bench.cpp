// The company road through Client against the in-process doubles, beside the engine alone on
// the same bytes:
//   BM_EngineSealVerify / BM_ClientSealVerifyRegister: a 256 MiB file sealed and read back;
//     the client also checks the registry, registers at the service and places the file.
//     "peak_MiB" is the process's peak resident memory after the client's runs.
//   BM_EngineVerifyDecrypt / BM_ClientOpen: the same artifact verified and decrypted into a
//     file; the client also asks both releases (development sign-in included).
//   BM_FolderSeal10k / BM_FolderOpen10k: a folder of 10,000 text files of 4 KiB zipped and
//     sealed, then opened and extracted.
// Files live under $KYV_BENCH_DIR (default /dev/shm); the folder's zip under $TMPDIR.
//
//   TMPDIR=/dev/shm taskset -c 6,7 build/kyv-client/kyv_client_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "kyv_base/codec.hpp"
#include "kyv_base/random.hpp"
#include "kyv_client/account.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/pack.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_format/io.hpp"
#include "kyv_testing/artifact_double.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/peak_memory.hpp"
#include "kyv_testing/provider_tokens.hpp"
#include "kyv_testing/service_double.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kBig = std::size_t(256) << 20;

void die(const std::string& what) {
  std::fprintf(stderr, "road bench: %s\n", what.c_str());
  std::abort();
}

fs::path bench_dir() {
  const char* d = std::getenv("KYV_BENCH_DIR");
  fs::path base = d ? d : "/dev/shm";
  std::string t = (base / "kyv-road-bench-XXXXXX").string();
  if (!::mkdtemp(t.data())) die("mkdtemp");
  return t;
}

struct Road {
  kyv_testing::OidcProvider idp_a, idp_b;
  kyv_testing::ServiceDouble svc;
  std::unique_ptr<kyv_testing::ArtifactRegistry> artifacts;
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();
  kyv_crypto::keys::SigningKey key = kyv_testing::make_signing_key(5, 0x61);
  fs::path dir = bench_dir();
  std::optional<kyv_client::Client> a, b;
  std::optional<kyv_client::KeyRef> key_ref;
  fs::path big = dir / "big.bin";
  fs::path folder = dir / "folder";

  Road() {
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
    // The big file from a 1 MiB random pattern, written in pieces.
    const auto pattern = kyv_base::random_vec(1 << 20);
    std::ofstream out(big, std::ios::binary);
    for (std::size_t i = 0; i < kBig / pattern.size(); ++i)
      out.write(reinterpret_cast<const char*>(pattern.data()), std::streamsize(pattern.size()));
    // 10,000 text files of 4 KiB in 100 folders.
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(folder / ("part-" + std::to_string(d)));
      for (int f = 0; f < 100; ++f) {
        std::string text;
        while (text.size() < 4096) text += "line " + std::to_string(d * 100 + f) + " of the quarterly figures\n";
        text.resize(4096);
        std::ofstream(folder / ("part-" + std::to_string(d)) / ("file-" + std::to_string(f) + ".txt")) << text;
      }
    }
  }
  ~Road() {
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

  kyv_client::pack::PackRequest request(fs::path input, fs::path output, bool register_) const {
    return {.input = std::move(input), .output = std::move(output), .recipient = "org-b", .policy = "default",
            .signing_key = *key_ref, .overwrite = true, .register_ = register_};
  }

  kyv_client::OpenOutcome open(const fs::path& artifact, const fs::path& out) const {
    auto r = b->open(artifact, kyv_client::Output::to_dir(out, false), kyv_client::LoginMethod::dev("bob"),
                     [](kyv_client::Step) {});
    if (!r) die(r.error().message());
    return std::move(*r);
  }
};

Road& road() {
  static Road r;
  return r;
}

kyv_core::trust::TrustStore trust() {
  kyv_core::trust::TrustStore t;
  t.add(kyv_format::ident::Identifier::literal("org-a"), road().key.verifying_key());
  return t;
}

std::unique_ptr<kyv_format::io::FileReader> reader(const fs::path& p) {
  auto r = kyv_format::io::FileReader::open(p);
  if (!r) die(r.error().message());
  return std::move(*r);
}

void BM_EngineSealVerify(benchmark::State& state) {
  Road& r = road();
  const auto& keys = kyv_testing::service_double_keys();
  const fs::path out = r.dir / "engine.kyv";
  for (auto _ : state) {
    fs::remove(out);
    auto sink = kyv_format::io::FileWriter::create_new(out);
    if (!sink) die("sink");
    const kyv_core::pack::PackRequest req{
        .suite = kyv_crypto::suite::Suite::Max,
        .signing_key = r.key,
        .recipient_key = keys.agent_kem.public_key(),
        .service_key = keys.service_kem.public_key(),
        .extra_recipients = {},
        .manifest = kyv_core::manifest::Manifest::single_file("big.bin", kBig),
        .sender_org = kyv_format::ident::Identifier::literal("org-a"),
        .recipient_org = kyv_format::ident::Identifier::literal("org-b"),
        .service_id = kyv_format::ident::Identifier::literal(kyv_testing::ServiceDouble::kServiceId),
        .policy_ref = kyv_format::ident::Identifier::literal("default"),
        .created_at = kyv_client::now(),
    };
    if (auto s = kyv_core::pack::pack(req, reader(r.big), std::move(*sink)); !s) die(s.error().message());
    if (auto v = kyv_core::verify::verify(reader(out), trust()); !v) die(v.error().message());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBig));
}
BENCHMARK(BM_EngineSealVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ClientSealVerifyRegister(benchmark::State& state) {
  Road& r = road();
  for (auto _ : state) {
    auto done = r.a->pack(r.request(r.big, r.dir / "client.kyv", true));
    if (!done) die(done.error().message());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBig));
  state.counters["peak_MiB"] = double(kyv_testing::vm_hwm_kib()) / 1024.0;
}
BENCHMARK(BM_ClientSealVerifyRegister)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_EngineVerifyDecrypt(benchmark::State& state) {
  Road& r = road();
  const fs::path in = r.dir / "client.kyv", out = r.dir / "engine-open.bin";
  if (!fs::exists(in)) (void)r.a->pack(r.request(r.big, in, false));
  const auto& keys = kyv_testing::service_double_keys();
  for (auto _ : state) {
    fs::remove(out);
    auto art = kyv_core::verify::verify(reader(in), trust());
    if (!art) die(art.error().message());
    auto s = kyv_core::verify::unwrap_envelope(art->header(), kyv_format::header::EnvelopeRole::Service, keys.service_kem);
    auto rs = kyv_core::verify::unwrap_envelope(art->header(), kyv_format::header::EnvelopeRole::Recipient, keys.agent_kem);
    if (!s || !rs) die("shares");
    auto sink = kyv_format::io::FileWriter::create_new(out);
    if (!sink) die("sink");
    if (auto m = art->decrypt(reader(in), *s, *rs, **sink); !m) die(m.error().message());
    if (auto synced = (*sink)->sync(); !synced) die("sync");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBig));
}
BENCHMARK(BM_EngineVerifyDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ClientOpen(benchmark::State& state) {
  Road& r = road();
  const fs::path in = r.dir / "client.kyv", out = r.dir / "opened";
  if (!fs::exists(in)) (void)r.a->pack(r.request(r.big, in, false));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    r.open(in, out);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBig));
}
BENCHMARK(BM_ClientOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FolderSeal10k(benchmark::State& state) {
  Road& r = road();
  for (auto _ : state) {
    auto done = r.a->pack(r.request(r.folder, r.dir / "folder.kyv", false));
    if (!done) die(done.error().message());
  }
}
BENCHMARK(BM_FolderSeal10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FolderOpen10k(benchmark::State& state) {
  Road& r = road();
  const fs::path in = r.dir / "folder.kyv", out = r.dir / "folder-out";
  if (!fs::exists(in)) (void)r.a->pack(r.request(r.folder, in, false));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    r.open(in, out);
  }
}
BENCHMARK(BM_FolderOpen10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
