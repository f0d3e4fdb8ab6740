// Page rendering: a text PDF through the renderer child and in process, beside poppler's own
// pdftoppm at the same size, a 24-megapixel JPEG beside djpeg, a text page, and the watermark
// alone. peak_rss_MB is the process's peak so far: run one benchmark per process
// (--benchmark_filter) to read it for that benchmark.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fixtures.hpp"
#include "kyv_viewer/document.hpp"

extern char** environ;

namespace {

using namespace kyv_viewer;

constexpr std::uint32_t kWidth = 1720;

const watermark::Watermark& marks() {
  static const auto wm = watermark::Watermark::new_(
      std::vector<std::string>{"recipient@example.org", "2026-12-16 01:30 UTC", "file 3f2a9c1e"});
  return wm;
}

const kyv_base::Bytes& text_pdf() {
  static const auto b = fixtures::text_pdf(20);
  return b;
}

void peak_rss(benchmark::State& state) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = double(ru.ru_maxrss) / 1024.0;
}

// Through the document's renderer child, as the viewer draws: the child is started before the
// timing and serves every page timed. Arguments: 1 with the watermark (as the viewer always renders),
// 0 the drawing alone; the width.
void BM_PdfFirstPage(benchmark::State& state) {
  const Document doc(pdf_doc::PdfDoc::open(kyv_base::SecretVec(text_pdf().begin(), text_pdf().end())).value());
  const auto none = watermark::Watermark::new_(std::vector<std::string>{});
  const auto& wm = state.range(0) ? marks() : none;
  (void)doc.render(0, std::uint32_t(state.range(1)), wm);  // the child's start is BM_PdfOpenAndFirstPage's
  for (auto _ : state) {
    auto bm = doc.render(0, std::uint32_t(state.range(1)), wm);
    benchmark::DoNotOptimize(bm);
  }
  peak_rss(state);
}
BENCHMARK(BM_PdfFirstPage)
    ->Args({1, kWidth})
    ->Args({0, kWidth})
    ->Args({1, 880})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same page drawn in this process, with the watermark: what the child adds is the difference.
void BM_PdfFirstPageInProcess(benchmark::State& state) {
  const auto doc = pdf_doc::PdfDoc::open(kyv_base::SecretVec(text_pdf().begin(), text_pdf().end())).value();
  const auto width = std::uint32_t(state.range(0));
  (void)pdf_doc::detail::render_in_process(doc, 0, width, doc.page_size(0).value().width);  // as the child's
  for (auto _ : state) {
    auto bm = pdf_doc::detail::render_in_process(doc, 0, width, doc.page_size(0).value().width);
    watermark::apply(bm, marks());
    benchmark::DoNotOptimize(bm);
  }
  peak_rss(state);
}
BENCHMARK(BM_PdfFirstPageInProcess)->Arg(kWidth)->Arg(880)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening a document and its first page at 880 pixels, the child's start included, as a view's
// first page is.
void BM_PdfOpenAndFirstPage(benchmark::State& state) {
  for (auto _ : state) {
    const Document doc(pdf_doc::PdfDoc::open(kyv_base::SecretVec(text_pdf().begin(), text_pdf().end())).value());
    auto bm = doc.render(0, 880, marks());
    benchmark::DoNotOptimize(bm);
  }
}
BENCHMARK(BM_PdfOpenAndFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// A private folder under /tmp for the command-line tools' input and output, removed with what
// is in it at the end.
struct ToolFolder {
  std::string path = "/tmp/kyv-viewer-bench-XXXXXX";
  bool made = mkdtemp(path.data()) != nullptr;

  ToolFolder() = default;
  ToolFolder(const ToolFolder&) = delete;
  ToolFolder& operator=(const ToolFolder&) = delete;
  ~ToolFolder() {
    std::error_code ignored;
    if (made) std::filesystem::remove_all(path, ignored);
  }

  // `bytes` written as the file `name` in the folder: its path.
  std::string put(const char* name, const kyv_base::Bytes& bytes) const {
    const std::string file = path + "/" + name;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return file;
  }
};

// A tool's run per iteration, its standard output on /dev/null; false (the benchmark skipped)
// when it is missing or fails.
bool run_tool(benchmark::State& state, const char* const argv[], const char* missing) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  bool ok = true;
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError(missing);
      ok = false;
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the tool failed");
      ok = false;
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  return ok;
}

// The same page by poppler's own command-line renderer, writing its pixmap into the benchmark's
// private folder (pdftoppm takes "-" for a file name). Its time includes starting the process
// and parsing the file, which the viewer does once per view.
void BM_PdftoppmFirstPage(benchmark::State& state) {
  const ToolFolder dir;
  if (!dir.made) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = dir.put("text.pdf", text_pdf());
  const std::string w = std::to_string(kWidth);
  const std::string out = dir.path + "/page";  // pdftoppm adds ".ppm"
  const char* argv[] = {"pdftoppm", "-f", "1", "-l", "1", "-scale-to-x", w.c_str(), "-scale-to-y", "-1",
                        "-singlefile", path.c_str(), out.c_str(), nullptr};
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  run_tool(state, argv, "pdftoppm not found (poppler-utils)");
  getrusage(RUSAGE_CHILDREN, &after);
  // The child's own processor time, comparable with the in-process benchmarks' CPU column
  // when the machine is busy.
  const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  const double child = ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
  state.counters["child_cpu_ms"] = child / double(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_PdftoppmFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PdfOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = pdf_doc::PdfDoc::open(kyv_base::SecretVec(text_pdf().begin(), text_pdf().end()));
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_PdfOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

const kyv_base::Bytes& photo_jpeg() {
  static const auto b = fixtures::jpeg(fixtures::Picture::photo(6000, 4000), 90);  // 24 megapixels
  return b;
}

void BM_JpegOpen24MP(benchmark::State& state) {
  (void)photo_jpeg();
  for (auto _ : state) {
    auto doc = image_doc::ImageDoc::open(photo_jpeg());
    benchmark::DoNotOptimize(doc);
  }
  peak_rss(state);
}
BENCHMARK(BM_JpegOpen24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// libjpeg-turbo's own decoder on the same file, writing its full-size pixmap to /dev/null: the
// bound the scaled decode of a page is measured against.
void BM_DjpegFull24MP(benchmark::State& state) {
  const ToolFolder dir;
  if (!dir.made) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = dir.put("photo.jpg", photo_jpeg());
  const char* argv[] = {"djpeg", "-ppm", path.c_str(), nullptr};
  run_tool(state, argv, "djpeg not found (libjpeg-turbo-progs)");
}
BENCHMARK(BM_DjpegFull24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// The page at 1720 pixels, as the viewer asks for it again after the first time: from the
// picture decoded at half size for the first.
void BM_JpegPage24MP(benchmark::State& state) {
  const Document doc(image_doc::ImageDoc::open(photo_jpeg()).value());
  for (auto _ : state) {
    auto bm = doc.render(0, kWidth, marks());
    benchmark::DoNotOptimize(bm);
  }
  peak_rss(state);
}
BENCHMARK(BM_JpegPage24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// A view's first page at 1720 pixels: the decode at half size and the resampling (the opening,
// which decodes the whole picture, is not timed).
void BM_JpegFirstPage24MP(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = std::make_unique<Document>(image_doc::ImageDoc::open(photo_jpeg()).value());
    state.ResumeTiming();
    auto bm = doc->render(0, kWidth, marks());
    benchmark::DoNotOptimize(bm);
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JpegFirstPage24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextPage(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 120; ++i)
    text += "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog, caf\xC3\xA9 na\xC3\xAFve.\n";
  const Document doc(text_doc::TextDoc::open(kyv_base::as_bytes(text)).value());
  for (auto _ : state) {
    auto bm = doc.render(0, kWidth, marks());
    benchmark::DoNotOptimize(bm);
  }
  peak_rss(state);
}
BENCHMARK(BM_TextPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WatermarkOnly(benchmark::State& state) {
  PageBitmap bm{kWidth, 2225, std::vector<std::uint8_t>(std::size_t(kWidth) * 2225 * 4, 255)};
  for (auto _ : state) {
    watermark::apply(bm, marks());
    benchmark::DoNotOptimize(bm.pixels.data());
  }
}
BENCHMARK(BM_WatermarkOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// A view's first page of a size class: the watermark works that part of its pattern out too.
void BM_WatermarkFirstStamp(benchmark::State& state) {
  PageBitmap bm{kWidth, 2225, std::vector<std::uint8_t>(std::size_t(kWidth) * 2225 * 4, 255)};
  for (auto _ : state) {
    const auto fresh = watermark::Watermark::new_(marks().lines());
    watermark::apply(bm, fresh);
    benchmark::DoNotOptimize(bm.pixels.data());
  }
}
BENCHMARK(BM_WatermarkFirstStamp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
