// Reconnect loops for chat adapters: run a connection again and again with growing
// pauses until the adapter's context ends, and a pause that the context can cut short.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "bot/types.h"

namespace kestrune::bot {

struct RetryConfig {
  // 0 or less takes the default: 1 s, 30 s and 60 s.
  std::chrono::nanoseconds initial_delay{0};
  std::chrono::nanoseconds max_delay{0};
  // A run that lasted this long starts the back-off over.
  std::chrono::nanoseconds reset_after{0};
};

// Waits for d; false when ctx ended first (also for a d of 0 on an ended context).
bool SleepCtx(const Context& ctx, std::chrono::nanoseconds d);

// What RunWithRetry measures and waits with; tests hand in their own.
struct RetryEnv {
  const Clock* clock = nullptr;
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep;
};

// Runs connect until ctx ends, logging each failure or closed connection under name
// and pausing 1, 2, 4 ... up to the maximum between runs. Never fails.
void RunWithRetry(const Context& ctx, const std::string& name, RetryConfig cfg,
                  const std::function<Error(const Context&)>& connect, const RetryEnv& env = {});

// What an adapter's reconnect loop last met, for its Trouble: the failure it is
// retrying after, from that failure until the connection is up again. Safe from any
// thread.
class ConnectionTrouble {
 public:
  // A failed connect or a connection that broke (callers leave out what a context's
  // end made fail: that is no failure); an empty err changes nothing.
  void Failed(const Error& err);
  void Connected();
  AdapterTrouble Get() const;

 private:
  mutable std::mutex mu_;
  AdapterTrouble trouble_;
};

}  // namespace kestrune::bot
