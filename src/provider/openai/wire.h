// Pieces that both streaming clients (this one and the Anthropic one) share: JSON
// text written as Go's encoder writes it, the hand-over of chunks to the reader,
// and the idle watchdog of a streamed response.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/provider.h"

namespace kestrune::provider::openai::wire {

// Appends s as a JSON string (Go's escaping, HTML characters escaped).
void AppendString(std::string& out, std::string_view s);
// Appends "key": (with the leading comma unless first).
void AppendKey(std::string& out, std::string_view key, bool& first);

// Go's encoding of a json.RawMessage: raw with insignificant white space removed
// and <, >, &, U+2028, U+2029 inside strings escaped; fails when raw is not JSON.
Error AppendRaw(std::string& out, std::string_view raw);

// Runs producer(ctx, ch) on a task of its own and returns ch to the reader; ch is
// closed when producer returns. The stream owns the task: once the reader drops its
// last reference, the producer's context is cancelled and the task joined, so a
// reader that walks away never leaves a producer behind.
ChunkStream StartProducer(const Context& ctx, std::function<void(const Context&, Channel<Chunk>&)> producer,
                          size_t capacity = 0);

// A JSON decoding failure of a service's reply without the piece of that reply the
// parser quotes ("; last read: ..."), so no response text travels on in the error.
Error SafeJsonError(const Error& err);

// Hands chunk to the reader of ch; false when ctx ended first (nothing delivered).
bool SendChunk(const Context& ctx, Channel<Chunk>& ch, Chunk chunk);

// Ends a silent stream: when no Activity came for the idle limit it marks the
// stream stalled and calls close_body, which makes the blocked line reader fail at
// once. Activity never blocks. The watchdog's task ends with Stop or destruction.
class Watchdog {
 public:
  Watchdog(std::chrono::nanoseconds idle, std::function<void()> close_body);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Activity();
  void Stop();
  bool stalled() const { return stalled_.load(); }

 private:
  void Run();

  const std::chrono::nanoseconds idle_;
  std::function<void()> close_body_;
  std::atomic<int64_t> last_;  // steady-clock nanoseconds of the last activity
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// "%s: stream stalled — no data for %s, connection likely dropped".
Error StallError(std::string_view client, std::chrono::nanoseconds idle);

}  // namespace kestrune::provider::openai::wire
