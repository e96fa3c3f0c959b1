// Helpers of the package's tests: timers that fire when a fake clock is advanced, a
// sink that records notices, and job functions that wait for the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/test_wait.h"
#include "base/timeutil.h"
#include "event/event.h"
#include "event/sink.h"
#include "jobs/done_signal.h"
#include "jobs/job.h"
#include "jobs/options.h"

namespace kestrune::jobs::testing {

// No wait of a test for what must happen outlasts this, however loaded the machine
// (the sanitizers, every test at once); reaching it means it never happened.
inline constexpr std::chrono::seconds kBound = kTestEventWait;

// Timers on a FakeClock: each fires when Advance moves the clock to its deadline.
class FakeTimers {
 public:
  FakeTimers() : clock_(std::make_shared<FakeClock>()) {}
  std::shared_ptr<FakeClock> clock() const { return clock_; }
  TimerFunc Func();
  // Moves the clock by d and fires every timer that is due.
  void Advance(std::chrono::nanoseconds d);
  // Waits (at most kBound of real time) until exactly n timers are armed; false if not.
  bool WaitArmed(size_t n);
  // The durations the armed timers were started with, oldest first.
  std::vector<std::chrono::nanoseconds> Armed();
  // How many timers were ever started.
  size_t Created();

 private:
  struct Entry {
    uint64_t id;
    Time deadline;
    std::chrono::nanoseconds duration;
    CancelFunc fire;
  };
  std::shared_ptr<FakeClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> armed_;
  uint64_t next_id_ = 1;
  size_t created_ = 0;
};

struct Notice {
  event::Level level;
  std::string text;
  bool operator==(const Notice&) const = default;
};

// Records every event; on_emit, when set, runs inside Emit (to call back into the
// manager).
class RecordingSink : public event::Sink {
 public:
  void Emit(const event::Event& e) override;
  std::vector<Notice> Notices() const;
  std::vector<std::string> Texts() const;
  // Waits (at most kBound) until some notice's text contains part.
  bool WaitFor(const std::string& part);
  std::function<void(const event::Event&)> on_emit;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Notice> notices_;
};

// A job function that writes `output`, then waits for gate (or, unless it ignores
// cancellation, for its context to end) and returns outcome.
JobFunc GatedJob(std::shared_ptr<DoneSignal> gate, std::string output = "", JobOutcome outcome = {},
                 bool ignore_cancel = false);

// Hands a job's writer to the test: the job function of Job() publishes its writer,
// then waits for gate (or its context) and returns outcome.
class WriterTap {
 public:
  JobFunc Job(std::shared_ptr<DoneSignal> gate, JobOutcome outcome = {});
  // Waits (at most kBound) for the job to start, then writes data as the job.
  void Write(std::string_view data);
  // The job's writer once it has started (null after kBound without).
  std::shared_ptr<proc::Writer> WaitWriter();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<proc::Writer> out_;
};

// Waits (at most kBound) until the job has settled.
bool WaitSettled(const JobPtr& job);

}  // namespace kestrune::jobs::testing
