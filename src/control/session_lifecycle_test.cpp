// The session's lifecycle on its own: a real session file bound over the owners that
// save and move it (saved_session_bed_test_util.h), a real job manager, the real
// interrupted turns, and doubles of the hooks, the reviewer and the goal that count
// what they are told. A new or cleared session is a fresh file with the current
// system prompt, the old one saved or gone; nothing moves while a turn runs; a resume
// repairs what the earlier run left; a cleared session's files wait for its jobs.
#include "control/session_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "base/task_group.h"
#include "control/branch_test_util.h"
#include "control/collaborators.h"
#include "control/interrupted_turns.h"
#include "control/saved_session_bed_test_util.h"
#include "event/sink.h"
#include "fileutil/test_util.h"
#include "jobs/done_signal.h"
#include "jobs/manager.h"
#include "jobs/test_util.h"

namespace kestrune::control {
namespace {

using fileutil::testing::Exists;
using testing::Contents;
using testing::FileContents;
using testing::Msg;
using namespace std::chrono_literals;

// The path list is kept under the mutex and the reset count is atomic, so a test can read either
// while another thread is still calling the double.
class CountedReviewer final : public GuardianSession {
 public:
  void ResetTurn() override {}
  Error Load(std::string_view path) override {
    std::lock_guard lock(mu);
    loaded.emplace_back(path);
    return {};
  }
  void Reset() override { resets++; }
  // Returns a copy taken under the lock, so the caller compares it without holding anything.
  std::vector<std::string> Loaded() {
    std::lock_guard lock(mu);
    return loaded;
  }
  std::atomic<int> resets{0};

 private:
  std::mutex mu;
  std::vector<std::string> loaded;
};

// Only restores are counted: a new or cleared session must leave the count at 0, and a resume must
// bring it to exactly 1.
class CountedGoal final : public GoalBinding {
 public:
  void SetStatePath(std::string_view) override {}
  void StopActive() override {}
  void RestoreFromState() override { restores++; }
  std::atomic<int> restores{0};
};

// The bed's conversation as the interrupted turns trim it.
class BedConversation final : public TrimmedConversation {
 public:
  // Keeps a reference, so the bed must outlive it. Session() asks the bed on every call, which
  // lets the trimming follow a conversation that was swapped in after construction.
  explicit BedConversation(testing::SavedSessionBed& bed) : bed_(bed) {}
  std::shared_ptr<agent::Session> Session() const override { return bed_.Conversation(); }
  void RebuildTodoState() override {}

 private:
  testing::SavedSessionBed& bed_;
};

// Every side file a session can have beside its transcript.
void WriteSideFiles(const std::string& path) {
  // Cuts the six characters of ".jsonl", so "x-s.jsonl" gives "x-s" and the side files become
  // "x-s.guardian.jsonl", "x-s.ckpt" and so on. The path must carry that extension, since nothing
  // here checks it.
  std::string stem = path.substr(0, path.size() - 6);
  fileutil::testing::WriteFileOrDie(stem + ".guardian.jsonl", "{}\n");
  fileutil::testing::WriteFileOrDie(stem + ".guardian.cursor.json", "{}");
  std::filesystem::create_directories(stem + ".ckpt/turns");
  fileutil::testing::WriteFileOrDie(stem + ".ckpt/turns/1.json", "{}");
  std::filesystem::create_directories(stem + ".jobs");
  fileutil::testing::WriteFileOrDie(stem + ".jobs/j.log", "out");
}

// Lists what still exists in a fixed order, so two results can be compared directly as before and
// after. It also looks for the ".meta" file and the cleanup marker, which WriteSideFiles does not
// create.
std::vector<std::string> FilesLeftOf(const std::string& path) {
  std::string stem = path.substr(0, path.size() - 6);
  std::vector<std::string> left;
  for (std::string f : {path, path + ".meta", stem + ".guardian.jsonl", stem + ".guardian.cursor.json",
                        stem + ".ckpt", stem + ".jobs", stem + ".cleanup-pending.json"}) {
    if (Exists(f)) left.push_back(f);
  }
  return left;
}

// Member order matters: life is declared last and so destroyed first, while the bound session, the
// publication and the save pipeline it points to inside saved are still alive.
struct LifecycleBed {
  testing::SavedSessionBed saved{"20260101-000000.000000000-s.jsonl",
                                 {Msg("system", "old prompt"), Msg("user", "keep me")}};
  std::shared_ptr<testing::CountingHooks> hooks = std::make_shared<testing::CountingHooks>();
  std::shared_ptr<CountedReviewer> reviewer = std::make_shared<CountedReviewer>();
  std::shared_ptr<CountedGoal> goal = std::make_shared<CountedGoal>();
  std::shared_ptr<jobs::Manager> jobs = jobs::NewManager(event::Discard());
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
  std::atomic<int> planner_resets{0}, restarts{0};
  std::unique_ptr<SessionLifecycle> life;

  explicit LifecycleBed(bool with_dir, bool converses = true) {
    SnapshotPipeline::Parts parts;
    parts.label = "s";
    parts.binding_current = [](const SummarizeBinding&) { return true; };
    saved.Build({}, std::move(parts), true);
    saved.Bind();
    // Puts the two starting messages on disk, so the old transcript exists before a test moves
    // away from it. An Error is true when it holds a failure, so EXPECT_FALSE here means the save
    // succeeded.
    EXPECT_FALSE(saved.saves->Save(true, false, false));
    InterruptedTurns::Parts interrupted;
    interrupted.conversation = std::make_shared<BedConversation>(saved);
    interrupted.bound = &saved.bound;
    interrupted.saves = saved.saves.get();
    interrupted.snapshots = &saved.snapshots;
    SessionLifecycle::Parts p;
    p.label = "s";
    p.system_prompt = "new prompt";
    // Without a directory session_dir stays empty, and a new path is then expected beside the old
    // file.
    if (with_dir) p.session_dir = saved.dir.path();
    p.workspace_root = "/nowhere";
    p.converses = converses;
    p.bound = &saved.bound;
    p.publication = saved.publication.get();
    p.saves = saved.saves.get();
    p.admission = &saved.admission;
    p.hooks = hooks;
    // This callback and the next capture the bed itself, so the bed must stay at one address for
    // as long as life can call them.
    p.reset_planner = [this] { planner_resets++; };
    p.restart_session = [this] { restarts++; };
    p.goals = goal;
    p.guardian = reviewer;
    p.interrupted = std::make_unique<InterruptedTurns>(std::move(interrupted));
    p.jobs = jobs;
    p.tasks = tasks;
    p.sink = saved.sink;
    life = std::make_unique<SessionLifecycle>(std::move(p));
  }
  // The body runs before any member is destroyed, so a deletion still in the background finishes
  // while the temporary directory and the job manager exist.
  ~LifecycleBed() { tasks->Wait(); }
  std::vector<std::string> InMemory() { return Contents(saved.Conversation()->Snapshot()); }
};

TEST(SessionLifecycleOwner, ANewOrClearedSessionIsAFreshFileWithTheCurrentPromptAndTheOldSavedOrGone) {
  struct Case {
    std::string name;
    bool clear, with_dir;
    bool same_path;  // a cleared file without a directory takes the empty conversation
  };
  const std::vector<Case> cases = {
      {"new, in the session directory", false, true, false},
      {"new, beside the old file", false, false, false},
      {"cleared, in the session directory", true, true, false},
      {"cleared, the emptied path again", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleBed bed(c.with_dir);
    const std::string old = bed.saved.path;
    WriteSideFiles(old);
    // Added in memory only. Finding it in the old file later proves that NewSession saved before
    // it let go of the conversation.
    bed.saved.Conversation()->Add(Msg("user", "unsaved"));
    ASSERT_FALSE(c.clear ? bed.life->ClearSession() : bed.life->NewSession());
    const std::string fresh = bed.saved.bound.Path();
    EXPECT_EQ(fresh == old, c.same_path) << fresh;
    EXPECT_EQ(std::filesystem::path(fresh).parent_path(), bed.saved.dir.path());
    EXPECT_TRUE(fresh.ends_with("-s.jsonl")) << fresh;
    EXPECT_EQ(bed.InMemory(), std::vector<std::string>{"new prompt"});
    if (c.clear) {
      const auto left = FilesLeftOf(old);
      // On a reused path the fresh session may own files under the old names, so leftovers are
      // allowed there. No wait on the tasks comes first: without jobs to stop, the files must be
      // gone when ClearSession returns.
      EXPECT_TRUE(c.same_path || left.empty()) << left.size();
      // Checked for the reused path too, since the old session's logs and review must not pass to
      // the conversation that takes over its name.
      EXPECT_FALSE(Exists(old.substr(0, old.size() - 6) + ".jobs/j.log"));
      EXPECT_FALSE(Exists(old.substr(0, old.size() - 6) + ".guardian.jsonl"));
    } else {
      // A new session saves the old conversation first, unsaved turns and all.
      EXPECT_EQ(FileContents(old), (std::vector<std::string>{"old prompt", "keep me", "unsaved"}));
      EXPECT_TRUE(Exists(old.substr(0, old.size() - 6) + ".guardian.jsonl"));
    }
    EXPECT_EQ(bed.hooks->ends.load(), 1);
    EXPECT_EQ(bed.reviewer->resets.load(), 1);
    EXPECT_EQ(bed.planner_resets.load(), 1);
    EXPECT_EQ(bed.restarts.load(), 1);
    EXPECT_EQ(bed.goal->restores.load(), 0);
  }
}

TEST(SessionLifecycleOwner, NothingMovesWhileATurnRunsOrWithoutAConversation) {
  for (bool converses : {true, false}) {
    SCOPED_TRACE(converses ? "a turn runs" : "no conversation");
    LifecycleBed bed(true, converses);
    const std::string old = bed.saved.path;
    WriteSideFiles(old);
    // The baseline for the comparison below, which would show a file removed as well as a marker
    // added.
    const auto before = FilesLeftOf(old);
    if (converses) {
      // Holds the admission as a running turn would, so both calls must be refused with their own
      // message. EndSync gives it back before the state is checked.
      ASSERT_TRUE(bed.saved.admission.BeginSync([] {}));
      EXPECT_EQ(bed.life->NewSession().Text(), "cannot start a new session while a turn or rewind is running");
      EXPECT_EQ(bed.life->ClearSession().Text(), "cannot clear while a turn is running");
      bed.saved.admission.EndSync();
    } else {
      // Without a conversation the calls succeed and yet do nothing; only the checks below tell
      // this from a real move.
      EXPECT_FALSE(bed.life->NewSession());
      EXPECT_FALSE(bed.life->ClearSession());
    }
    EXPECT_EQ(bed.saved.bound.Path(), old);
    EXPECT_EQ(bed.InMemory(), (std::vector<std::string>{"old prompt", "keep me"}));
    EXPECT_EQ(FilesLeftOf(old), before);
    EXPECT_EQ(bed.hooks->ends.load(), 0);
    EXPECT_EQ(bed.reviewer->resets.load(), 0);
    EXPECT_EQ(bed.restarts.load(), 0);
  }
  // An unbound session takes a new path in the session directory; a bound one keeps its own.
  LifecycleBed bed(true);
  const std::string old = bed.saved.path;
  bed.life->EnsureSessionPath();
  EXPECT_EQ(bed.saved.bound.Path(), old);
  // An empty path unbinds the session. Without this step EnsureSessionPath would keep the old
  // path, as it did just above.
  bed.life->SetSessionPath("");
  bed.life->EnsureSessionPath();
  EXPECT_NE(bed.saved.bound.Path(), old);
  EXPECT_EQ(std::filesystem::path(bed.saved.bound.Path()).parent_path(), bed.saved.dir.path());
  EXPECT_EQ(bed.InMemory(), (std::vector<std::string>{"old prompt", "keep me"})) << "a path alone moves no transcript";
}

TEST(SessionLifecycleOwner, AResumeTakesTheCurrentPromptTrimsTheCutOffTurnAndLoadsItsReviewAndGoal) {
  LifecycleBed bed(true);
  const std::string other = bed.saved.dir.Join("20260101-000001.000000000-o.jsonl");
  auto earlier = agent::NewSessionWithMessages(
      {Msg("system", "outdated"), Msg("user", "first"), Msg("assistant", "answer"), Msg("user", "second"),
       Msg("assistant", "half an ans")});
  ASSERT_FALSE(agent::SaveSnapshot(*earlier, other));
  // Index 3 is "second", the user message that opened the cut-off turn. The resume keeps that
  // message and drops index 4, "half an ans", so five messages become four, with "outdated"
  // replaced by the current prompt.
  ASSERT_FALSE(agent::MarkSessionInFlightTurn(other, 3, true));
  bed.life->Resume(*agent::LoadSession(other), other);
  const std::vector<std::string> want = {"new prompt", "first", "answer", "second"};
  EXPECT_EQ(bed.saved.bound.Path(), other);
  EXPECT_EQ(bed.InMemory(), want);
  EXPECT_EQ(FileContents(other), want) << "the trimmed transcript is saved at once";
  auto meta = agent::LoadBranchMeta(other);
  ASSERT_TRUE(meta && meta->found);
  // The mark must go along with the partial answer, or the file would still claim an unfinished
  // turn at the next resume.
  EXPECT_FALSE(meta->meta.in_flight_turn.has_value());
  // GuardianPath is read after the move, so the expected path belongs to the resumed session. One
  // entry also shows the review was loaded once.
  EXPECT_EQ(bed.reviewer->Loaded(), std::vector<std::string>{bed.saved.bound.GuardianPath()});
  EXPECT_EQ(bed.reviewer->resets.load(), 1);
  EXPECT_EQ(bed.goal->restores.load(), 1);
  EXPECT_EQ(bed.planner_resets.load(), 1);
  EXPECT_EQ(bed.restarts.load(), 0) << "a resumed conversation goes on";
  EXPECT_EQ(bed.hooks->ends.load(), 0);
  // The first save of the resumed conversation does not conflict with its file.
  bed.saved.Conversation()->Add(Msg("user", "next"));
  EXPECT_FALSE(bed.saved.saves->Save(true, false, false));
}

TEST(SessionLifecycleOwner, AClearedSessionsFilesWaitForItsJobsAndACutOffDeletionIsFinished) {
  for (bool ignores_cancel : {false, true}) {
    SCOPED_TRACE(ignores_cancel ? "past the grace period" : "stops when cancelled");
    LifecycleBed bed(true);
    const std::string old = bed.saved.path;
    WriteSideFiles(old);
    // One millisecond lets the job that ignores its cancel outlast the grace quickly. A job that
    // heeds it may stop on either side of that limit, so the pending state is asserted only for
    // the stubborn one.
    bed.life->SetTeardownGrace(1ms);
    auto gate = std::make_shared<jobs::DoneSignal>();
    // The job is filed under the old session's branch ID, which is what ties it to the session
    // being cleared.
    auto job = bed.jobs->StartForSession(agent::BranchID(old), "bash", "sleep",
                                         jobs::testing::GatedJob(gate, "", {}, ignores_cancel));
    ASSERT_FALSE(bed.life->ClearSession());
    EXPECT_NE(bed.saved.bound.Path(), old) << "a path whose files are still to go is never reused";
    // While the job runs on, the marker is on disk, the transcript is still there and the path
    // counts as being destroyed. Closing the gate lets the job end and the deletion go ahead.
    if (ignores_cancel) {
      EXPECT_TRUE(agent::IsCleanupPending(old));
      EXPECT_TRUE(Exists(old));
      EXPECT_TRUE(bed.life->IsDestroyingSession(old));
      gate->Close();
    }
    // The deletion may run in the task group, so the files are checked only after this wait. For
    // the stubborn job the gate has to be closed first, or the wait would have no end.
    ASSERT_FALSE(bed.tasks->Wait());
    EXPECT_EQ(FilesLeftOf(old), std::vector<std::string>{});
    EXPECT_FALSE(bed.life->IsDestroyingSession(old));
    gate->Close();
  }
  // A deletion a crash cut off is finished at the next start; a directory without
  // markers is no error.
  LifecycleBed bed(true);
  const std::string cut = bed.saved.dir.Join("20260101-000002.000000000-c.jsonl");
  auto s = agent::NewSessionWithMessages({Msg("system", "sys")});
  ASSERT_FALSE(agent::SaveSnapshot(*s, cut));
  WriteSideFiles(cut);
  // Setting the marker by hand leaves the state of an interrupted clear: every file present, a
  // marker beside them and no deletion running.
  ASSERT_FALSE(agent::MarkCleanupPending(cut, "clear"));
  // No wait follows, so the deletion must be complete when the call returns.
  EXPECT_FALSE(bed.life->ReconcileCleanupPending(bed.saved.dir.path()));
  EXPECT_EQ(FilesLeftOf(cut), std::vector<std::string>{});
  EXPECT_TRUE(Exists(bed.saved.path)) << "an unmarked session stays";
  fileutil::testing::TempDir empty;
  EXPECT_FALSE(bed.life->ReconcileCleanupPending(empty.path()));
}

}  // namespace
}  // namespace kestrune::control
