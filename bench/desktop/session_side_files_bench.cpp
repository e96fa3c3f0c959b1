// The side-file work on a tab's event path and in topic lookups: one turn end's
// transcript display record into a directory file of 200 sessions x 50 turns x 20
// messages, beside one durable write of the same bytes (goal: at most twice that);
// and the topic index of an unchanged directory of 2,000 sessions, beside a bare
// listing with one fstatat per entry (goal: at most 1.5 times that) and beside a
// build that loads every sidecar.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/store/branch_meta.h"
#include "base/filepath.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/sessions/topic_session_index.h"
#include "fileutil/atomic_write.h"

namespace {

using namespace kestrune;
using namespace kestrune::desktop;

std::string BenchTempDir(const char* what) {
  std::string tmpl = std::string("/tmp/kestrune-") + what + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

std::string FillTranscriptDisplays(const std::string& dir) {
  SessionTranscriptDisplayMap m;
  for (int s = 0; s < 200; ++s) {
    auto& turns = m["s" + std::to_string(s) + ".jsonl"];
    for (int t = 0; t < 50; ++t) {
      TranscriptDisplayTurn turn{MessageDisplayKey("turn " + std::to_string(t)), 1700000000000 + t, {}};
      for (int k = 0; k < 20; ++k)
        turn.messages.push_back(HistoryMessage::Of(k % 2 ? "tool" : "assistant", "message text " + std::to_string(k)));
      turns.push_back(std::move(turn));
    }
  }
  (void)SaveSessionTranscriptDisplays(dir, m);
  std::ifstream in(dir + "/.transcript-display.json");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_RecordTranscriptDisplayTurn(benchmark::State& state) {
  std::string dir = BenchTempDir("tdisplay");
  FillTranscriptDisplays(dir);
  std::vector<HistoryMessage> turn{HistoryMessage::Of("assistant", "the answer")};
  int64_t n = 0;
  // The first record of a process reads the file; turn ends after it are measured.
  (void)RecordSessionTranscriptDisplayTurn(dir, "s7.jsonl", "new turn", ++n, turn);
  for (auto _ : state)
    benchmark::DoNotOptimize(RecordSessionTranscriptDisplayTurn(dir, "s7.jsonl", "new turn", ++n, turn));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordTranscriptDisplayTurn)->Unit(benchmark::kMillisecond);

void BM_AtomicWriteOfTheSameBytes(benchmark::State& state) {
  std::string dir = BenchTempDir("tdisplay-floor");
  std::string bytes = FillTranscriptDisplays(dir);
  for (auto _ : state) benchmark::DoNotOptimize(fileutil::AtomicWriteFile(dir + "/copy.json", bytes, 0600));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AtomicWriteOfTheSameBytes)->Unit(benchmark::kMillisecond);

std::string FillSessions(int n) {
  std::string dir = BenchTempDir("topicindex");
  for (int i = 0; i < n; ++i) {
    std::string path = dir + "/s" + std::to_string(i) + ".jsonl";
    std::ofstream(path) << "";
    agent::BranchMeta meta;
    meta.topic_id = "topic_" + std::to_string(i % 100);
    (void)agent::SaveBranchMeta(path, meta);
  }
  return dir;
}

void BM_TopicIndexUnchanged2000(benchmark::State& state) {
  std::string dir = FillSessions(2000);
  (void)TopicSessionIndexForDir(dir);
  for (auto _ : state) benchmark::DoNotOptimize(TopicSessionIndexForDir(dir));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TopicIndexUnchanged2000)->Unit(benchmark::kMillisecond);

void BM_BareListingWithFstatat2000(benchmark::State& state) {
  std::string dir = FillSessions(2000);
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    int64_t total = 0;
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) total += st.st_size;
    }
    ::closedir(d);
    benchmark::DoNotOptimize(total);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BareListingWithFstatat2000)->Unit(benchmark::kMillisecond);

void BM_TopicIndexRebuild2000(benchmark::State& state) {
  std::string dir = FillSessions(2000);
  for (auto _ : state) {
    InvalidateTopicSessionIndex(dir);
    benchmark::DoNotOptimize(TopicSessionIndexForDir(dir));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TopicIndexRebuild2000)->Unit(benchmark::kMillisecond);

}  // namespace
