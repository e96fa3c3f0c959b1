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
  };

  SettingsOverviewManagerDeps Deps() {
    SettingsOverviewManagerDeps d;
    d.capture_environment = [this](const Context& ctx,
                                   const NormalizedSettingsOverviewRequest&) -> Result<SettingsOverviewEnvironment> {
      if (ctx.Done()) return Fail(ctx.Err());
      std::lock_guard lock(mu_);
      ++captures_;
      if (capture_fails_) return Fail(Error::New("capture failed"));
      return env_;
    };
    d.scan_and_aggregate = [this](const Context& ctx, const NormalizedSettingsOverviewRequest& request,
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
      out.value.generated_at = script.generated_at;
      out.value.skipped_records = static_cast<int64_t>(env.roots.size());
      out.value.partial_reasons = {};
      out.manifest.persistable = true;
      out.manifest.fingerprint[0] = 7;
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

  static NormalizedSettingsOverviewRequest Request(const std::string& range = "30d", bool force = false) {
    return *NormalizeSettingsOverviewRequest("ov1:" + range + ":day:all", range, "day", "all", force);
  }

  void Make() { m_ = std::make_unique<SettingsOverviewManager>(Deps()); }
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
