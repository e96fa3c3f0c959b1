// The state group on its own: the background jobs of the bound session over a real job
// manager two sessions share (one job running until it is stopped, one finished each),
// memory without a memory set, no balance address, and releasing the resources
// through a real close. The owners these cases do not reach (the saves, the composer,
// the references, the agent) are left out.
#include "control/session_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/store/branch_meta.h"
#include "billing/balance.h"
#include "control/bound_session.h"
#include "control/host_callbacks.h"
#include "control/memory_manager.h"
#include "control/session_close.h"
#include "control/turn_admission.h"
#include "event/sink.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "jobs/job.h"
#include "jobs/manager.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

// Drives a SessionState over a real job manager, admission and close, and checks whose jobs it
// lets through, what it answers without jobs or memory, and that releasing the resources closes
// once. Each case builds its own StateBed with a path bound, and the job cases start jobs in the
// manager under a session id and compare what the state shows with what the manager holds. The id
// comes from the path, so /sessions/one.jsonl is session "one", and binding another path changes
// whose jobs are shown. Many of the jobs wait on their context, and the cases that start them end
// by closing the manager.
constexpr std::string_view kOne = "/sessions/one.jsonl", kTwo = "/sessions/two.jsonl";

// Declaration order matters here. The lease and the admission stand before the bound session that
// is built from them, and the state stands after the close it points to, so it is destroyed first.
struct StateBed {
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  TurnAdmission admission{[] { return int64_t{0}; }};
  BoundSession bound{lease, nullptr, admission, nullptr};
  HostCallbacks host;
  std::shared_ptr<jobs::Manager> jobs = jobs::NewManager(event::Discard());
  std::atomic<int> cleanups{0};
  std::unique_ptr<SessionClose> close;
  std::unique_ptr<SessionState> state;

  // The state takes a raw pointer to the close, so the close is built first. With with_jobs false
  // the state's jobs part stays null, while the close still gets the manager.
  explicit StateBed(bool with_jobs = true) {
    bound.SetPathLifecycleHeld(kOne);
    SessionClose::Parts c;
    c.bound = &bound;
    c.admission = &admission;
    c.jobs = jobs;
    // The count shows how many times a close got as far as its cleanup.
    c.cleanup = [this] { cleanups++; };
    c.closing = std::make_shared<std::atomic<bool>>(false);
    close = std::make_unique<SessionClose>(std::move(c));
    SessionState::Parts parts;
    parts.close = close.get();
    parts.host = &host;
    parts.memory = std::make_shared<MemoryManager>();
    if (with_jobs) parts.jobs = jobs;
    parts.bound = &bound;
    state = std::make_unique<SessionState>(std::move(parts));
  }

  // A finished job of the session at path; its id.
  std::string Finished(std::string_view path, std::string label) {
    const std::string id = agent::BranchID(path);
    // The work returns at once and the wait below lets it end, so the caller gets a job that is in
    // the history and no longer among the running ones.
    auto job = jobs->StartForSession(id, "bash", label, [](const Context&, const std::shared_ptr<proc::Writer>&) {
      return jobs::JobOutcome{"ok", {}};
    });
    (void)jobs->WaitForSession(Context::Background(), id, {job->ID()}, 0);
    return job->ID();
  }
};

// Keeps the order of the views, so the comparisons below check the order of the jobs as well as
// their ids.
std::vector<std::string> IDs(const std::vector<jobs::View>& views) {
  std::vector<std::string> ids;
  for (const auto& v : views) ids.push_back(v.id);
  return ids;
}

TEST(SessionStateAlone, TheJobsAreTheBoundSessionsAndNoOtherCanBeSeenStoppedOrDismissed) {
  StateBed bed;
  const std::string mine = bed.Finished(kOne, "mine");
  const std::string theirs = bed.Finished(kTwo, "theirs");
  std::promise<void> stopped;
  // The job sets the promise after its context ends. Waiting for that promise later proves that
  // the stop reached the work itself and not just the manager's records.
  auto running = bed.jobs->StartForSession("one", "bash", "sleeper",
                                           [&stopped](const Context& ctx, const std::shared_ptr<proc::Writer>&) {
                                             ctx.Wait();
                                             stopped.set_value();
                                             return jobs::JobOutcome{"stopped", {}};
                                           });
  auto other_running = bed.jobs->StartForSession("two", "bash", "other sleeper",
                                                 [](const Context& ctx, const std::shared_ptr<proc::Writer>&) {
                                                   ctx.Wait();
                                                   return jobs::JobOutcome{"stopped", {}};
                                                 });

  // The finished job is left out of Jobs but stays in JobHistory, where it comes before the
  // sleeper that was started after it.
  EXPECT_EQ(IDs(bed.state->Jobs()), std::vector<std::string>{running->ID()});
  EXPECT_EQ(IDs(bed.state->JobHistory()), (std::vector<std::string>{mine, running->ID()}));
  EXPECT_TRUE(bed.state->InspectJob(mine).has_value());
  // Another session's finished job, its running job, an unknown id and an empty id all get the
  // same answers, so a caller cannot tell a foreign job from one that does not exist.
  for (const std::string& id : {theirs, other_running->ID(), std::string("no-such-job"), std::string()}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(bed.state->InspectJob(id).has_value());
    EXPECT_FALSE(bed.state->StopJob(id));
    // DismissJob returns an Error, which converts to true when it holds a failure: EXPECT_TRUE
    // means refused here, and EXPECT_FALSE further down means dismissed.
    EXPECT_TRUE(bed.state->DismissJob(id));
  }
  // Asked of the manager directly, because the state does not show this session's jobs while "one"
  // is bound. The refused stop left the job running.
  EXPECT_EQ(IDs(bed.jobs->RunningForSession("two")), std::vector<std::string>{other_running->ID()});

  EXPECT_TRUE(bed.state->DismissJob(running->ID()));  // it still runs
  EXPECT_TRUE(bed.state->StopJob(running->ID()));
  stopped.get_future().wait();
  EXPECT_FALSE(bed.state->DismissJob(mine));
  // Both jobs of "two" are still there, the finished one and the sleeper, so the refused
  // dismissals removed nothing.
  EXPECT_EQ(bed.jobs->SnapshotForSession("two").size(), 2u);

  // Moved to the other session, the jobs shown move with it.
  bed.bound.SetPathLifecycleHeld(kTwo);
  EXPECT_EQ(IDs(bed.state->Jobs()), std::vector<std::string>{other_running->ID()});
  EXPECT_FALSE(bed.state->InspectJob(mine).has_value());
  bed.jobs->Close();
}

// A path whose id is blank binds no session of its own: the manager would read that id
// as every session's, so such a session sees, reads, stops and dismisses none of them.
TEST(SessionStateAlone, UnderAPathWithABlankIDNoSessionsJobsAreSeenStoppedOrDismissed) {
  StateBed bed;
  // One finished and one running job under two different sessions: if a blank id were read as
  // every session's, both lists would show something.
  const std::string done = bed.Finished(kOne, "done");
  auto running = bed.jobs->StartForSession("two", "bash", "sleeper",
                                           [](const Context& ctx, const std::shared_ptr<proc::Writer>&) {
                                             ctx.Wait();
                                             return jobs::JobOutcome{"stopped", {}};
                                           });
  // The names before the extension are, in turn, missing, a space, a tab with a newline, and
  // empty, so whitespace counts as blank just as no text does.
  for (std::string_view path : {std::string_view(), std::string_view("/sessions/ .jsonl"),
                                std::string_view("/sessions/\t\n.jsonl"), std::string_view("/sessions/.jsonl")}) {
    SCOPED_TRACE(path);
    bed.bound.SetPathLifecycleHeld(path);
    EXPECT_TRUE(bed.state->Jobs().empty());
    EXPECT_TRUE(bed.state->JobHistory().empty());
    for (const std::string& id : {done, running->ID()}) {
      EXPECT_FALSE(bed.state->InspectJob(id).has_value());
      EXPECT_FALSE(bed.state->StopJob(id));
      EXPECT_TRUE(bed.state->DismissJob(id));
    }
  }
  // Read with the real ids, past the state: the finished job was not dismissed and the sleeper was
  // not stopped.
  EXPECT_EQ(IDs(bed.jobs->SnapshotForSession("one")), std::vector<std::string>{done});
  EXPECT_EQ(IDs(bed.jobs->RunningForSession("two")), std::vector<std::string>{running->ID()});
  bed.jobs->Close();
}

// What the jobs list's dismiss meets, in each of the three languages: a job the
// session does not have (or has none, unbound), one still running, one stopped whose
// work has not returned yet. The refusals keep the manager's kinds, and the job's name
// goes in as the person knows it.
TEST(SessionStateAlone, TheDismissRefusalsAreSaidInTheInterfacesLanguageAndKeepTheirKinds) {
  StateBed bed;
  auto forever = [](const Context& ctx, const std::shared_ptr<proc::Writer>&) {
    ctx.Wait();
    return jobs::JobOutcome{"stopped", {}};
  };
  // Together these hold a job between stopped and returned: entered tells the test that the work
  // saw its stop, and leave keeps the work from returning until the test allows it.
  std::promise<void> entered, leave;
  // The lambda keeps a copy of this future, which a plain std::future would not allow.
  std::shared_future<void> leaving = leave.get_future().share();
  auto running = bed.jobs->StartForSession("one", "bash", "sleeper", forever);
  auto stopping = bed.jobs->StartForSession(
      "one", "bash", "slow to stop", [&entered, leaving](const Context& ctx, const std::shared_ptr<proc::Writer>&) {
        ctx.Wait();
        entered.set_value();
        leaving.wait();
        return jobs::JobOutcome{"stopped", {}};
      });
  ASSERT_TRUE(bed.state->StopJob(stopping->ID()));
  // Without this wait the rows could run before the work has noticed the stop.
  entered.get_future().wait();

  // The first row's id has spaces around it and its texts do not, so the id is trimmed before it
  // is named. The second row binds an empty path and expects the same refusal.
  struct Row {
    std::string path, id;
    const Error* kind;
    std::string en, zh, tw;
  } rows[] = {
      {std::string(kOne), " nowhere ", &jobs::kErrJobNotFound, R"(background job "nowhere" not found)",
       R"(找不到后台任务 "nowhere")", R"(找不到背景工作 "nowhere")"},
      {"", "nowhere", &jobs::kErrJobNotFound, R"(background job "nowhere" not found)", R"(找不到后台任务 "nowhere")",
       R"(找不到背景工作 "nowhere")"},
      {std::string(kOne), running->ID(), &jobs::kErrJobStillRunning,
       "background job \"" + running->ID() + "\" is still running", "后台任务 \"" + running->ID() + "\" 仍在运行",
       "背景工作 \"" + running->ID() + "\" 仍在執行"},
      {std::string(kOne), stopping->ID(), &jobs::kErrJobStillStopping,
       "background job \"" + stopping->ID() + "\" is still stopping", "后台任务 \"" + stopping->ID() + "\" 正在停止",
       "背景工作 \"" + stopping->ID() + "\" 正在停止"},
  };
  for (const auto& row : rows) {
    bed.bound.SetPathLifecycleHeld(row.path);
    // Pointers, because the expected text below is chosen by comparing addresses.
    for (const auto* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
      // Lasts for one pass of the loop, so the dismissal and the reading of its text happen under
      // the same language.
      i18n::testing::ScopedInterface said(*language);
      SCOPED_TRACE(row.id + " " + std::string(i18n::ActiveLanguage()));
      Error err = bed.state->DismissJob(row.id);
      EXPECT_EQ(err.Text(), language == &i18n::English()           ? row.en
                            : language == &i18n::SimplifiedChinese() ? row.zh
                                                                     : row.tw);
      EXPECT_TRUE(err.Is(*row.kind));
    }
  }
  bed.bound.SetPathLifecycleHeld(kOne);
  EXPECT_EQ(IDs(bed.jobs->SnapshotForSession("one")), (std::vector<std::string>{running->ID(), stopping->ID()}))
      << "nothing refused was dismissed";
  // The slow job sits in its wait until this is set, so it is let go before the manager is closed.
  leave.set_value();
  EXPECT_TRUE(bed.state->StopJob(running->ID()));
  bed.jobs->Close();
}

TEST(SessionStateAlone, WithoutJobsMemoryOrABalanceAddressEachSaysSoAndChangesNothing) {
  StateBed bed(/*with_jobs=*/false);
  EXPECT_TRUE(bed.state->Jobs().empty());
  EXPECT_TRUE(bed.state->JobHistory().empty());
  EXPECT_FALSE(bed.state->InspectJob("j").has_value());
  EXPECT_FALSE(bed.state->StopJob("j"));
  // Without a manager the refusal has a text of its own, different from the one for a job that is
  // not found.
  Error dismissed = bed.state->DismissJob("j");
  ASSERT_TRUE(dismissed);
  EXPECT_EQ(dismissed.Text(), "background jobs unavailable");

  EXPECT_EQ(bed.state->Memory(), nullptr);
  // Without memory, adding a note is a success with an empty string, not an error, and it does not
  // bring a memory into being.
  auto added = bed.state->QuickAdd("project", "note");
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  EXPECT_EQ(*added, "");
  EXPECT_EQ(bed.state->Memory(), nullptr);

  // Two layers: the result holds no error, and the optional inside it is empty because there is no
  // balance to show.
  auto balance = bed.state->Balance(Context::Background());
  ASSERT_TRUE(balance.has_value()) << balance.error().Text();
  EXPECT_FALSE(balance->has_value());
}

TEST(SessionStateAlone, ReleasingTheResourcesIsTheCloseAndRunsItOnce) {
  StateBed bed;
  bed.state->ReleaseResources();
  // The second release must not reach the cleanup again, so the count stays at 1.
  bed.state->ReleaseResources();
  EXPECT_EQ(bed.cleanups, 1);
  EXPECT_TRUE(bed.close->Closing());
  EXPECT_TRUE(bed.admission.Closed());
}

}  // namespace
}  // namespace kestrune::control
