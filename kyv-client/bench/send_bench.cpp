// Sending to e-mail recipients through Client against the in-process doubles, beside the
// engine sealing the same bytes for the same keys:
//   BM_EngineSeal16MiB15: a 16 MiB file sealed for 15 recipient keys and the service key.
//   BM_PersonalSend16MiB15: Client::send of that file to 15 addresses: the sender's own
//     record, 15 signed directory lookups, the sealing, reading the file back, the signed
//     registration and the placing. The difference to the engine is the client's share.
//   BM_NormalizeEmails40000: the address rules over a list of 40,000 distinct addresses
//     (refused as too many).
// Files live in the system's temporary folder.
//
//   TMPDIR=/dev/shm taskset -c 6,7 build/kyv-client/kyv_client_bench --benchmark_filter='Seal16MiB15|Send16MiB15'
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/random.hpp"
#include "kyv_client/personal.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_format/io.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/personal_world.hpp"

namespace {

namespace fs = std::filesystem;
namespace personal = kyv_client::personal;
constexpr std::size_t kFile = std::size_t(16) << 20;
constexpr int kRecipients = 15;

using kyv_bench::die;

struct Sending : kyv_testing::PersonalWorld {
  fs::path input = dir.path / "figures.bin";
  std::optional<personal::SignedUp> sender;
  std::vector<personal::SignedUp> recipients;
  std::vector<std::string> addresses;

  Sending() {
    sender.emplace(account("sender"));
    for (int i = 0; i < kRecipients; ++i) {
      recipients.push_back(account(fmt::format("r{}", i)));
      addresses.push_back(fmt::format("r{}@example.org", i));
    }
    const auto bytes = kyv_base::random_vec(kFile);
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 std::streamsize(bytes.size()));
    // The double signs each record once and serves it for minutes, as a service holds its
    // records signed: one send before the clock starts, so no run pays for that signing.
    personal::SendRequest warm;
    warm.input = input;
    warm.recipients = addresses;
    warm.output = dir.path / "warm.kyv";
    if (auto r = sender->client.send(warm); !r) die(r.error().message());
  }

  personal::SignedUp account(const std::string& name) {
    auto up = sign_up(kyv_client::Paths::for_config(dir.path / name / "config.toml"),
                      std::make_shared<kyv_testing::MemoryStore>(), name + "@example.org");
    if (!up) die(up.error().message());
    return std::move(*up);
  }
};

Sending& sending() {
  static Sending s;
  return s;
}

void BM_EngineSeal16MiB15(benchmark::State& state) {
  Sending& s = sending();
  auto device = s.sender->client.device();
  if (!device) die(device.error().message());
  std::vector<kyv_crypto::keys::KemPublicKey> keys;
  std::vector<kyv_format::ident::Identifier> ids;
  for (const auto& r : s.recipients) {
    auto d = r.client.device();
    if (!d) die(d.error().message());
    keys.push_back(d->kem.public_key());
    ids.push_back(*kyv_format::ident::Identifier::new_(r.info.account));
  }
  const auto service = kyv_testing::service_double_keys().service_kem.public_key();
  const fs::path out = s.dir.path / "engine.kyv";
  for (auto _ : state) {
    fs::remove(out);
    std::vector<kyv_core::pack::ExtraRecipient> extra;
    for (std::size_t i = 1; i < keys.size(); ++i) extra.push_back({ids[i], keys[i]});
    const kyv_core::pack::PackRequest req{
        .suite = kyv_crypto::suite::Suite::Max,
        .signing_key = device->signing,
        .recipient_key = keys[0],
        .service_key = service,
        .extra_recipients = std::move(extra),
        .manifest = kyv_core::manifest::Manifest::single_file("figures.bin", kFile),
        .sender_org = *kyv_format::ident::Identifier::new_(s.sender->info.account),
        .recipient_org = ids[0],
        .service_id = kyv_format::ident::Identifier::literal(kyv_testing::ServiceDouble::kServiceId),
        .policy_ref = kyv_format::ident::Identifier::literal("personal"),
        .created_at = kyv_client::now(),
    };
    auto source = kyv_format::io::FileReader::open(s.input);
    auto sink = kyv_format::io::FileWriter::create_new(out);
    if (!source || !sink) die("files");
    if (auto r = kyv_core::pack::pack(req, std::move(*source), std::move(*sink)); !r) die(r.error().message());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kFile));
}
BENCHMARK(BM_EngineSeal16MiB15)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PersonalSend16MiB15(benchmark::State& state) {
  Sending& s = sending();
  personal::SendRequest req;
  req.input = s.input;
  req.recipients = s.addresses;
  req.output = s.dir.path / "sent.kyv";
  req.overwrite = true;
  for (auto _ : state) {
    auto r = s.sender->client.send(req);
    if (!r) die(r.error().message());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kFile));
}
BENCHMARK(BM_PersonalSend16MiB15)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_NormalizeEmails40000(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40000; ++i) texts.push_back(fmt::format("person{}@example.org", i));
  for (auto _ : state) {
    auto r = personal::normalize_emails(texts);
    if (r) die("40,000 addresses were accepted");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NormalizeEmails40000)->Unit(benchmark::kMillisecond);

}  // namespace
