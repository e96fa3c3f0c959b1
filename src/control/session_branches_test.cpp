// The branches on their own: built over a real session directory, a real bound
// session, turn admission, snapshots, snapshot pipeline and binding publication, with
// doubles of the conversation, the checkpoint boundaries, the guardian and the goals.
// A fork copies up to a turn's start and moves only when asked; a branch copies all;
// a switch shows a listed session as it was left; each refusal is said in words and
// changes nothing.
#include "control/session_branches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "control/binding_publication.h"
#include "control/bound_session.h"
#include "control/branch_test_util.h"
#include "control/host_callbacks.h"
#include "control/saved_session_bed_test_util.h"
#include "control/session_close.h"
#include "control/session_snapshots.h"
#include "control/snapshot_pipeline.h"
#include "control/turn_admission.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::control {
namespace {

using testing::Contents;
using testing::FakeGoals;
using testing::FakeGuardian;
using testing::FileContents;
using testing::Meta;
using testing::Msg;
using testing::NoticeTexts;
using testing::Transcripts;
using testing::Warnings;

// The contents of the bed's five messages. Turn 0 starts at index 1 (q0) and turn 1 at index 3
// (q1), which is what boundaries holds.
const std::vector<std::string> kTwoTurns = {"sys", "q0", "a0", "q1", "a1"};

// A session directory with main.jsonl bound, holding two turns, and the branches over it.
struct BranchesBed : testing::SavedSessionBed {
  // Another name for the base's path and not a copy, so it follows whatever the base holds.
  std::string& main = path;
  std::shared_ptr<FakeGuardian> guardian = std::make_shared<FakeGuardian>();
  std::shared_ptr<FakeGoals> goals = std::make_shared<FakeGoals>();
  // Turn -> the index of its user message, as the checkpoints would know it.
  std::map<int64_t, int64_t> boundaries = {{0, 1}, {1, 3}};
  // Raised by the reset_planner callback, so a test can tell a move, which resets the planner,
  // from a copy that stays.
  int planner_resets = 0;
  int cleanups = 0;
  // The close a deleted session's close is passed to.
  std::unique_ptr<SessionClose> close;
  // Declared last so that it is destroyed first: it holds raw pointers to close and to other
  // members of the bed.
  std::unique_ptr<SessionBranches> branches;

  // Each flag takes one thing away: without with_dir the session directory stays empty, and
  // without with_conversation the conversation callback stays unset, as when there is no agent.
  explicit BranchesBed(bool with_dir = true, bool with_conversation = true)
      : SavedSessionBed("20260101-000000.000000000-main.jsonl", {Msg("system", "sys"), Msg("user", "q0"),
                                                                  Msg("assistant", "a0"), Msg("user", "q1"),
                                                                  Msg("assistant", "a1")}) {
    SnapshotPipeline::Parts s;
    s.binding_current = [](const SummarizeBinding&) { return true; };
    // Runs before saves and publication are read as raw pointers below; moved after them, the
    // branches would hold whatever those pointers were earlier.
    Build({}, std::move(s), with_conversation);
    SessionBranches::Parts p;
    p.bound = &bound;
    p.admission = &admission;
    p.saves = saves.get();
    p.publication = publication.get();
    if (with_conversation) p.conversation = ConversationReader();
    // Turn 1 answers index 3. Turn 7 is not in the map and gets the default boundary, which Fork
    // refuses as unavailable.
    p.boundary = [this](int64_t turn) {
      auto it = boundaries.find(turn);
      return it == boundaries.end() ? CheckpointBoundary{} : CheckpointBoundary{it->second, true, true};
    };
    p.reset_planner = [this] { ++planner_resets; };
    p.guardian = guardian;
    p.goals = goals;
    p.sink = sink;
    if (with_dir) p.session_dir = dir.path();
    p.label = "main";
    SessionClose::Parts c;
    c.bound = &bound;
    c.admission = &admission;
    // Counting the cleanups shows whether a second close does the work again.
    c.cleanup = [this] { ++cleanups; };
    c.closing = std::make_shared<std::atomic<bool>>(false);
    // Made before the branches, because their parts take a raw pointer to it.
    close = std::make_unique<SessionClose>(std::move(c));
    p.close = close.get();
    branches = std::make_unique<SessionBranches>(std::move(p));
    Bind();
  }
};

TEST(SessionBranches, AForkCopiesUpToTheTurnsStartAndMovesOnlyWhenAsked) {
  BranchesBed bed;
  // The spaces around the name are there to be trimmed. Turn 1 begins at index 3, so the copy
  // keeps sys, q0 and a0.
  auto stayed = bed.branches->Fork(1, "  retry  ", /*move=*/false);
  ASSERT_TRUE(stayed) << stayed.error().Text();
  EXPECT_EQ(FileContents(*stayed), (std::vector<std::string>{"sys", "q0", "a0"}));
  EXPECT_EQ(FileContents(bed.main), kTwoTurns) << "the parent was saved first and is left whole";
  agent::BranchMeta meta = Meta(*stayed);
  EXPECT_EQ(meta.name, "retry");
  EXPECT_EQ(meta.parent_id, agent::BranchID(bed.main));
  EXPECT_EQ(meta.fork_turn, 1);
  // The length of the copy, equal to the boundary index because nothing had to be clamped.
  EXPECT_EQ(meta.fork_message_index, 3);
  // The fork stayed, so the binding, the planner and the guardian must show no trace of it.
  EXPECT_EQ(bed.bound.Path(), bed.main);
  EXPECT_EQ(bed.planner_resets, 0);
  EXPECT_EQ(bed.guardian->resets, 0);

  // The first fork stayed, so this one is cut from main again. Turn 0 begins at index 1, which
  // leaves only the system message.
  auto moved = bed.branches->Fork(0, "", /*move=*/true);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(bed.bound.Path(), *moved);
  EXPECT_EQ(Contents(bed.Conversation()->Snapshot()), (std::vector<std::string>{"sys"}));
  EXPECT_EQ(bed.planner_resets, 1);
  EXPECT_EQ(bed.guardian->resets, 1);
  EXPECT_EQ(NoticeTexts(*bed.sink).back(), "forked conversation at turn 0 into a new session");
  EXPECT_TRUE(Warnings(*bed.sink).empty());
}

// Asked as the session's branches group, each call is the owner's: a fork named or not
// moves, a forked session stays, the listing, switch and tree are the owner's, and the
// close after a deleted session is the close it is handed.
TEST(SessionBranches, AsTheBranchesGroupEachCallIsTheOwnersOwn) {
  BranchesBed bed;
  // Calls through the interface reach the one-argument Fork; the form with a move flag belongs to
  // the class alone.
  SessionBranchesAPI& group = *bed.branches;
  auto stayed = group.ForkSession(1, "kept");
  ASSERT_TRUE(stayed) << stayed.error().Text();
  EXPECT_EQ(bed.bound.Path(), bed.main);
  EXPECT_EQ(Meta(*stayed).name, "kept");
  auto named = group.ForkNamed(1, "named");
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(bed.bound.Path(), *named);
  EXPECT_EQ(Meta(*named).name, "named");
  // The bound session is now the named fork with three messages, while the boundary of turn 1 is
  // still 3, so the whole of it is copied.
  auto unnamed = group.Fork(1);
  ASSERT_TRUE(unnamed) << unnamed.error().Text();
  EXPECT_EQ(bed.bound.Path(), *unnamed);
  // The parent is the session bound when the copy was made, so the chain runs main, named,
  // unnamed.
  EXPECT_EQ(Meta(*unnamed).parent_id, agent::BranchID(*named));
  EXPECT_EQ(Contents(bed.Conversation()->Snapshot()), (std::vector<std::string>{"sys", "q0", "a0"}));
  // One reset each for ForkNamed and Fork; ForkSession does not move and adds none.
  EXPECT_EQ(bed.planner_resets, 2);

  auto listed = group.Branches();
  ASSERT_TRUE(listed) << listed.error().Text();
  // The three copies and main, which the forks saved before copying.
  EXPECT_EQ(listed->size(), 4u);
  EXPECT_EQ(group.BranchTreeText(), bed.branches->TreeText());
  auto back = group.SwitchBranch(agent::BranchID(bed.main));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(bed.bound.Path(), bed.main);
  // Taken after the switch, which resets the planner too, so the next check sees the effect of
  // ResetPlannerSession alone.
  const int resets = bed.planner_resets;
  group.ResetPlannerSession();
  EXPECT_EQ(bed.planner_resets, resets + 1);
  EXPECT_TRUE(Warnings(*bed.sink).empty());

  // Left to the end because it closes the admission. The second call must not run the cleanup
  // again.
  group.CloseAfterDestroy();
  group.CloseAfterDestroy();
  EXPECT_EQ(bed.cleanups, 1);
  EXPECT_TRUE(bed.admission.Closed());
}

TEST(SessionBranches, ABranchCopiesAllAndASwitchShowsAListedSessionAsItWasLeft) {
  BranchesBed bed;
  auto branch = bed.branches->Branch("other idea");
  ASSERT_TRUE(branch) << branch.error().Text();
  EXPECT_EQ(FileContents(*branch), kTwoTurns);
  EXPECT_EQ(Meta(*branch).fork_turn, -1);
  EXPECT_EQ(bed.bound.Path(), *branch);
  EXPECT_EQ(NoticeTexts(*bed.sink).back(), "created branch " + agent::BranchID(*branch));
  // Added in memory only. It reaches the file through the save that List makes, which the check on
  // the file's last message relies on.
  bed.Conversation()->Add(Msg("user", "only on the branch"));

  auto listed = bed.branches->List();
  ASSERT_TRUE(listed) << listed.error().Text();
  // Main is listed because Branch saved it before copying; the other entry is the branch.
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(FileContents(*branch).back(), "only on the branch") << "the listing saved the bound session first";
  std::string tree = bed.branches->TreeText();
  // The name comes from the branch metadata, so finding it shows that the metadata was written and
  // read back.
  EXPECT_NE(tree.find("other idea"), std::string::npos) << tree;

  // The spaces around the id check that the query is trimmed before it is resolved.
  auto back = bed.branches->Switch(" " + agent::BranchID(bed.main) + " ");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->path, bed.main);
  EXPECT_EQ(bed.bound.Path(), bed.main);
  // The message added on the branch is missing here, so the two conversations share no messages
  // after the copy.
  EXPECT_EQ(Contents(bed.Conversation()->Snapshot()), kTwoTurns);
  EXPECT_EQ(bed.goals->terminal_restores, 1);
  EXPECT_EQ(bed.goals->running_restores, 0) << "a switch starts no goal";
  // One load only, since making the branch resets the guardian without loading. The path is read
  // after the switch, so it is main's, and a load made before publishing would have recorded the
  // branch's.
  EXPECT_EQ(bed.guardian->loaded, std::vector<std::string>{bed.bound.GuardianPath()});
  // Tests the prefix only, leaving open how the branch's display name is built.
  EXPECT_EQ(NoticeTexts(*bed.sink).back().rfind("switched to branch ", 0), 0u);
  EXPECT_TRUE(Warnings(*bed.sink).empty());
}

TEST(SessionBranches, EachRefusalIsSaidAndChangesNothing) {
  struct Row {
    const char* name;
    bool with_dir = true;
    bool with_conversation = true;
    // Holds a turn in the admission while the row acts, so that Busy answers true.
    bool running = false;
    bool empty = false;
    std::function<Error(SessionBranches&)> act;
    // Expected both as the error's text and as the one warning given.
    const char* said;
  };
  // The error is read without testing the result first, because every row here is expected to be
  // refused.
  auto fork = [](int64_t turn) {
    return [turn](SessionBranches& b) { return b.Fork(turn, "", true).error(); };
  };
  auto branch = [](SessionBranches& b) { return b.Branch("x").error(); };
  auto to = [](std::string query) {
    return [query](SessionBranches& b) { return b.Switch(query).error(); };
  };
  // Each row breaks one precondition and keeps the others, so the words show which check refused.
  // The last row is refused inside List, which gives no notice, and the single warning comes from
  // Switch.
  const std::vector<Row> rows = {
      {"fork without an agent", true, false, false, false, fork(0), "checkpoints unavailable"},
      {"fork without a session directory", false, true, false, false, fork(0),
       "fork needs session persistence, which is disabled"},
      {"fork while a turn runs", true, true, true, false, fork(0), "cannot fork while a turn is running"},
      {"fork at a turn of a resumed session", true, true, false, false, fork(7),
       "fork unavailable for turn 7 (resumed session)"},
      {"branch without an agent", true, false, false, false, branch, "branch unavailable"},
      {"branch without a session directory", false, true, false, false, branch,
       "branch needs session persistence, which is disabled"},
      {"branch while a turn runs", true, true, true, false, branch, "cannot branch while a turn is running"},
      {"branch of nothing", true, true, false, true, branch, "nothing to branch yet"},
      {"switch to nothing", true, true, false, false, to("  "), "usage: /switch <branch id|name>"},
      {"switch while a turn runs", true, true, true, false, to("main"),
       "cannot switch branches while a turn is running"},
      {"switch without a session directory", false, true, false, false, to("main"),
       "session persistence is disabled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new bed for each row, so warnings, transcripts and planner resets count from zero.
    BranchesBed bed(row.with_dir, row.with_conversation);
    if (row.empty) {
      std::lock_guard lock(bed.mu);
      // Swapped after the bed is built, so main stays the bound path while the conversation has no
      // content. Branch then refuses before it saves.
      bed.session = agent::NewSessionWithMessages({});
    }
    // Read after the swap above, so the later comparison is with the session in place when the row
    // acts.
    auto before = bed.Conversation();
    if (row.running) {
      ASSERT_TRUE(bed.admission.BeginSync([] {}));
    }
    Error err = row.act(*bed.branches);
    // Ends the turn begun above before anything is checked, so a failed expectation does not leave
    // it open.
    if (row.running) bed.admission.EndSync();
    EXPECT_EQ(err.Text(), row.said);
    // Compares the whole list, so a refusal told twice fails as well as one not told.
    EXPECT_EQ(Warnings(*bed.sink), std::vector<std::string>{row.said});
    EXPECT_EQ(bed.bound.Path(), bed.main);
    // Compares pointers and not contents: the same session object must still be bound.
    EXPECT_EQ(bed.Conversation(), before);
    // The bed writes no transcript itself, so zero also shows that these refusals come before the
    // save. The fork at turn 7 is one: its boundary is looked up before the pre-fork snapshot.
    EXPECT_EQ(Transcripts(bed.dir.path()), 0u) << "no copy and no save";
    EXPECT_EQ(bed.planner_resets, 0);
  }

  // A name no listed session has is said as the listing's answer.
  BranchesBed bed;
  // Kept out of the table because the listing succeeds here and saves main first, so the count of
  // zero transcripts would not hold.
  Error err = bed.branches->Switch("no-such-branch").error();
  ASSERT_TRUE(err);
  EXPECT_EQ(Warnings(*bed.sink), std::vector<std::string>{err.Text()});
  EXPECT_EQ(bed.bound.Path(), bed.main);
}

// In a Chinese interface a fork, a switch and each refusal are said in the interface's
// script, with turns and the typed name as they came; a refusal callers test for keeps
// its kind.
TEST(SessionBranches, TheirWordsAreSaidInTheInterfacesLanguage) {
  struct Row {
    const char* name;
    const i18n::Messages& language;
    bool with_conversation;
    std::function<Error(SessionBranches&)> act;
    const char* said;
    // Tells whether said is a refusal, which must also be the error's text, or the notice of a
    // fork that worked.
    bool warned;
  };
  auto fork = [](int64_t turn) {
    // Some rows succeed, so the result is tested before its error is read. The fork does not move,
    // which keeps the notice the only effect on the bed's session state.
    return [turn](SessionBranches& b) {
      auto r = b.Fork(turn, "", false);
      return r ? Error() : r.error();
    };
  };
  auto to = [](std::string query) {
    return [query](SessionBranches& b) {
      auto r = b.Switch(query);
      return r ? Error() : r.error();
    };
  };
  // Turn 7 has no boundary in the bed, and the names given to the switch match no session, so
  // those rows reach the refusals that carry a typed value.
  const std::vector<Row> rows = {
      {"a fork", i18n::SimplifiedChinese(), true, fork(0), "已在第 0 轮把对话分叉为新的会话", false},
      {"a fork at a resumed turn", i18n::SimplifiedChinese(), true, fork(7), "无法在第 7 轮分叉（恢复的会话）", true},
      {"a fork without an agent", i18n::SimplifiedChinese(), false, fork(0), "检查点不可用", true},
      {"a switch to nothing", i18n::SimplifiedChinese(), true, to(" "), "用法：/switch <分支 ID|名称>", true},
      {"a switch to a name nobody has", i18n::SimplifiedChinese(), true, to("无处"), "找不到分支 \"无处\"", true},
      {"a fork in Traditional", i18n::TraditionalChinese(), true, fork(1), "已在第 1 輪把對話分叉為新的工作階段", false},
      {"a switch in Traditional", i18n::TraditionalChinese(), true, to("nowhere"), "找不到分支 \"nowhere\"", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before the row acts, since the words are made then, and kept until the row's checks are
    // done.
    i18n::testing::ScopedInterface language(row.language);
    BranchesBed bed(true, row.with_conversation);
    Error err = row.act(*bed.branches);
    const std::vector<std::string> notices = NoticeTexts(*bed.sink);
    ASSERT_FALSE(notices.empty());
    // Only the last notice is compared, as the row's own words come last.
    EXPECT_EQ(notices.back(), row.said);
    if (row.warned) {
      EXPECT_EQ(err.Text(), row.said);
    } else {
      EXPECT_FALSE(err);
    }
    if (!row.with_conversation) {
      // The text is Chinese by now, yet the error must still match the kind. The row without a
      // conversation is a fork, so this is the kind to expect.
      EXPECT_TRUE(err.Is(kErrCheckpointsUnavailable));
    }
  }
}

}  // namespace
}  // namespace kestrune::control
