// A personal open against the service double, beside the engine alone on the same bytes:
//   BM_PersonalEngineVerifyDecrypt: a 16 MiB file sent to a personal account, verified, both
//     envelopes opened locally and decrypted into a file.
//   BM_PersonalRelease: the client's release alone (registry, verification, the device-signed
//     ask and the service's share).
//   BM_PersonalOpen: the whole open of an approved file: release, decryption, placing, receipt.
//   BM_PersonalCancelWhilePending: from setting the cancel flag while the release waits for the
//     sender's approval to the release's return (the flag is set at varying points of a pause).
// Files live under $KYV_BENCH_DIR (default /dev/shm).
//
//   taskset -c 6,7 build/kyv-client/kyv_client_bench --benchmark_filter=Personal
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "bench_support.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/random.hpp"
#include "kyv_client/client.hpp"
#include "kyv_client/open.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_format/io.hpp"
#include "kyv_protocol/release.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/receipt_double.hpp"
#include "kyv_testing/service_double.hpp"

namespace {

namespace fs = std::filesystem;
using kyv_format::ident::Identifier;
constexpr std::size_t kSize = std::size_t(16) << 20;

using kyv_bench::die;
using kyv_bench::reader;

// One sealed file shared by the four benchmarks below: alice is only a registered account and a
// signing key, while bob has a complete client. Members are destroyed in reverse order, so bob and
// receipts go before svc, which receipts was built on. A new member that uses svc belongs below
// it.
struct Personal {
  kyv_testing::ServiceDouble svc;
  std::unique_ptr<kyv_testing::ReceiptDouble> receipts;
  kyv_crypto::keys::SigningKey alice = kyv_testing::make_signing_key(5, 0x81);
  kyv_crypto::keys::KemSecretKey bob_kem = kyv_testing::make_kem_key(4, 0x82);
  fs::path dir;
  fs::path sealed;
  std::array<std::uint8_t, 16> sealed_id{};
  std::optional<kyv_client::Client> bob;

  // The order matters: the service is started before its URL is written into bob's configuration,
  // and both accounts are registered before anything is sealed between them. The file is sealed
  // with the engine directly, so alice needs no client of her own.
  Personal() {
    ::setenv("KYV_DEV", "1", 1);
    const char* d = std::getenv("KYV_BENCH_DIR");
    std::string t = ((d ? fs::path(d) : fs::path("/dev/shm")) / "kyv-personal-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the string itself, so the folder's real name is
    // known only after the call and dir is set from t afterwards.
    if (!::mkdtemp(t.data())) die("mkdtemp");
    dir = t;
    svc.start();
    receipts = std::make_unique<kyv_testing::ReceiptDouble>(svc);
    const auto bob_sign = kyv_testing::make_signing_key(5, 0x83);
    svc.add_personal_account("u.alice", "alice@example.org", alice.verifying_key(),
                             kyv_testing::make_kem_key(4, 0x84).public_key());
    svc.add_personal_account("u.bob", "bob@example.org", bob_sign.verifying_key(), bob_kem.public_key());
    // The signing key is made a second time from the arguments used for bob_sign (5, 0x83),
    // because the device has to hold the private half of the key registered for u.bob. Changing
    // one of the two calls alone would break bob's signed requests.
    kyv_client::personal::DeviceKeys keys{kyv_testing::make_signing_key(5, 0x83), bob_kem.clone(), std::nullopt,
                                          std::nullopt};
    auto saved = kyv_client::personal::save_account(
        kyv_client::Paths::for_config(dir / "bob" / "config.toml"), std::make_shared<kyv_testing::MemoryStore>(),
        {svc.service_url(), kyv_base::hex_encode(svc.registry_fingerprint()), true},
        kyv_testing::service_double_keys().registry.verifying_key(), "kyv:email", "kyv", std::nullopt, keys,
        {"u.bob", "bob@example.org", "kyv:email", 0}, "Email", std::nullopt);
    if (!saved) die(saved.error().message());
    bob.emplace(std::move(saved->client));

    const auto plain = kyv_base::random_vec(kSize);
    // The names and keys must agree with the accounts above: u.alice with her signing key, u.bob
    // with bob_kem. The service key is the double's own, which is why the engine benchmark can
    // open both envelopes locally without asking the service.
    const kyv_core::pack::PackRequest req{
        .suite = kyv_crypto::suite::Suite::Max,
        .signing_key = alice,
        .recipient_key = bob_kem.public_key(),
        .service_key = kyv_testing::service_double_keys().service_kem.public_key(),
        .extra_recipients = {},
        .manifest = kyv_core::manifest::Manifest::single_file("data.bin", plain.size()),
        .sender_org = Identifier::literal("u.alice"),
        .recipient_org = Identifier::literal("u.bob"),
        .service_id = Identifier::literal(kyv_testing::ServiceDouble::kServiceId),
        .policy_ref = Identifier::literal("personal"),
        .created_at = kyv_client::now(),
    };
    sealed = dir / "data.kyv";
    auto sink = kyv_format::io::FileWriter::create_new(sealed);
    if (!sink) die("sink");
    auto packed = kyv_core::pack::pack(req, std::make_unique<kyv_format::io::ViewReader>(plain), std::move(*sink));
    if (!packed) die(packed.error().message());
    // Kept for the cancel benchmark, which names the file to the service by this id when it
    // demands and later grants approval.
    sealed_id = packed->artifact_id;
  }
  ~Personal() {
    // The overload with an error code does not throw for a failed removal, which in a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call, so a filter that selects none of these benchmarks pays nothing for it.
// Each benchmark calls it ahead of its loop, which keeps the set-up out of the measured time.
Personal& world() {
  static Personal p;
  return p;
}

void BM_PersonalEngineVerifyDecrypt(benchmark::State& state) {
  Personal& w = world();
  kyv_core::trust::TrustStore trust;
  trust.add(Identifier::literal("u.alice"), w.alice.verifying_key());
  const fs::path out = w.dir / "engine.bin";
  for (auto _ : state) {
    // create_new needs a path that is free, so the file of the previous round goes first. This
    // removal is inside the measured time, unlike the one in BM_PersonalOpen.
    fs::remove(out);
    auto art = kyv_core::verify::verify(reader(w.sealed), trust);
    if (!art) die(art.error().message());
    using kyv_format::header::EnvelopeRole;
    auto s = kyv_core::verify::unwrap_envelope(art->header(), EnvelopeRole::Service,
                                               kyv_testing::service_double_keys().service_kem);
    auto r = kyv_core::verify::unwrap_envelope(art->header(), EnvelopeRole::Recipient, w.bob_kem);
    if (!s || !r) die("shares");
    auto sink = kyv_format::io::FileWriter::create_new(out);
    if (!sink) die("sink");
    // The artifact is read a second time here through a fresh reader, after verify has gone
    // through the first one. Decryption needs both shares, the service's before the recipient's.
    if (auto m = art->decrypt(reader(w.sealed), *s, *r, **sink); !m) die(m.error().message());
    // The sync is part of the measured time, so on a real drive a round also pays for getting its
    // bytes onto it.
    if (auto synced = (*sink)->sync(); !synced) die("sync");
  }
  // The total over the whole run, from which the library derives a rate: 10 rounds of 16 MiB give
  // 167,772,160 bytes.
  state.SetBytesProcessed(std::int64_t(state.iterations() * kSize));
}
BENCHMARK(BM_PersonalEngineVerifyDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_PersonalRelease(benchmark::State& state) {
  Personal& w = world();
  // A cancel flag that stays false, since the call requires one and this run is meant to finish.
  const std::atomic<bool> never{false};
  for (auto _ : state) {
    auto r = w.bob->release_personal(w.sealed, [](kyv_client::Step) {}, never, kyv_protocol::personal::ReleaseMode::Save);
    if (!r) die(r.error().message());
  }
}
BENCHMARK(BM_PersonalRelease)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_PersonalOpen(benchmark::State& state) {
  Personal& w = world();
  const std::atomic<bool> never{false};
  const fs::path out = w.dir / "opened";
  for (auto _ : state) {
    state.PauseTiming();
    // Each round starts without the output folder. remove_all accepts a path that does not exist,
    // so the first round needs no special case.
    fs::remove_all(out);
    state.ResumeTiming();
    auto r = w.bob->open_personal(w.sealed, kyv_client::Output::to_dir(out, false), [](kyv_client::Step) {}, never);
    if (!r) die(r.error().message());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kSize));
}
BENCHMARK(BM_PersonalOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_PersonalCancelWhilePending(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Personal& w = world();
  // From here on a release of this file stops at the approval step, which is the state the
  // cancellation has to interrupt.
  w.svc.require_approval(w.sealed_id, "alice@example.org");
  int round = 0;
  for (auto _ : state) {
    std::atomic<bool> cancel{false};
    Clock::time_point set_at;
    std::thread canceller;
    // The delay grows by 37 ms a round, giving 1000, 1037, 1074, 1111, 1148 and 1185 ms over the
    // six rounds, so the flag does not fall at the same point of the client's pause each time.
    const auto delay = std::chrono::milliseconds(1000 + 37 * round++);
    auto progress = [&](kyv_client::Step s) {
      if (s.kind != kyv_client::Step::Kind::AwaitingApproval) return;
      // The thread starts only once the release reports that it is waiting. That report must come
      // exactly once a round: assigning over a thread that is still joinable ends the process, and
      // joining one that never started throws.
      canceller = std::thread([&, delay] {
        std::this_thread::sleep_for(delay);
        // The time is taken before the flag is set, so the whole reaction is counted. The main
        // thread reads set_at only after join, which makes the plain variable free of a data race.
        set_at = Clock::now();
        cancel = true;
      });
    };
    auto r = w.bob->release_personal(w.sealed, progress, cancel, kyv_protocol::personal::ReleaseMode::Save);
    // Taken before join, so that the end of the helper thread is not charged to the release.
    const auto back = Clock::now();
    canceller.join();
    // A release that succeeds is a failure here too. The error is looked at only when there is no
    // value, thanks to the short circuit.
    if (r || r.error().kind() != kyv_client::ClientError::Kind::Cancelled) die("the release was not cancelled");
    // Only the reaction is reported, not the delay: a flag set at 1037 ms and a return at 1041 ms
    // count as 0.004 s. UseManualTime below makes the library use this value.
    state.SetIterationTime(std::chrono::duration<double>(back - set_at).count());
  }
  // The world outlives this benchmark, so the approval is granted at the end; otherwise the next
  // plain release of the same file would wait for it.
  w.svc.approve(w.sealed_id);
}
BENCHMARK(BM_PersonalCancelWhilePending)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace
