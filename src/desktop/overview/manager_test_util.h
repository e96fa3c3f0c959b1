// The overview manager's tests' fixture: an environment the test sets, a scan that a
// latch holds and releases, and an emitter that records every event.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/overview/manager.h"

namespace kestrune::desktop::overview::testing {

struct EmittedEvent {
  std::string name;
  Json payload;
};

// Blocks each scan until the test lets one (or all) pass; a scan whose context ends
// while held fails with the context's error, unless told to hold on regardless.
class ScanLatch {
 public:
  void Release(int n = 1) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  // Waits for the n-th scan to have started.
  void AwaitStarted(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ >= n; }))
        << "awaited scan " << n << ", started " << started_;
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Returns false when ctx ended first (after holding on for release when asked).
  bool Pass(const Context& ctx, bool hold_after_cancel) {
    DoneRegistration woken = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || permits_ > 0 || (ctx.Done() && !hold_after_cancel); });
    if (ctx.Done() && !hold_after_cancel) return false;
    if (!open_) --permits_;
    return !ctx.Done();
  }
  void NotifyAll() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int permits_ = 0;
  bool open_ = false;
};

class ManagerFixture : public ::testing::Test {
 protected:
  // What the fake scan does, set before the manager is made or under mu_.
  struct ScanScript {
    int64_t records = 3;
    int64_t generated_at = 1000;
    bool fail = false;
    bool throws = false;
    bool hold_after_cancel = false;
    std::function<void()> after_latch;  // runs once the latch let the scan go or it ended
    std::function<void()> during;       // runs inside a scan that passed the latch
    bool keep_environment = false;      // the scan's environment becomes the current one
    std::function<void(SettingsOverviewCachedValue&)> shape;  // changes the value the scan gives
  };

  SettingsOverviewManagerDeps Deps() {
    SettingsOverviewManagerDeps d;
    d.capture_environment =
        [this](const Context& ctx,
               const NormalizedSettingsOverviewRequest&) -> Result<SettingsOverviewEnvironment> {
      if (ctx.Done()) return Fail(ctx.Err());
      std::lock_guard lock(mu_);
      ++captures_;
      if (capture_fails_) return Fail(Error::New("capture failed"));
      return env_;
    };
    d.scan_and_aggregate =
        [this](const Context& ctx, const NormalizedSettingsOverviewRequest& request,
               const SettingsOverviewEnvironment& env,
               const SettingsOverviewProgress& progress) -> Result<SettingsOverviewComputation> {
      ScanScript script;
      {
        std::lock_guard lock(mu_);
        script = script_;
        scanned_requests_.push_back(request);
      }
      bool passed = latch_.Pass(ctx, script.hold_after_cancel);
      if (script.after_latch) script.after_latch();
      if (!passed) return Fail(ctx.Err() ? ctx.Err() : Error::New("cancelled"));
      if (script.keep_environment) {
        std::lock_guard lock(mu_);
        env_ = env;
      }
      if (script.during) script.during();
      if (script.throws) throw std::runtime_error("scan blew up");
      for (int64_t n = 1; n <= script.records; ++n) progress(n);
      if (script.fail) return Fail(Error::New("disk on fire"));
      SettingsOverviewComputation out;
      out.value = ValidValue();
      out.value.generated_at = script.generated_at;
      out.value.skipped_records = static_cast<int64_t>(env.roots.size());
      if (script.shape) script.shape(out.value);
      out.manifest.persistable = true;
      out.manifest.fingerprint = fingerprint_;
      return out;
    };
    d.emit = [this](const Context&, std::string_view name, const Json& payload) -> Error {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), payload});
      events_cv_.notify_all();
      return {};
    };
    d.now = [] { return Time::UnixMilli(5000); };
    return d;
  }

  // A value the persisted cache accepts: every count known, no lists.
  static SettingsOverviewCachedValue ValidValue() {
    SettingsOverviewCachedValue v;
    v.generated_at = 1000;
    auto& t = v.totals;
    for (auto* n : {&t.total_tokens, &t.task_count, &t.longest_task_ms, &t.active_days,
                    &t.current_streak_days, &t.longest_streak_days, &t.recovery_count})
      *n = SettingsNullableInt64View::Known(0);
    t.cache_hit_rate = SettingsNullableFloat64View::Unknown("insufficient_samples");
    return v;
  }

  static NormalizedSettingsOverviewRequest Request(const std::string& range = "30d", bool force = false) {
    return *NormalizeSettingsOverviewRequest("ov1:" + range + ":day:all", range, "day", "all", force);
  }

  // What a fixture adds to the fake operations (the persisted cache's).
  virtual void Extend(SettingsOverviewManagerDeps&) {}
  std::unique_ptr<SettingsOverviewManager> New() {
    SettingsOverviewManagerDeps d = Deps();
    Extend(d);
    return std::make_unique<SettingsOverviewManager>(std::move(d));
  }
  void Make() { m_ = New(); }
  void TearDown() override {
    latch_.Open();
    m_.reset();
  }
  std::future<Result<SettingsOverviewView>> GetAsync(NormalizedSettingsOverviewRequest request,
                                                     Context ctx = Context::Background()) {
    return std::async(std::launch::async, [this, request, ctx] { return m_->Get(ctx, request); });
  }
  static void AwaitReady(std::future<Result<SettingsOverviewView>>& f) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a Get never ended";
  }

  // Waits until n requests wait on jobs.
  void AwaitWaiting(int64_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_->WaitingRequests() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "awaited " << n << " waiting requests";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<EmittedEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until n events named name have come.
  std::vector<EmittedEvent> AwaitEvents(std::string_view name, size_t n) {
    std::unique_lock lock(mu_);
    auto count = [&] {
      size_t c = 0;
      for (const auto& e : events_) c += e.name == name;
      return c;
    };
    EXPECT_TRUE(events_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return count() >= n; }))
        << "awaited " << n << " of " << name << ", got " << count();
    std::vector<EmittedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void SetScript(ScanScript s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  void SetCivilDate(std::string date) {
    std::lock_guard lock(mu_);
    env_.civil_date = std::move(date);
  }

  std::mutex mu_;
  std::condition_variable events_cv_;
  SettingsOverviewEnvironment env_ = [] {
    SettingsOverviewEnvironment e;
    e.roots.push_back({"/sessions", "/sessions", {}});
    e.timezone_id = "tz";
    e.civil_date = "2026-12-19";
    e.now = Time::UnixMilli(4000);
    return e;
  }();
  SettingsOverviewFingerprint fingerprint_ = [] {
    SettingsOverviewFingerprint f{};
    f[0] = 7;
    f[1] = 0xab;  // a letter digit, so its hex has a case
    return f;
  }();
  bool capture_fails_ = false;
  int captures_ = 0;
  ScanScript script_;
  std::vector<NormalizedSettingsOverviewRequest> scanned_requests_;
  std::vector<EmittedEvent> events_;
  ScanLatch latch_;
  // Last: its jobs use everything above.
  std::unique_ptr<SettingsOverviewManager> m_;
};

}  // namespace kestrune::desktop::overview::testing
