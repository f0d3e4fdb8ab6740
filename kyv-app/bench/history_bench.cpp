// The History command's answer, from the records read to the text the page gets, for 50,000
// sent and 50,000 received files (one recipient each), 5,000 of them with a name remembered
// on this computer:
//   BM_HistoryTree: each entry's text read back into a tree with its name, the whole dumped
//     as the bridge dumps a JSON answer (the long way, kept to compare against).
//   BM_HistoryText: the text written entry by entry, as the command answers.
//   BM_HistoryRead: the service's answer (34 MiB) read into the records, as the client reads it.
//   BM_HistoryWindow: the first 100 rows of a tab of the kept read, as the page first asks.
//   BM_HistoryFilter: a filter over the 50,000 sent files: /0 the first one of a read, which
//     lowercases what every file shows first, /1 a later one.
// peak_MiB: how far building the answer raised the peak resident memory (VmHWM) above what
// was resident before it; text_MiB: the answer's size.
//
//   taskset -c 6,7 build/kyv-app/kyv_app_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "history_tree.hpp"
#include "kyv_app/files.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/personal_files.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/history_records.hpp"
#include "kyv_testing/peak_memory.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

namespace pp = kyv_protocol::personal;

constexpr std::size_t kFiles = 50'000;
constexpr std::size_t kNamed = 5'000;  // as many names as this computer keeps

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "history bench: %s\n", what);
  std::abort();
}

struct Fixture {
  kyv_testing::TempDir dir{"kyv-history-bench-"};
  pp::History history;
  std::unique_ptr<kyv_app::App> app;

  Fixture() {
    for (std::size_t i = 0; i < kFiles; ++i) history.sent.push_back(kyv_testing::history::sent_file(i, 1));
    for (std::size_t i = 0; i < kFiles; ++i) history.received.push_back(kyv_testing::history::received_file(i));
    // Names for every twentieth file, sent and received alike.
    kyv_app::Json names = kyv_app::Json::object();
    for (std::size_t i = 0; i < kNamed / 2; ++i) {
      names[kyv_base::hex_encode(history.sent[i * 20].artifact_id)] = "report " + std::to_string(i) + ".pdf";
      names[kyv_base::hex_encode(history.received[i * 20].artifact_id)] = "Übersicht " + std::to_string(i) + ".xlsx";
    }
    std::ofstream(dir.path / "history.json") << kyv_app::Json{{"names", names}}.dump();
    auto made = kyv_app::App::with_secret_store(dir.path / "config.toml", std::make_shared<kyv_testing::MemoryStore>());
    if (!made) die("no application object");
    app = std::move(*made);
    if (!app->local_name(kyv_base::hex_encode(history.received[20].artifact_id))) die("the names were not read");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class Answer>
void measure(benchmark::State& state, Answer answer) {
  auto& f = fixture();
  long peak = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);  // what the last round freed must not hide what this one costs
    if (!kyv_testing::reset_hwm()) die("cannot reset VmHWM");
    const long before = kyv_testing::vm_hwm_kib();
    state.ResumeTiming();
    std::string text = answer(*f.app, f.history);
    state.PauseTiming();
    peak = std::max(peak, kyv_testing::vm_hwm_kib() - before);
    size = text.size();
    benchmark::DoNotOptimize(text.data());
    text = {};
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = double(peak) / 1024;
  state.counters["text_MiB"] = double(size) / (1 << 20);
}

void BM_HistoryTree(benchmark::State& state) { measure(state, kyv_app_test::history_tree_text); }
void BM_HistoryText(benchmark::State& state) {
  measure(state, [](const kyv_app::App& app, const pp::History& h) {
    return kyv_app::personal::history_text(app, h).text;
  });
}

void BM_HistoryRead(benchmark::State& state) {
  auto& f = fixture();
  kyv_protocol::client::HttpAnswer answer;
  answer.status = 200;
  answer.url = "https://service.example/v1/me/history";
  answer.body = R"({"sent":[)";
  for (std::size_t i = 0; i < f.history.sent.size(); ++i) {
    if (i) answer.body += ',';
    answer.body += kyv_base::json::to_text(f.history.sent[i]);
  }
  answer.body += R"(],"received":[)";
  for (std::size_t i = 0; i < f.history.received.size(); ++i) {
    if (i) answer.body += ',';
    answer.body += kyv_base::json::to_text(f.history.received[i]);
  }
  answer.body += "]}";
  for (auto _ : state) {
    auto read = kyv_protocol::client::decode<pp::History>(answer);
    if (!read || read->sent.size() != kFiles) die("the answer was not read");
    benchmark::DoNotOptimize(read->received.data());
  }
  state.counters["text_MiB"] = double(answer.body.size()) / (1 << 20);
}

void BM_HistoryWindow(benchmark::State& state) {
  auto& f = fixture();
  const kyv_app::personal::KeptHistory kept(f.history);
  const auto tab = state.range(0) ? kyv_app::personal::HistoryTab::Received : kyv_app::personal::HistoryTab::Sent;
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = kyv_app::personal::window_text(*f.app, kept, 1, {.tab = tab, .from = 0, .count = 100}).text;
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_KiB"] = double(size) / 1024;
}

void BM_HistoryFilter(benchmark::State& state) {
  auto& f = fixture();
  const bool later = state.range(0) != 0;
  const pp::History sent_only{.sent = f.history.sent, .received = {}};
  std::optional<kyv_app::personal::KeptHistory> kept;
  if (later) kept.emplace(sent_only);
  const kyv_app::personal::HistoryWindow window{.tab = kyv_app::personal::HistoryTab::Sent, .filter = "Report 12"};
  for (auto _ : state) {
    if (!later) {
      state.PauseTiming();
      kept.emplace(sent_only);
      state.ResumeTiming();
    }
    auto text = kyv_app::personal::window_text(*f.app, *kept, 1, window).text;
    benchmark::DoNotOptimize(text.data());
  }
  // "report 12", "report 120" to "report 129" and "report 1200" to "report 1299".
  const auto matches = kyv_app::Json::parse(kyv_app::personal::window_text(*f.app, *kept, 1, window).text)["count"];
  if (matches != 111) die("the filter did not match the named files");
}

BENCHMARK(BM_HistoryTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
