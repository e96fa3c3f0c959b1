// The composer's prompt history over a session directory of 200 sessions x 100
// prompts: the first page of a fresh tape, beside reading every transcript whole once
// (goal: the first page at most a fifth of that, since it reads only as far as the
// page needs), and a following page from the kept tape (goal: less than the first).
// The order of the sessions needs every session's sidecar read once, each one file
// opened, so the first page of a process cannot cost less than that listing, nor
// than the system calls alone of reading the directory and every sidecar
// (BM_PromptHistorySidecarSyscalls), which on a virtual machine with 800 entries in
// the directory come to about a quarter of reading every transcript. The App
// keeps the order between tapes and checks it by the directory's status and each
// sidecar's, so a later tape's first page costs a status per sidecar and the
// transcripts the page shows; the directory's entries are read again only when it
// changed. BM_PromptHistoryFirstCallBesideFloor sets the goal's two figures side by
// side: the first call of a process whose history has never run, and the floor, in
// turns within one run; BM_PromptHistoryFirstCallKeptOrderBesideFloor the same call
// with the order already kept, the least a process that took it over could pay.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "desktop/sessions/prompt_history.h"

namespace {

using namespace kestrune;
using namespace kestrune::desktop;

const std::string& PromptHistoryBenchDir() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/kestrune-prompt-history-XXXXXX";
    std::string d = ::mkdtemp(tmpl.data());
    // 12 MB of transcripts: gone with the process, so that runs do not pile up.
    static std::string made = d;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    for (int s = 0; s < 200; ++s) {
      auto session = agent::NewSession("system prompt");
      for (int p = 0; p < 100; ++p) {
        provider::Message user;
        user.role = "user";
        user.content = "prompt " + std::to_string(p) + " of session " + std::to_string(s) +
                       ": please look at the parser and the tests around it once more";
        user.created_at = 1767225600000 + s * 1000 + p;
        session->Add(user);
        provider::Message reply;
        reply.role = "assistant";
        reply.content = std::string(400, 'a');
        session->Add(reply);
      }
      const std::string path = d + "/s" + std::to_string(s) + ".jsonl";
      (void)agent::Save(*session, path);
      (void)agent::UpdateBranchMetaPreserveUpdated(
          path, [&](agent::BranchMeta& m) { m.updated_at = Time::UnixMilli(1767225600000 + s * 1000); });
    }
    // Sidecars written a moment ago are read again by a kept order until they have
    // settled; the App's sessions were mostly written long before.
    std::this_thread::sleep_for(agent::SessionOrderCache::kSessionOrderSettle +
                                std::chrono::milliseconds(100));
    return d;
  }();
  return dir;
}

// Every transcript of the directory read whole once: the floor the first page is set
// beside.
size_t ReadEveryTranscriptWhole(const std::string& dir) {
  size_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".jsonl") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string data(std::filesystem::file_size(e.path()), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    bytes += static_cast<size_t>(in.gcount());
  }
  return bytes;
}

int64_t NanosReadingEveryTranscript(const std::string& dir) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(ReadEveryTranscriptWhole(dir));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// The nanoseconds of work run in a child forked for it, whose prompt history has never
// run: the first call of a process, with whatever it sets up on first use. -1 when
// the child could not be had.
int64_t NanosInFreshChild(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    work();
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count();
    (void)!::write(fds[1], &ns, sizeof ns);
    ::_exit(0);
  }
  ::close(fds[1]);
  int64_t ns = -1;
  if (pid < 0 || ::read(fds[0], &ns, sizeof ns) != sizeof ns) ns = -1;
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return ns;
}

// The goal itself: the first page of a process's first call beside the floor, taken
// in turns in each iteration so that a load that comes and goes weighs on both alike.
// The call runs in a forked child of this process, whose history code has not run
// (this benchmark is registered first and its parent side never calls it), so the
// call pays for its first-use set-up and the empty kept order; the floor reads the
// same files from the same warm page cache. "ratio" is the first call over the floor.
// The child also pays for copying each page of its parent's it writes to (a second
// call in the same child costs about a sixth less), where a process of its own would
// fault in fresh pages instead.
void RunFirstCallBesideFloor(benchmark::State& state, agent::SessionOrderCache* kept) {
  const std::string& dir = PromptHistoryBenchDir();
  int64_t first_ns = 0, floor_ns = 0;
  for (auto _ : state) {
    const int64_t floor = NanosReadingEveryTranscript(dir);
    const int64_t first = NanosInFreshChild([&] {
      // The order and the tape are what the App keeps for the next call: they are
      // left to the child's exit, so that their teardown is no part of the call.
      auto* order = kept != nullptr ? kept : new agent::SessionOrderCache;
      auto* tape = new Result<PromptHistoryTape>(PromptHistoryTape::Build(dir, "", 1, order));
      if (*tape) benchmark::DoNotOptimize((*tape)->ReadOlder("", 50));
    });
    if (first < 0) return state.SkipWithError("no child for the first call");
    first_ns += first;
    floor_ns += floor;
    state.SetIterationTime(static_cast<double>(first) / 1e9);
  }
  state.counters["floor_ms"] =
      benchmark::Counter(static_cast<double>(floor_ns) / 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = floor_ns > 0 ? static_cast<double>(first_ns) / static_cast<double>(floor_ns) : 0;
}

void BM_PromptHistoryFirstCallBesideFloor(benchmark::State& state) { RunFirstCallBesideFloor(state, nullptr); }
BENCHMARK(BM_PromptHistoryFirstCallBesideFloor)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the first call of a process could cost at best if it started from an order kept
// by an earlier process: the same child as above, but its order already filled (before
// the fork), so that it pays only a status for the directory and one per sidecar, the
// page's transcripts and its display texts. Loading a kept order from disk could only
// add to this; "ratio" is again the call over the floor, in turns within one run.
void BM_PromptHistoryFirstCallKeptOrderBesideFloor(benchmark::State& state) {
  // Left to the process's exit, as the child leaves its tape.
  auto* order = new agent::SessionOrderCache;
  if (!order->List(PromptHistoryBenchDir())) return state.SkipWithError("the order could not be listed");
  RunFirstCallBesideFloor(state, order);
}
BENCHMARK(BM_PromptHistoryFirstCallKeptOrderBesideFloor)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PromptHistoryFirstPage(benchmark::State& state) {
  const std::string& dir = PromptHistoryBenchDir();
  int64_t nonce = 0;
  for (auto _ : state) {
    auto tape = PromptHistoryTape::Build(dir, "", ++nonce);
    benchmark::DoNotOptimize(tape->ReadOlder("", 50));
  }
}
BENCHMARK(BM_PromptHistoryFirstPage)->Unit(benchmark::kMillisecond);

// The first page of a tape built again (after a new session, a rename, ...) over the
// order the App keeps: what every call after the process's first costs.
void BM_PromptHistoryFirstPageKeptOrder(benchmark::State& state) {
  const std::string& dir = PromptHistoryBenchDir();
  agent::SessionOrderCache order;
  (void)order.List(dir);
  int64_t nonce = 0;
  for (auto _ : state) {
    auto tape = PromptHistoryTape::Build(dir, "", ++nonce, &order);
    benchmark::DoNotOptimize(tape->ReadOlder("", 50));
  }
  state.counters["sidecar_reads"] = static_cast<double>(order.LastReads());
}
BENCHMARK(BM_PromptHistoryFirstPageKeptOrder)->Unit(benchmark::kMillisecond);

// The process's first call: the kept order is empty and reads every sidecar.
void BM_PromptHistoryFirstPageFirstCall(benchmark::State& state) {
  const std::string& dir = PromptHistoryBenchDir();
  int64_t nonce = 0;
  for (auto _ : state) {
    agent::SessionOrderCache order;
    auto tape = PromptHistoryTape::Build(dir, "", ++nonce, &order);
    benchmark::DoNotOptimize(tape->ReadOlder("", 50));
  }
}
BENCHMARK(BM_PromptHistoryFirstPageFirstCall)->Unit(benchmark::kMillisecond);

void BM_PromptHistoryFollowingPage(benchmark::State& state) {
  auto tape = PromptHistoryTape::Build(PromptHistoryBenchDir(), "", 1);
  const std::string cursor = tape->ReadOlder("", 50).older_cursor;
  for (auto _ : state) benchmark::DoNotOptimize(tape->ReadOlder(cursor, 50));
}
BENCHMARK(BM_PromptHistoryFollowingPage)->Unit(benchmark::kMillisecond);

// The order of the sessions alone (every sidecar read, as the first page needs it):
// what the first page costs before it reads any transcript.
void BM_PromptHistorySessionOrder(benchmark::State& state) {
  const std::string& dir = PromptHistoryBenchDir();
  for (auto _ : state) benchmark::DoNotOptimize(agent::ListSessionOrder(dir));
}
BENCHMARK(BM_PromptHistorySessionOrder)->Unit(benchmark::kMillisecond);

// The same order kept: the directory's status and every sidecar's looked at.
void BM_PromptHistoryKeptSessionOrder(benchmark::State& state) {
  const std::string& dir = PromptHistoryBenchDir();
  agent::SessionOrderCache order;
  (void)order.List(dir);
  for (auto _ : state) benchmark::DoNotOptimize(order.List(dir));
}
BENCHMARK(BM_PromptHistoryKeptSessionOrder)->Unit(benchmark::kMillisecond);

// What the order of the sessions cannot do without while it reads every sidecar: the
// directory's entries read, and each sidecar opened, looked at, read and closed, with
// nothing decoded, sorted or kept. The first page of a process costs at least this.
void BM_PromptHistorySidecarSyscalls(benchmark::State& state) {
  const std::string& dir = PromptHistoryBenchDir();
  std::string buffer(size_t{64} << 10, '\0');
  for (auto _ : state) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    std::vector<std::string> sidecars;
    while (const struct dirent* ent = ::readdir(d))
      if (std::string_view(ent->d_name).ends_with(".jsonl.meta")) sidecars.emplace_back(ent->d_name);
    ::closedir(d);
    size_t bytes = 0;
    for (const auto& name : sidecars) {
      const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      struct stat st {};
      ::fstat(fd, &st);
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      bytes += n > 0 ? static_cast<size_t>(n) : 0;
      ::close(fd);
    }
    ::close(dir_fd);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PromptHistorySidecarSyscalls)->Unit(benchmark::kMillisecond);

void BM_ReadEveryTranscriptWhole(benchmark::State& state) {
  const std::string& dir = PromptHistoryBenchDir();
  for (auto _ : state) benchmark::DoNotOptimize(ReadEveryTranscriptWhole(dir));
}
BENCHMARK(BM_ReadEveryTranscriptWhole)->Unit(benchmark::kMillisecond);

}  // namespace
