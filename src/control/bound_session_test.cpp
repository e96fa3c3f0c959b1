// The bound session on its own: built from a real lease and turn admission, a double
// of the executor's writer lifecycle that logs what it is asked, and a double of the
// job manager that names the paths still running jobs. A rewind begins only when
// admission and the session's jobs let it, and then keeps turns and binding changes
// out until it ends; a refused one holds nothing.
#include "control/bound_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "control/admission.h"
#include "control/rewind_plans.h"
#include "control/test_util.h"
#include "control/turn_admission.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

// The executor's writer lifecycle: logs each acquire and release, and whether the
// lease was free at that moment.
class LoggedWriter {
 public:
  explicit LoggedWriter(std::shared_ptr<mutation::Lease> lease) : lease_(std::move(lease)) {}
  std::function<void()> Acquire() {
    note("writer acquired");
    return [this] { note(LeaseFree() ? "writer released, lease free" : "writer released, lease held"); };
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Free when a caller that will not wait gets it.
  bool LeaseFree() {
    CancelableContext ended = WithCancel(Context::Background());
    ended.cancel();
    auto probe = lease_->Acquire(ended.ctx, "probe");
    if (!probe) return false;
    (*probe)();
    return true;
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(what));
  }
  std::shared_ptr<mutation::Lease> lease_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// The job manager: the session paths whose jobs still run or stop.
class NamedJobs {
 public:
  void Run(std::string path) {
    std::lock_guard lock(mu_);
    running_.insert(std::move(path));
  }
  bool Unfinished(std::string_view path) {
    std::lock_guard lock(mu_);
    asked_.emplace_back(path);
    return running_.contains(std::string(path));
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> running_;
  std::vector<std::string> asked_;
};

struct OwnedBinding {
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  LoggedWriter writer{lease};
  NamedJobs jobs;
  TurnAdmission admission{[] { return int64_t{0}; }};
  BoundSession bound{lease, [this] { return writer.Acquire(); }, admission,
                     [this](std::string_view path) { return jobs.Unfinished(path); }};

  // Whether another thread gets the rewind lifecycle, waiting for it as long as any
  // machine needs.
  bool LifecycleFree() {
    auto taken = std::async(std::launch::async, [this] { auto held = bound.HoldLifecycle(); });
    return taken.wait_for(testing::kBound) == std::future_status::ready;
  }
};

TurnBody Idle() {
  return [](const Context&) { return Error(); };
}

TEST(BoundSession, ARewindIsRefusedWithNothingHeldWhileAdmissionOrTheSessionsJobsSayNo) {
  struct Row {
    const char* name;
    std::function<void(OwnedBinding&)> arrange;
    Error want;
  };
  const std::vector<Row> rows = {
      {"a closed session", [](OwnedBinding& o) { o.admission.Close(); }, kErrRewindClosed},
      {"a turn running",
       [](OwnedBinding& o) { ASSERT_EQ(o.admission.Admit(Idle(), false, false, "").result, kAccepted); },
       kErrRewindRunning},
      {"a turn finishing its delivery",
       [](OwnedBinding& o) {
         ASSERT_EQ(o.admission.Admit(Idle(), false, false, "").result, kAccepted);
         o.admission.End();
       },
       kErrRewindRunning},
      {"admission held by another rewind",
       [](OwnedBinding& o) { ASSERT_EQ(o.admission.BeginRewind(), TurnAdmission::Rewind::kBegun); },
       kErrRewindRunning},
      {"jobs of the bound session",
       [](OwnedBinding& o) {
         auto held = o.bound.HoldLifecycle();
         o.bound.SetPathLifecycleHeld("/sessions/a.jsonl");
         o.jobs.Run("/sessions/a.jsonl");
       },
       kErrRewindBackgroundJobs},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedBinding o;
    row.arrange(o);
    const bool rewinding_before = o.admission.Rewinding();
    Error err = o.bound.BeginRewind();
    EXPECT_TRUE(err.Is(row.want)) << err.Text();
    EXPECT_EQ(o.admission.Rewinding(), rewinding_before);
    EXPECT_TRUE(o.LifecycleFree());
  }
}

TEST(BoundSession, JobsOfAnotherSessionLetTheRewindBeginAndItKeepsTurnsAndRebindsOutUntilItEnds) {
  OwnedBinding o;
  {
    auto held = o.bound.HoldLifecycle();
    o.bound.SetPathLifecycleHeld("/sessions/a.jsonl");
  }
  o.jobs.Run("/sessions/b.jsonl");
  ASSERT_FALSE(o.bound.BeginRewind());
  EXPECT_EQ(o.jobs.asked(), std::vector<std::string>{"/sessions/a.jsonl"});
  std::future<void> rebind;
  {
    BoundSession::RewindEnd end(o.bound);
    EXPECT_EQ(o.admission.Admit(Idle(), true, false, "").result, kBlockedByRewind);
    rebind = std::async(std::launch::async, [&] {
      auto held = o.bound.HoldLifecycle();
      o.bound.SetPathLifecycleHeld("/sessions/c.jsonl");
    });
    // However soon the other thread asks, the path stays the one the rewind began on.
    EXPECT_EQ(o.bound.Path(), "/sessions/a.jsonl");
  }
  ASSERT_EQ(rebind.wait_for(testing::kBound), std::future_status::ready);
  EXPECT_EQ(o.bound.Path(), "/sessions/c.jsonl");
  EXPECT_EQ(o.bound.GuardianPath(), "/sessions/c.guardian.jsonl");
  EXPECT_FALSE(o.admission.Rewinding());
  EXPECT_EQ(o.admission.Admit(Idle(), false, false, "").result, kAccepted);
}

TEST(BoundSession, AHoldTakesTheWriterThenTheLeaseAndGivesThemBackInTheOtherOrder) {
  {
    OwnedBinding o;
    {
      auto hold = o.bound.TakeRewindHold("rewind-apply");
      ASSERT_TRUE(hold) << hold.error().Text();
      EXPECT_FALSE(o.writer.LeaseFree());
    }
    EXPECT_EQ(o.writer.log(), (std::vector<std::string>{"writer acquired", "writer released, lease free"}));
  }
  // A lease that cannot be had is the error, and the writer is given back at once.
  struct Row {
    const char* name;
    std::function<void(mutation::Lease&)> spoil;
    Error want;
  };
  const std::vector<Row> rows = {
      {"closed", [](mutation::Lease& lease) { lease.Close(); }, mutation::kErrLeaseClosed},
      {"blocked by a reject recovery",
       [](mutation::Lease& lease) { ASSERT_FALSE(lease.Block("recovery-1", Error::New("cut off"))); },
       mutation::kErrMutationBlocked},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedBinding o;
    row.spoil(*o.lease);
    auto hold = o.bound.TakeRewindHold("rewind-undo");
    ASSERT_FALSE(hold);
    EXPECT_TRUE(hold.error().Is(row.want)) << hold.error().Text();
    EXPECT_EQ(o.writer.log().size(), 2u);
  }
}

TEST(BoundSession, WithoutAWriterOrJobsNothingIsWaitedForAndTheGuardianFileFollowsThePath) {
  auto lease = mutation::NewLease();
  TurnAdmission admission([] { return int64_t{0}; });
  BoundSession bound(lease, nullptr, admission, nullptr);
  bound.AcquireWriterLifecycle()();
  EXPECT_FALSE(bound.BeginRewind());
  bound.EndRewind();
  struct Row {
    std::string path, guardian;
  };
  for (const Row& row : std::vector<Row>{{"/s/a.jsonl", "/s/a.guardian.jsonl"},
                                         {"/s/a", "/s/a.guardian.jsonl"},
                                         {"/s/a.jsonl.jsonl", "/s/a.jsonl.guardian.jsonl"},
                                         {"", ""}}) {
    auto held = bound.HoldLifecycle();
    bound.SetPathLifecycleHeld(row.path);
    EXPECT_EQ(bound.Path(), row.path);
    EXPECT_EQ(bound.GuardianPath(), row.guardian) << row.path;
  }
}

}  // namespace
}  // namespace kestrune::control
