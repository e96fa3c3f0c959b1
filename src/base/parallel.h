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

// Two ParallelForFiles on one set of threads, for work whose second part is known only
// once the calling thread has gone through what the first gives: f1 over n1 indices,
// while between() runs on the calling thread and returns n2; then f2 over n2 indices,
// while beside() runs there. Starting a dozen threads, each with a descriptor table
// of its own, costs about a millisecond on a virtual machine, which two passes over a
// few thousand files paid twice. The second part may begin while indices of the first
// still run (between() waits for what the second needs of them); the calling thread
// joins the first only after between(), and the second after beside(). When n1 is
// too small to repay threads, the first part runs on the calling thread alone and
// the second is a ParallelForFiles of its own. A throw ends the work as ParallelFor's
// does; when between() throws or an index of the first part has thrown by the time it
// returns, no index of the second part runs and beside() is not called.
template <class F1, class B, class F2, class G>
void ParallelForFilesThen(size_t n1, size_t batch1, size_t max_threads, const F1& f1, const B& between, size_t batch2,
                          const F2& f2, const G& beside) {
  batch1 = std::max<size_t>(batch1, 1);
  batch2 = std::max<size_t>(batch2, 1);
  const size_t threads =
      n1 >= 4 * batch1 ? std::clamp<size_t>(std::min(UsableCores(), max_threads), 1, max_threads) : 1;
  if (threads <= 1) {
    size_t n2 = 0;
    ParallelFor(n1, batch1, 1, f1, [&] { n2 = between(); });
    ParallelForFiles(n2, batch2, max_threads, f2, beside);
    return;
  }
  std::atomic<size_t> next1{0}, next2{0};
  size_t n2 = 0;               // published by second
  std::atomic<int> second{0};  // 0: n2 not known yet, 1: run the second part, 2: do not
  std::atomic<bool> stop{false};
  std::mutex failed_mu;
  std::exception_ptr failed;
  auto fail = [&] {
    {
      std::lock_guard lock(failed_mu);
      if (!failed) failed = std::current_exception();
    }
    stop.store(true);  // the others stop at their next batch
  };
  auto has_failed = [&] {
    std::lock_guard lock(failed_mu);
    return failed != nullptr;
  };
  auto first_part = [&] {
    for (size_t i; !stop.load(std::memory_order_relaxed) && (i = next1.fetch_add(batch1)) < n1;) {
      for (size_t j = i; j < std::min(i + batch1, n1); ++j) f1(j);
    }
  };
  auto second_part = [&] {
    for (size_t i; !stop.load(std::memory_order_relaxed) && (i = next2.fetch_add(batch2)) < n2;) {
      for (size_t j = i; j < std::min(i + batch2, n2); ++j) f2(j);
    }
  };
  auto work = [&] {
    try {
      TakePrivateDescriptorTable();
      first_part();
    } catch (...) {
      fail();
    }
    second.wait(0, std::memory_order_acquire);
    if (second.load(std::memory_order_acquire) != 1) return;
    try {
      second_part();
    } catch (...) {
      fail();
    }
  };
  auto publish = [&](int state) {
    second.store(state, std::memory_order_release);
    second.notify_all();
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; those that run share the work
    }
  }
  bool run_second = false;
  try {
    n2 = between();
    run_second = !has_failed();
  } catch (...) {
    fail();
  }
  publish(run_second ? 1 : 2);
  if (run_second) {
    try {
      beside();
    } catch (...) {
      fail();
    }
  }
  try {
    first_part();
    if (run_second) second_part();
  } catch (...) {
    fail();
  }
  for (std::thread& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace kestrune
