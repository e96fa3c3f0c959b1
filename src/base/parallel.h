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
template <class F, class G>
void ParallelFor(size_t n, size_t batch, size_t max_threads, const F& f, const G& beside) {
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
  auto work = [&] {
    try {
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
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; those that run share the work
    }
  }
  try {
    beside();
  } catch (...) {
    fail();
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
}

template <class F>
void ParallelFor(size_t n, size_t batch, size_t max_threads, const F& f) {
  ParallelFor(n, batch, max_threads, f, [] {});
}

}  // namespace kestrune
