// Work over many independent items (files to read and hash, sidecars to decode)
// shared by a few threads, as many as the process may really run at once.
//
//   ParallelFor(items.size(), 64, [&](size_t i) { results[i] = load(items[i]); });
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrune {

// The CPUs this process may run on at once: those of its affinity mask, fewer when
// the CPU quota of its control group (or of one above it) allows less, as a container
// limited to two CPUs on a large host does. At least 1; found once per process.
size_t UsableCores();

// The CPUs a cgroup v2 "cpu.max" text ("<quota> <period>" or "max <period>") allows,
// rounded up; none when it sets no limit or cannot be read.
std::optional<size_t> CoresFromCpuMax(std::string_view text);

// Runs f(0) .. f(n-1), each exactly once, taking batch items at a time, on up to
// max_threads threads (and no more than UsableCores()) when n reaches four batches;
// else, or when no thread can be started, on the calling thread alone. f must touch
// only what its own index owns. beside() runs once on the calling thread before it
// joins the work, while the other threads have begun.
//
// When f or beside() throws, no further batch is begun, every thread started is
// joined, and the first exception is thrown again on the calling thread; indices
// not yet begun are then not run. A thread left running would end the process.
//
// started() runs first on each thread started for the work, never on the calling
// thread (ParallelForFiles below gives them their own descriptor tables).
template <class F, class G, class S>
void ParallelFor(size_t n, size_t batch, size_t max_threads, const F& f, const G& beside, const S& started) {
  batch = std::max<size_t>(batch, 1);
  size_t threads = 1;
  if (n >= 4 * batch) threads = std::clamp<size_t>(std::min(UsableCores(), max_threads), 1, (n + batch - 1) / batch);
  std::atomic<size_t> next{0};
  std::mutex failed_mu;
  std::exception_ptr failed;
  auto fail = [&] {
    {
      std::lock_guard lock(failed_mu);
      if (!failed) failed = std::current_exception();
    }
    next.store(n);  // the others stop at their next batch
  };
  auto work = [&](bool pooled) {
    try {
      if (pooled) started();
      for (size_t i; (i = next.fetch_add(batch)) < n;) {
        for (size_t j = i; j < std::min(i + batch, n); ++j) f(j);
      }
    } catch (...) {
      fail();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work, true);
    } catch (const std::system_error&) {
      break;  // fewer threads; those that run share the work
    }
  }
  try {
    beside();
  } catch (...) {
    fail();
  }
  work(false);
  for (std::thread& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
}

template <class F, class G>
void ParallelFor(size_t n, size_t batch, size_t max_threads, const F& f, const G& beside) {
  ParallelFor(n, batch, max_threads, f, beside, [] {});
}

template <class F>
void ParallelFor(size_t n, size_t batch, size_t max_threads, const F& f) {
  ParallelFor(n, batch, max_threads, f, [] {}, [] {});
}

// Whether a thread of this process may take a copy of the process's descriptor table
// of its own (a sandbox's system-call filter may refuse it), so that ParallelForFiles
// repays more threads. Asked once, on a thread of its own.
bool PrivateDescriptorTables();

// Gives the calling thread a copy of the process's descriptor table of its own, when
// PrivateDescriptorTables(); else, or when the kernel refuses, it keeps the shared one.
void TakePrivateDescriptorTable();

// ParallelFor for work that opens, reads and closes many files. Every open and close
// takes the lock of the descriptor table the threads share, and eight threads doing
// little else mostly wait for one another there; so each thread started for the work
// takes a copy of the table of its own, and the calling thread keeps the shared one.
// Hence f must close every descriptor it opens and hand none to another thread (a
// number in one table means nothing in another), and a descriptor the rest of the
// process closes meanwhile keeps its file open until the work ends.
template <class F, class G>
void ParallelForFiles(size_t n, size_t batch, size_t max_threads, const F& f, const G& beside) {
  ParallelFor(n, batch, max_threads, f, beside, [] { TakePrivateDescriptorTable(); });
}

}  // namespace kestrune
