// Helpers of the tab event tests: a bounded wait, and consumers, an island and a
// bot sink that write what reaches them into one shared log, so the order of the
// fan-out can be read off.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/services.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_sink.h"
#include "event/event.h"

namespace kestrune::desktop::testing {

// Polls until done() holds; false when it still does not after a minute, which only
// a machine under heavy load (the sanitizers, every test at once) comes near.
inline bool WaitUntil(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Log {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

class LoggingConsumers : public TabEventConsumers {
 public:
  explicit LoggingConsumers(Log* log) : log_(log) {}
  void ResetPlannerDisplayTurn() override { log_->Add("reset-planner"); }
  void RecordTurnStarted(int64_t) override { log_->Add("telemetry-turn-started"); }
  void RecordCapability(const event::Event& e, int64_t) override {
    log_->Add("telemetry-capability " + std::string(event::KindName(e.kind)));
  }
  void RecordUsage(const event::Event&) override { log_->Add("telemetry-usage"); }
  void RecordTurnDone(const event::Event&, int64_t) override { log_->Add("telemetry-turn-done"); }
  void FlushAllTranscriptDisplays() override { log_->Add("flush-all-displays"); }
  void FlushTurnDisplays() override { log_->Add("flush-turn-displays"); }
  void RecordPlannerDisplay(const event::Event&) override { log_->Add("planner-display"); }
  void ScheduleSnapshot() override { log_->Add("autosave"); }

 private:
  Log* log_;
};

class LoggingIsland : public DynamicIsland {
 public:
  explicit LoggingIsland(Log* log) : log_(log) {}
  void Start(shell::Window&) override {}
  void Stop() override {}
  void HandleEvent(std::string_view tab_id, std::string_view, const event::Event&) override {
    log_->Add("island " + std::string(tab_id));
  }

 private:
  Log* log_;
};

class LoggingBot : public event::Sink {
 public:
  LoggingBot(Log* log, std::string name) : log_(log), name_(std::move(name)) {}
  void Emit(const event::Event&) override { log_->Add(name_); }
  void Close() override { log_->Add(name_ + " closed"); }

 private:
  Log* log_;
  std::string name_;
};

}  // namespace kestrune::desktop::testing
