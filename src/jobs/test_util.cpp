#include "jobs/test_util.h"
#include "event/event.h"

#include <algorithm>
#include <thread>

namespace kestrune::jobs::testing {

using namespace std::chrono_literals;

TimerFunc FakeTimers::Func() {
  return [this](std::chrono::nanoseconds d) {
    auto [ctx, fire] = WithCancel(Context::Background());
    {
      std::lock_guard lock(mu_);
      ++created_;
    }
    if (d <= 0ns) {
      fire();
      return CancelableContext{ctx, [] {}};
    }
    std::lock_guard lock(mu_);
    const uint64_t id = next_id_++;
    armed_.push_back({id, clock_->Now().Add(d), d, fire});
    cv_.notify_all();
    // Stopping takes the timer back without ending its context, as time.Timer.Stop.
    return CancelableContext{ctx, [this, id] {
                               std::lock_guard l(mu_);
                               std::erase_if(armed_, [&](const Entry& e) { return e.id == id; });
                               cv_.notify_all();
                             }};
  };
}

void FakeTimers::Advance(std::chrono::nanoseconds d) {
  clock_->Advance(d);
  std::vector<CancelFunc> due;
  {
    std::lock_guard lock(mu_);
    const Time now = clock_->Now();
    for (auto it = armed_.begin(); it != armed_.end();) {
      if (!it->deadline.After(now)) {
        due.push_back(it->fire);
        it = armed_.erase(it);
      } else {
        ++it;
      }
    }
    cv_.notify_all();
  }
  for (const CancelFunc& fire : due) fire();
}

bool FakeTimers::WaitArmed(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kBound, [&] { return armed_.size() == n; });
}

std::vector<std::chrono::nanoseconds> FakeTimers::Armed() {
  std::lock_guard lock(mu_);
  std::vector<std::chrono::nanoseconds> out;
  for (const Entry& e : armed_) out.push_back(e.duration);
  return out;
}

size_t FakeTimers::Created() {
  std::lock_guard lock(mu_);
  return created_;
}

void RecordingSink::Emit(const event::Event& e) {
  {
    std::lock_guard lock(mu_);
    notices_.push_back({e.level, e.text});
    cv_.notify_all();
  }
  if (on_emit) on_emit(e);
}

std::vector<Notice> RecordingSink::Notices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

std::vector<std::string> RecordingSink::Texts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Notice& n : notices_) out.push_back(n.text);
  return out;
}

bool RecordingSink::WaitFor(const std::string& part) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kBound, [&] {
    return std::any_of(notices_.begin(), notices_.end(),
                       [&](const Notice& n) { return n.text.find(part) != std::string::npos; });
  });
}

JobFunc GatedJob(std::shared_ptr<DoneSignal> gate, std::string output, JobOutcome outcome,
                 bool ignore_cancel) {
  return [=](const Context& ctx, const std::shared_ptr<proc::Writer>& out) {
    if (!output.empty()) out->Write(output);
    if (ignore_cancel) {
      gate->Wait();
    } else {
      gate->Wait({ctx});
    }
    return outcome;
  };
}

JobFunc WriterTap::Job(std::shared_ptr<DoneSignal> gate, JobOutcome outcome) {
  return [this, gate, outcome](const Context& ctx, const std::shared_ptr<proc::Writer>& out) {
    {
      std::lock_guard lock(mu_);
      out_ = out;
      cv_.notify_all();
    }
    gate->Wait({ctx});
    return outcome;
  };
}

std::shared_ptr<proc::Writer> WriterTap::WaitWriter() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kBound, [&] { return out_ != nullptr; });
  return out_;
}

void WriterTap::Write(std::string_view data) {
  if (auto out = WaitWriter()) out->Write(data);
}

bool WaitSettled(const JobPtr& job) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
  return job->Done()->Wait({ctx});
}

}  // namespace kestrune::jobs::testing
