// The store's reload on stores of 10,000 and 100,000 live objects with 100 and 1,000
// commits of history: `Open`, and a one-object commit (which reloads the whole chain
// and checks the invariants over every live object), measured beside SHA-256 over the
// same bytes a reload re-hashes: every manifest and every object file (the goal: at
// most twice that floor). The rows of `Open` and of the first commit after an open
// hash that floor again after each of their steps and give the medians of both and of
// their ratio (over_floor), which a shared machine's changing load moves far less than
// rows measured apart. An open cannot hash those bytes without reading their files,
// so its row also reads and hashes every one of them beside each open, on as many
// threads as the store reads with (read_floor_ms, over_read_floor), and says how far
// the process's peak memory rose during the open and what the open store holds.
// Also measured: the latency of a `Get` while commits run.
// The stores are laid out once per size on tmpfs with the store's own manifest
// encoder and chain hash, and verified by the first `Open`; with
// KESTRUNE_STORE_BENCH_DIR naming a folder on a real file system they are laid out
// there instead, so that a commit's rows show what its syncs cost beside tmpfs. A reload reads and hashes
// on a few threads, so its rows give wall time and the CPU time of every thread; the
// floor hashes on one thread, where the two are the same.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/parallel.h"
#include "knowledge/ids.h"
#include "knowledge/store.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge {
namespace {

struct BenchStoreFixture {
  std::string root;
  std::vector<std::string> hashed;  // the bytes a reload re-hashes
  std::vector<std::pair<std::string, std::string>> files;  // their files: directory, name
  uint64_t commits = 0;
  int next = 0;
  ~BenchStoreFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BenchStoreWriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string BenchStoreSourcePayload(int i, std::string_view prefix = "source-") {
  Source src = testing::ValidSource(Sprintf("%s%07d", prefix, i));
  src.title = Sprintf("Notes on the subject number %d", i);
  return *EncodePayload(src);
}

BenchStoreFixture& BenchStore(int objects, int commits) {
  static std::map<std::pair<int, int>, std::unique_ptr<BenchStoreFixture>> made;
  auto& slot = made[{objects, commits}];
  if (slot) return *slot;
  slot = std::make_unique<BenchStoreFixture>();
  BenchStoreFixture& f = *slot;
  const char* parent = ::getenv("KESTRUNE_STORE_BENCH_DIR");
  f.root = Sprintf("%s/kestrune-store-bench-%d-%d-%d", parent && *parent ? parent : "/dev/shm",
                   static_cast<int>(::getpid()), objects, commits);
  std::filesystem::remove_all(f.root);
  for (const char* dir : {"", "/commits", "/objects", "/quarantine", "/jobs", "/projections"}) {
    ::mkdir((f.root + dir).c_str(), 0700);
  }
  std::string previous;
  int written = 0;
  for (int c = 1; c <= commits; ++c) {
    detail::commitManifest m;
    m.sequence = static_cast<uint64_t>(c);
    m.previous_hash = previous;
    m.operation_id = Sprintf("op-bench-%d", c);
    m.committed_at = testing::kFixtureT1;
    const int end = static_cast<int>(static_cast<int64_t>(objects) * c / commits);
    for (; written < end; ++written) {
      std::string payload = BenchStoreSourcePayload(written);
      std::string hash = hashBytes(payload);
      std::string shard = f.root + "/objects/" + hash.substr(0, 2);
      ::mkdir(shard.c_str(), 0700);
      BenchStoreWriteFile(shard + "/" + hash + ".json", payload);
      f.files.emplace_back(shard, hash + ".json");
      m.mutations.push_back({std::string(kMutationUpsert), "source", Sprintf("source-%07d", written), hash});
      f.hashed.push_back(std::move(payload));
    }
    m.request_hash = detail::manifestMutationHash(m.reason, m.mutations);  // as a commit records it
    std::string bytes = *detail::encodeManifest(m);
    std::string dir = f.root + Sprintf("/commits/%020d", c);
    ::mkdir(dir.c_str(), 0700);
    BenchStoreWriteFile(dir + "/manifest.json", bytes);
    f.files.emplace_back(dir, "manifest.json");
    previous = chainHash(previous, bytes);
    f.hashed.push_back(std::move(bytes));
  }
  f.commits = static_cast<uint64_t>(commits);
  f.next = objects;
  // A store is read some time after it was written: a file changed within the last
  // moments is read again by the reload of a commit, however recently it was verified.
  std::this_thread::sleep_for(std::chrono::nanoseconds(detail::knowledgeStampSettleNanos()) +
                              std::chrono::milliseconds(100));
  auto store = Store::Open(f.root);  // writes HEAD and verifies the layout once
  if (!store || (*store)->Status().read_only || (*store)->Status().object_count != objects) std::abort();
  return f;
}

void BenchStoreArgs(benchmark::internal::Benchmark* b) {
  for (int objects : {10000, 100000})
    for (int commits : {100, 1000}) b->Args({objects, commits});
}

double BenchStoreMillis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The floor once: SHA-256 over every byte a reload re-hashes, on this thread. The
// bytes are hashed once before, untimed, so that they are in the caches as far as
// they fit, as in the floor's own row: else the open or commit just before, which
// fills them with its own data, would make the floor of a small store seem slower.
double BenchStoreFloorMillis(const BenchStoreFixture& f) {
  for (const std::string& b : f.hashed) benchmark::DoNotOptimize(hashBytes(b));
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& b : f.hashed) benchmark::DoNotOptimize(hashBytes(b));
  return BenchStoreMillis(start);
}

// The other floor: every one of those files opened through its folder (held open),
// read and closed, and its bytes hashed, on as many threads as a store's reload reads
// with (sixteen and the calling thread when each may have a descriptor table of its
// own, else eight and it), each thread with a table of its own as the store's.
// Nothing else: no status of the file, no record of what was read.
struct BenchStoreReadFloor {
  std::map<std::string, int> dirs;
  std::vector<std::pair<int, const char*>> at;
  explicit BenchStoreReadFloor(const BenchStoreFixture& f) {
    for (const auto& [dir, name] : f.files) {
      auto [it, fresh] = dirs.try_emplace(dir, -1);
      if (fresh) it->second = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      at.emplace_back(it->second, name.c_str());
    }
  }
  ~BenchStoreReadFloor() {
    for (const auto& [dir, fd] : dirs) ::close(fd);
  }
  BenchStoreReadFloor(const BenchStoreReadFloor&) = delete;
  BenchStoreReadFloor& operator=(const BenchStoreReadFloor&) = delete;

  double Millis() const {
    const size_t threads = (PrivateDescriptorTables() ? 16 : 8) + 1;
    std::atomic<size_t> failed{0};
    const auto start = std::chrono::steady_clock::now();
    ParallelForFiles(
        at.size(), 64, threads,
        [&](size_t i) {
          const int fd = ::openat(at[i].first, at[i].second, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
          if (fd < 0) {
            failed.fetch_add(1, std::memory_order_relaxed);
            return;
          }
          std::array<char, 16 << 10> buffer;
          std::string larger;
          ssize_t n = ::read(fd, buffer.data(), buffer.size());
          std::string_view bytes(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
          if (n == static_cast<ssize_t>(buffer.size())) {
            // A manifest: the rest after the first buffer.
            larger.assign(buffer.data(), buffer.size());
            for (;;) {
              const size_t have = larger.size();
              larger.resize(have * 2);
              n = ::read(fd, larger.data() + have, larger.size() - have);
              larger.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
              if (n <= 0) break;
            }
            bytes = larger;
          }
          ::close(fd);
          benchmark::DoNotOptimize(hashBytes(bytes));
        },
        [] {});
    if (failed.load() != 0) std::abort();
    return BenchStoreMillis(start);
  }
};

double BenchStoreMedian(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// What a row measures beside its floor, one pair per iteration: the measured step,
// then the floor, so that both meet the same load on a shared machine, where a floor
// measured in a row of its own, seconds earlier or later, may meet another. The
// counters are the medians of the steps (median_ms), of the floors (floor_ms) and of
// each step over the floor measured right after it (over_floor): the goal is that
// last at 2 or less.
struct BenchStoreBesideFloor {
  std::vector<double> steps, floors, ratios, read_floors, read_ratios;
  void Add(double step_ms, double floor_ms) {
    steps.push_back(step_ms);
    floors.push_back(floor_ms);
    ratios.push_back(floor_ms > 0 ? step_ms / floor_ms : 0);
  }
  // The floor that reads the files too, measured right after the other.
  void AddRead(double step_ms, double read_floor_ms) {
    read_floors.push_back(read_floor_ms);
    read_ratios.push_back(read_floor_ms > 0 ? step_ms / read_floor_ms : 0);
  }
  void Report(benchmark::State& state) const {
    state.counters["median_ms"] = BenchStoreMedian(steps);
    state.counters["floor_ms"] = BenchStoreMedian(floors);
    state.counters["over_floor"] = BenchStoreMedian(ratios);
    if (!read_floors.empty()) {
      state.counters["read_floor_ms"] = BenchStoreMedian(read_floors);
      state.counters["over_read_floor"] = BenchStoreMedian(read_ratios);
    }
  }
};

void ResetStorePeak();
double StorePeakMiB();
double StoreResidentMiB();

// Only the opening is timed: closing the store (its indexes freed, the payloads it
// kept wiped) is left out of the rows and shown as the counter close_ms; the floors
// are hashed after each close, beside the open before it. Before each open the heap's
// free pages are given back, so that the memory the open takes shows: open_peak_mib,
// the median of how far the process's peak resident size rose above what it held
// before; open_kept_mib, what it held above that once open; kept_bytes_per_object,
// the heap the open store holds (what the allocator counts in use) per live object.
void BM_StoreOpen(benchmark::State& state) {
  BenchStoreFixture& f = BenchStore(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const BenchStoreReadFloor read_floor(f);
  double close_ms = 0;
  BenchStoreBesideFloor beside;
  std::vector<double> peaks, kept, kept_heap;
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    ResetStorePeak();
    const double resident_before = StoreResidentMiB();
    const double heap_before = static_cast<double>(::mallinfo2().uordblks);
    state.ResumeTiming();
    const auto opening = std::chrono::steady_clock::now();
    auto store = Store::Open(f.root);
    if (!store) state.SkipWithError(store.error().Text().c_str());
    benchmark::DoNotOptimize(store);
    const double open_ms = BenchStoreMillis(opening);
    state.PauseTiming();
    peaks.push_back(StorePeakMiB() - resident_before);
    kept.push_back(StoreResidentMiB() - resident_before);
    kept_heap.push_back(static_cast<double>(::mallinfo2().uordblks) - heap_before);
    const auto closing = std::chrono::steady_clock::now();
    store = Fail(Error::New("closed"));
    close_ms += BenchStoreMillis(closing);
    beside.Add(open_ms, BenchStoreFloorMillis(f));
    beside.AddRead(open_ms, read_floor.Millis());
    state.ResumeTiming();
  }
  state.counters["close_ms"] = benchmark::Counter(close_ms, benchmark::Counter::kAvgIterations);
  state.counters["open_peak_mib"] = BenchStoreMedian(peaks);
  state.counters["open_kept_mib"] = BenchStoreMedian(kept);
  state.counters["kept_bytes_per_object"] = BenchStoreMedian(kept_heap) / static_cast<double>(state.range(0));
  beside.Report(state);
}
BENCHMARK(BM_StoreOpen)->Apply(BenchStoreArgs)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The process's peak resident memory in MiB since the last ResetStorePeak (Linux's
// VmHWM, which writing 5 to clear_refs sets back to the present size).
void ResetStorePeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double StorePeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
double StoreResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Each iteration adds one source; the store grows by a few objects over the run. The
// first commit after the open prepares what the later ones reuse, so it is made before
// the timed ones and shown on its own as the counter first_commit_ms: timed with them,
// on a large store it was the only iteration the run made.
void BM_StoreCommitOneObject(benchmark::State& state) {
  BenchStoreFixture& f = BenchStore(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto store = Store::Open(f.root);
  if (!store) return state.SkipWithError(store.error().Text().c_str());
  auto commit_one = [&]() -> bool {
    CommitRequest r;
    r.mutations.push_back(*NewUpsertPayload("source", Sprintf("source-%07d", f.next), BenchStoreSourcePayload(f.next)));
    ++f.next;
    auto result = (*store)->Commit(Context::Background(), r);
    if (!result) state.SkipWithError(result.error().Text().c_str());
    return result.has_value();
  };
  ResetStorePeak();
  const double resident_before = StoreResidentMiB();
  const auto first = std::chrono::steady_clock::now();
  if (!commit_one()) return;
  state.counters["first_commit_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
  // How far above what the process held before it the first commit's peak rose, and
  // what it still holds after it.
  state.counters["first_commit_peak_mib"] = StorePeakMiB() - resident_before;
  state.counters["first_commit_kept_mib"] = StoreResidentMiB() - resident_before;
  for (auto _ : state) {
    if (!commit_one()) break;
  }
}
BENCHMARK(BM_StoreCommitOneObject)
    ->Apply(BenchStoreArgs)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The first commit after an open alone, again and again: each iteration opens the store
// (not timed), makes one commit of one object, which reloads and checks every live
// object whole (timed), closes the store and hashes the floor beside it. The store
// grows by one object per iteration.
void BM_StoreFirstCommit(benchmark::State& state) {
  BenchStoreFixture& f = BenchStore(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  BenchStoreBesideFloor beside;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = Store::Open(f.root);
    if (!store) {
      state.SkipWithError(store.error().Text().c_str());
      break;
    }
    CommitRequest r;
    r.mutations.push_back(*NewUpsertPayload("source", Sprintf("source-%07d", f.next), BenchStoreSourcePayload(f.next)));
    ++f.next;
    state.ResumeTiming();
    const auto committing = std::chrono::steady_clock::now();
    auto result = (*store)->Commit(Context::Background(), r);
    const double commit_ms = BenchStoreMillis(committing);
    state.PauseTiming();
    if (!result) {
      state.SkipWithError(result.error().Text().c_str());
      break;
    }
    store = Fail(Error::New("closed"));
    beside.Add(commit_ms, BenchStoreFloorMillis(f));
    state.ResumeTiming();
  }
  beside.Report(state);
}
BENCHMARK(BM_StoreFirstCommit)
    ->Apply(BenchStoreArgs)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The floor: SHA-256 over the manifests and object files of the fixture, in memory.
void BM_StoreReloadHashFloor(benchmark::State& state) {
  BenchStoreFixture& f = BenchStore(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  int64_t bytes = 0;
  for (const std::string& b : f.hashed) bytes += static_cast<int64_t>(b.size());
  for (auto _ : state) {
    for (const std::string& b : f.hashed) benchmark::DoNotOptimize(hashBytes(b));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_StoreReloadHashFloor)->Apply(BenchStoreArgs)->Unit(benchmark::kMillisecond);

// What a reload cannot do without before it hashes: each of those files opened
// through its directory (held open), looked at, read and closed, on one thread
// (third argument 1), shared by eight threads on the process's one descriptor table
// (8, fourth argument 0), and by sixteen with a table each, as the store shares them
// (16, 1). Reading a file takes four system calls, which on a virtual machine cost
// several times the hashing of its few hundred bytes, and threads sharing a table
// wait for one another on its lock.
void BM_StoreReloadFileSyscalls(benchmark::State& state) {
  BenchStoreFixture& f = BenchStore(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::map<std::string, int> dirs;
  std::vector<std::pair<int, const char*>> at;
  for (const auto& [dir, name] : f.files) {
    auto [it, fresh] = dirs.try_emplace(dir, -1);
    if (fresh) it->second = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    at.emplace_back(it->second, name.c_str());
  }
  const size_t threads = static_cast<size_t>(state.range(2));
  const bool private_tables = state.range(3) != 0;
  for (auto _ : state) {
    std::atomic<size_t> bytes{0};
    auto read = [&](size_t i) {
      const int fd = ::openat(at[i].first, at[i].second, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      struct stat st {};
      ::fstat(fd, &st);
      std::string buffer(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      ::close(fd);
      bytes.fetch_add(n > 0 ? static_cast<size_t>(n) : 0, std::memory_order_relaxed);
    };
    if (private_tables) {
      ParallelForFiles(at.size(), 64, threads, read, [] {});
    } else {
      ParallelFor(at.size(), 64, threads, read);
    }
    benchmark::DoNotOptimize(bytes.load());
  }
  for (const auto& [dir, fd] : dirs) ::close(fd);
}
BENCHMARK(BM_StoreReloadFileSyscalls)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int objects : {10000, 100000}) {
        b->Args({objects, 100, 1, 0});
        b->Args({objects, 100, 8, 0});
        b->Args({objects, 100, 16, 1});
      }
    })
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// One Get on a store of 10,000 objects, alone (arg 0) and while another thread commits
// one object after another (arg 1): a Get waits for the commit that holds the lock.
void BM_StoreGetLatency(benchmark::State& state) {
  BenchStoreFixture& f = BenchStore(10000, 100);
  auto opened = Store::Open(f.root);
  if (!opened) return state.SkipWithError(opened.error().Text().c_str());
  std::shared_ptr<Store> store = std::move(*opened);
  std::atomic<bool> stop{false};
  std::thread writer;
  if (state.range(0) == 1) {
    writer = std::thread([&, first = f.next] {
      for (int i = first; !stop.load(); ++i) {
        CommitRequest r;
        r.mutations.push_back(*NewUpsertPayload("source", Sprintf("source-w%07d", i), BenchStoreSourcePayload(i, "source-w")));
        (void)store->Commit(Context::Background(), r);
      }
    });
  }
  int i = 0;
  for (auto _ : state) {
    auto got = store->Get("source", Sprintf("source-%07d", i++ % 10000));
    if (!got) state.SkipWithError(got.error().Text().c_str());
  }
  stop = true;
  if (writer.joinable()) writer.join();
}
BENCHMARK(BM_StoreGetLatency)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kestrune::knowledge
