/*
 * Calls a connect function over and over, pausing longer after each run, and keeps an adapter's
 * latest failure for other threads to read. The context is checked before a run, after it and
 * during the pause, so its end stops the loop at each of these points.
 */
#include "bot/connloop.h"

#include "base/log.h"

namespace kestrune::bot {

using namespace std::chrono_literals;

bool SleepCtx(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) return false;
  if (d <= 0ns) return true;
  // WaitFor returns true when the context ended, the opposite of what callers get here.
  return !ctx.WaitFor(std::chrono::duration_cast<Context::Duration>(d));
}

void RunWithRetry(const Context& ctx, const std::string& name, RetryConfig cfg,
                  const std::function<Error(const Context&)>& connect, const RetryEnv& env) {
  if (cfg.initial_delay <= 0ns) cfg.initial_delay = 1s;
  if (cfg.max_delay <= 0ns) cfg.max_delay = 30s;
  if (cfg.reset_after <= 0ns) cfg.reset_after = 60s;
  if (cfg.max_delay < cfg.initial_delay) cfg.max_delay = cfg.initial_delay;
  const Clock& clock = env.clock ? *env.clock : SystemClock();
  auto sleep = env.sleep ? env.sleep : SleepCtx;

  // With a maximum of 30 s, a delay of 16 s is over half of it, so the next is 30 s and not 32 s.
  std::chrono::nanoseconds delay = cfg.initial_delay;
  while (!ctx.Done()) {
    const Time started = clock.Now();
    Error err = connect(ctx);
    // Comes before the logging, so an error caused by the context's end is not reported as a
    // failed connection.
    if (ctx.Done()) return;
    if (err) {
      log::Error(name + " connection failed", {{"err", err}});
    } else {
      log::Warn(name + " connection closed");
    }
    // Done before the pause, so the wait right after a long run is already the short one.
    if (clock.Since(started) >= cfg.reset_after) delay = cfg.initial_delay;
    if (!sleep(ctx, delay)) return;
    // Doubling past the maximum (or past what the type holds) stops at the maximum.
    delay = delay > cfg.max_delay / 2 ? cfg.max_delay : delay * 2;
  }
}

void ConnectionTrouble::Failed(const Error& err) {
  if (!err) return;
  const Time now = SystemClock().Now();
  std::lock_guard lock(mu_);
  trouble_ = {err, now};
}

void ConnectionTrouble::Connected() {
  std::lock_guard lock(mu_);
  trouble_ = {};
}

AdapterTrouble ConnectionTrouble::Get() const {
  std::lock_guard lock(mu_);
  return trouble_;
}

}  // namespace kestrune::bot
