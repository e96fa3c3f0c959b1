// Adding files to the knowledge base as a folder import does, one capture per file
// (about 3 KB of text each), for 1,500 and 6,000 files, beside the floor of writing the
// same files durably (write and fsync each) in the same run. Reported: the per-file
// cost of the first and of the last 10% of the import, and the floor's per-file cost.
// Goals: within 10 times the floor, and the last files costing what the first did.
// The process's peak resident size is reported beside the corpus text (run one size
// per process, --benchmark_filter, to read it); 24,000 files is the size where the
// import's memory is held to a few times the text it adds. The open of the store the
// import made, and its first commit (the whole check), are then measured the same way:
// their time and their peak over the program and the texts it holds.
// With KESTRUNE_KB_CORPUS naming a folder of text files (bench/knowledge/real_corpus.sh)
// the files imported are those, as many as the size asks and the folder holds; a
// file the capture refuses as not UTF-8 (a Latin-1 README, a PDF named .txt) is
// counted, printed and left out, so the run measures the rest.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench_corpus.h"
#include "bench_memory.h"
#include "knowledge/capture/hooks.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/protected.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::capture {
namespace {

std::string ImportText(std::mt19937& rng, int file) {
  static const char* const kWords[] = {"config", "option", "network", "daemon", "socket", "manual", "section",
                                       "return", "value",  "signal",  "thread", "buffer", "kernel", "device"};
  std::uniform_int_distribution<int> pick(0, 13);
  std::string out = Sprintf("File %d.\n", file);
  while (out.size() < 3000) {
    out += kWords[pick(rng)];
    out += pick(rng) % 9 == 0 ? ".\n" : " ";
  }
  // Held at its size, as a file read is: the peak is read beside the texts held.
  out.shrink_to_fit();
  return out;
}

// The resident size now, from /proc.
ServiceHooks ImportHooks() {
  ServiceHooks hooks;
  hooks.classify_sensitive_text = [](std::string_view) { return std::vector<SensitiveSpan>{}; };
  FillServiceHooks(hooks);
  return hooks;
}

double ImportMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ImportFiles(benchmark::State& state) {
  const int files_asked = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::string>> corpus = bench::CorpusFiles(static_cast<size_t>(files_asked));
  for (auto& [name, text] : corpus) texts.push_back(std::move(text));
  if (corpus.empty()) {
    for (int i = 0; i < files_asked; ++i) texts.push_back(ImportText(rng, i));
  }
  const int files = static_cast<int>(texts.size());
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-import-bench-XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    // The floor: the same files written and synced one by one.
    const std::string plain = dir + "/plain";
    std::filesystem::create_directories(plain);
    const auto f0 = Clock::now();
    for (int i = 0; i < files; ++i) {
      const std::string path = Sprintf("%s/file-%d.md", plain, i);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, texts[i].data(), texts[i].size()) < 0 || ::fsync(fd) != 0) {
        return state.SkipWithError("floor write failed");
      }
      ::close(fd);
    }
    const double floor_ms = std::chrono::duration<double, std::milli>(Clock::now() - f0).count() / files;

    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);  // the program and the texts it holds, before the knowledge base
    auto store = OpenForStateDir(dir + "/state");
    if (!store) return state.SkipWithError(store.error().Text().c_str());
    auto service = NewService(std::move(*store), ImportHooks());
    if (!service) return state.SkipWithError(service.error().Text().c_str());
    std::vector<double> per_file;
    per_file.reserve(files);
    int refused = 0;
    double captured_bytes = 0;
    for (int i = 0; i < files; ++i) {
      CaptureRequest r;
      r.source_type = "file";
      r.title = Sprintf("file-%d.md", i);
      r.location = Sprintf("/import/file-%d.md", i);
      r.content = texts[i];
      r.mime = "text/markdown";
      const auto t0 = Clock::now();
      auto got = Capture(Context::Background(), **service, std::move(r));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!got && got.error().Is(kErrInvalidProtectedRequest)) {
        ++refused;
        continue;
      }
      if (!got) return state.SkipWithError(got.error().Text().c_str());
      per_file.push_back(ms);
      captured_bytes += static_cast<double>(texts[i].size());
    }
    if (refused > 0) std::fprintf(stderr, "BM_ImportFiles/%d: %d of %d files refused as not UTF-8, left out\n",
                                  files_asked, refused, files);
    if (per_file.empty()) return state.SkipWithError("every file was refused");
    const size_t tenth = std::max<size_t>(1, per_file.size() / 10);
    state.counters["first_10pct_ms_per_file"] =
        ImportMedian(std::vector<double>(per_file.begin(), per_file.begin() + static_cast<long>(tenth)));
    state.counters["last_10pct_ms_per_file"] =
        ImportMedian(std::vector<double>(per_file.end() - static_cast<long>(tenth), per_file.end()));
    double total = 0;
    for (double v : per_file) total += v;
    state.counters["mean_ms_per_file"] = total / static_cast<double>(per_file.size());
    state.counters["floor_ms_per_file"] = floor_ms;
    state.counters["files"] = static_cast<double>(per_file.size());
    state.counters["refused_files"] = refused;
    state.counters["corpus_mib"] = captured_bytes / (1 << 20);
    state.counters["objects"] = static_cast<double>((*service)->store().Status().object_count);
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    state.counters["peak_before_import_mib"] = static_cast<double>(before.ru_maxrss) / 1024.0;
    service->reset();

    // The next start of the program over what the import made, in this process with
    // the import's memory given back: the open (the store loaded and its files
    // verified), then its first commit, which checks every rule over the whole state
    // once and keeps what the checks of the commits after it read. Their peaks are
    // read over the resident size before the open (the program and the texts it holds).
    malloc_trim(0);
    const double rss_before_open = knowledge::bench::ResidentMiB();
    knowledge::bench::ResetPeakResident();
    const auto o0 = Clock::now();
    auto reopened_store = OpenForStateDir(dir + "/state");
    if (!reopened_store) return state.SkipWithError(reopened_store.error().Text().c_str());
    auto reopened = NewService(std::move(*reopened_store), ImportHooks());
    if (!reopened) return state.SkipWithError(reopened.error().Text().c_str());
    const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - o0).count();
    const double open_peak = knowledge::bench::PeakResidentMiB();
    CaptureRequest next;
    next.source_type = "file";
    next.title = "file-after-open.md";
    next.location = "/import/file-after-open.md";
    next.content = ImportText(rng, files);
    next.mime = "text/markdown";
    const auto c0 = Clock::now();
    auto got = Capture(Context::Background(), **reopened, std::move(next));
    if (!got) return state.SkipWithError(got.error().Text().c_str());
    const double commit_ms = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
    state.counters["rss_before_open_mib"] = rss_before_open;
    state.counters["open_ms"] = open_ms;
    state.counters["open_peak_over_program_mib"] = open_peak - rss_before_open;
    state.counters["first_commit_after_open_ms"] = commit_ms;
    state.counters["open_commit_peak_over_program_mib"] = knowledge::bench::PeakResidentMiB() - rss_before_open;
    state.counters["held_after_commit_mib"] = knowledge::bench::ResidentMiB() - rss_before_open;
    reopened->reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
BENCHMARK(BM_ImportFiles)->Arg(1500)->Arg(6000)->Arg(24000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrune::knowledge::capture
