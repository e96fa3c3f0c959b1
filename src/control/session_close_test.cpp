// The close on its own: a real turn admission with a turn running on a thread of the
// test's own and another parked behind it, a real bound session and its lease, the
// real host callbacks, a real job manager with a job that runs until it is stopped,
// and a reject service that records what it is told. A close runs its steps once, in
// order; after a destroyed session the jobs are told to stop without waiting.
#include "control/session_close.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/admission.h"
#include "control/bound_session.h"
#include "control/collaborators.h"
#include "control/host_callbacks.h"
#include "control/turn_admission.h"
#include "event/sink.h"
#include "jobs/manager.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

using namespace std::chrono_literals;

// What a close did, in the order it did it.
struct CloseSteps {
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> Taken() {
    std::lock_guard lock(mu);
    return steps;
  }
};

class RecordedReject final : public RejectService {
 public:
  RecordedReject(std::shared_ptr<mutation::Lease> lease, CloseSteps& steps) : lease_(std::move(lease)), steps_(steps) {}
  std::shared_ptr<mutation::Lease> MutationLease() const override { return lease_; }
  void Rebind(std::string_view) override {}
  void Retire(std::string_view reason) override { steps_.Add("retire: " + std::string(reason)); }
  Error Close() override {
    steps_.Add("reject closed");
    return {};
  }

 private:
  std::shared_ptr<mutation::Lease> lease_;
  CloseSteps& steps_;
};

// A running turn, waiting for its cancel, and a turn parked behind it; a job of the
// session that runs until it is stopped.
struct CloseBed {
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  TurnAdmission admission{[] { return int64_t{0}; }};
  BoundSession bound{lease, nullptr, admission, nullptr};
  HostCallbacks host;
  CloseSteps steps;
  std::shared_ptr<jobs::Manager> jobs = jobs::NewManager(event::Discard());
  std::atomic<bool> parked_ran{false}, started{true};
  std::atomic<int> prompts_dropped{0};
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> job_stopped;
  std::thread turn;
  std::unique_ptr<SessionClose> close;

  CloseBed() {
    auto running = admission.Admit(
        [this](const Context& ctx) {
          ctx.Wait();
          steps.Add("turn cancelled");
          return Error{};
        },
        false, false, "running");
    EXPECT_EQ(running.result, kAccepted);
    EXPECT_EQ(admission
                  .Admit(
                      [this](const Context&) {
                        parked_ran = true;
                        return Error{};
                      },
                      true, false, "parked")
                  .result,
              kQueued);
    turn = std::thread([this, claimed = std::move(running.claimed)]() mutable {
      (void)claimed->body(claimed->ctx);
      claimed->cancel();
      (void)admission.End();
      admission.AutosaveDone();
      auto next = admission.EndDelivery();
      EXPECT_FALSE(next.has_value());
    });
    jobs->StartForSession("session-1", "bash", "sleeper",
                          [this](const Context& ctx, const std::shared_ptr<proc::Writer>&) {
                            ctx.Wait();
                            job_stopped.set_value();
                            return jobs::JobOutcome{"stopped", {}};
                          });
    host.SetCheckpointBindingChangedHandler([this] { steps.Add("binding changed"); });
    SessionClose::Parts parts;
    parts.bound = &bound;
    parts.admission = &admission;
    parts.drop_prompts = [this] { prompts_dropped++; };
    parts.started = [this] { return started.load(); };
    parts.session_end = [this] { steps.Add("session end"); };
    parts.host = &host;
    parts.jobs = jobs;
    parts.reject = std::make_shared<RecordedReject>(lease, steps);
    parts.cleanup = [this] { steps.Add("cleanup"); };
    parts.closing = closing;
    close = std::make_unique<SessionClose>(std::move(parts));
  }
  ~CloseBed() {
    if (turn.joinable()) turn.join();
  }
};

TEST(SessionCloseOwner, AFirstCloseRunsEachStepOnceInOrderAndASecondDoesNothing) {
  struct Case {
    const char* name;
    bool session_end, started;
    std::vector<std::string> steps;
  };
  const std::vector<std::string> with_end = {"retire: controller close", "binding changed", "turn cancelled",
                                             "session end", "reject closed", "cleanup"};
  const std::vector<std::string> without_end = {"retire: controller close", "binding changed", "turn cancelled",
                                                "reject closed", "cleanup"};
  const std::vector<Case> cases = {
      {"the turns' close", true, true, with_end},
      {"releasing the resources", false, true, without_end},
      {"a session that never started", true, false, without_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseBed bed;
    bed.started = c.started;
    EXPECT_FALSE(bed.close->Closing());
    bed.close->Close(c.session_end, false);
    EXPECT_TRUE(bed.close->Closing());
    EXPECT_TRUE(bed.closing->load());  // the flag the visible turns' loop reads
    EXPECT_EQ(bed.steps.Taken(), c.steps);
    EXPECT_FALSE(bed.parked_ran);
    EXPECT_EQ(bed.prompts_dropped, 1);
    EXPECT_TRUE(bed.admission.Closed());
    EXPECT_FALSE(bed.admission.BodyRunning());
    // A close that waits for the jobs comes back once they have stopped.
    EXPECT_EQ(bed.job_stopped.get_future().wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(bed.jobs->RunningForSession("session-1").empty());
    // The lease and the writer lifecycle were given back.
    auto lease = bed.lease->Acquire(Context::Background(), "after close");
    ASSERT_TRUE(lease.has_value());
    (*lease)();

    bed.close->Close(true, false);
    bed.close->Close(false, true);
    EXPECT_EQ(bed.steps.Taken(), c.steps);
    EXPECT_EQ(bed.prompts_dropped, 1);
  }
}

TEST(SessionCloseOwner, AfterADestroyedSessionTheJobsAreToldToStopWithoutAWait) {
  CloseBed bed;
  std::future<void> stopped = bed.job_stopped.get_future();
  bed.close->Close(true, true);
  EXPECT_EQ(bed.steps.Taken().back(), "cleanup");
  // Told to stop, it stops on its own time.
  EXPECT_EQ(stopped.wait_for(300s), std::future_status::ready);
}

TEST(SessionCloseOwner, QuiescingClosesAdmissionAndWaitsForTheTurnButClosesNothingElse) {
  CloseBed bed;
  bed.close->QuiesceForeground();
  EXPECT_TRUE(bed.admission.Closed());
  EXPECT_FALSE(bed.admission.BodyRunning());
  EXPECT_FALSE(bed.parked_ran);
  EXPECT_EQ(bed.prompts_dropped, 1);
  EXPECT_EQ(bed.steps.Taken(), std::vector<std::string>{"turn cancelled"});
  EXPECT_FALSE(bed.close->Closing());
  // The close after it still runs its own steps.
  bed.close->Close(false, false);
  EXPECT_EQ(bed.steps.Taken().back(), "cleanup");
}

}  // namespace
}  // namespace kestrune::control
