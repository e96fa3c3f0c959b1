// Test parts for the flush machinery: timers that fire only when the test says so,
// and a tab that names its model, profile and session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/telemetry/flush.h"

namespace kestrune::desktop::telemetry::testing {

class FakeTimers {
 public:
  TelemetryAfterFunc Factory() {
    return [this](std::chrono::milliseconds delay, std::function<void()> callback) {
      auto timer = std::make_shared<Timer>();
      timer->delay = delay;
      timer->callback = std::move(callback);
      std::lock_guard lock(mu_);
      timers_.push_back(timer);
      return timer;
    };
  }

  // Timers neither stopped nor fired.
  std::vector<std::chrono::milliseconds> Pending() {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& t : timers_) {
      if (t->Waiting()) out.push_back(t->delay);
    }
    return out;
  }

  size_t Made() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

  // Fires every waiting timer, as the system would once their time has come.
  void FireAll() {
    std::vector<std::shared_ptr<Timer>> due;
    {
      std::lock_guard lock(mu_);
      for (const auto& t : timers_) {
        if (t->Claim()) due.push_back(t);
      }
    }
    for (const auto& t : due) t->callback();
  }

 private:
  struct Timer : TelemetryTimer {
    std::chrono::milliseconds delay{};
    std::function<void()> callback;
    std::mutex mu;
    bool done = false;

    bool Stop() override { return Claim(); }
    bool Claim() {
      std::lock_guard lock(mu);
      return !std::exchange(done, true);
    }
    bool Waiting() {
      std::lock_guard lock(mu);
      return !done;
    }
  };

  std::mutex mu_;
  std::vector<std::shared_ptr<Timer>> timers_;
};

struct FakeTab : TabView {
  std::string model = "model-a";
  std::string profile = "standard";
  std::string session_path;

  std::string TelemetryModel() const override { return model; }
  std::string TelemetryProfile() const override { return profile; }
  std::string ControllerSessionPath() const override { return session_path; }
};

// What a tab's event sink does with one event.
inline void Emit(const std::shared_ptr<TabTelemetry>& telemetry, const TabView& tab, const event::Event& ev) {
  RecordEventTelemetry(ev, [&] { return telemetry->LockTelemetryTransaction(tab); });
}

}  // namespace kestrune::desktop::telemetry::testing
