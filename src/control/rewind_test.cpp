// Rewind admission, previews, the registries of plans and undo entries, undo and the
// "/rewind" command, over a real executor agent, the real checkpoint journal and a
// real workspace.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "checkpoint/errors.h"
#include "control/binding_publication.h"
#include "control/bound_session.h"
#include "control/rewind_plans.h"
#include "control/rewind_test_util.h"
#include "control/session_checkpoints.h"
#include "control/session_rewinds.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "jobs/done_signal.h"
#include "jobs/manager.h"
#include "jobs/test_util.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

using testing::kAbsent;
using testing::Latch;
using testing::NoticeTexts;
using testing::RewindFixture;

// The cases share one fixture and run in order, so what a setup does to the conversation is still
// there for the cases after it.
TEST(RewindAdmission, RefusalsLeaveNothingBehind) {
  RewindFixture c;
  struct Case {
    std::string name;
    int64_t turn;
    // Held as an int so that 3, which is no scope of the enum, can be cast and passed in below.
    int scope;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"scope outside 0..2", 0, 3, nullptr, "invalid rewind scope 3"},
      {"no such turn", 9, 2, nullptr, "checkpoint turn 9 not found"},
      {"conversation compacted", 2, 2,
       [&] {
         // Two messages stay, the system one and the first user one. Turn 2 begins after five (the
         // system message and two turns of two), so its boundary now lies past the end.
         auto kept = c.session()->Snapshot();
         kept.resize(2);
         c.session()->ReplaceRewrite(kept);
       },
       "conversation rewind unavailable for turn 2: the conversation was compacted past this point"},
      {"boundary cleared by a summary", 1, 1,
       [&] { ASSERT_TRUE(c.manager().clearBoundsForBinding(c.manager().restoreBinding())); },
       "conversation rewind unavailable for turn 1 (resumed session)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.setup) k.setup();
    auto plan = c.ctl().PreviewRewind(k.turn, static_cast<RewindScope>(k.scope));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Text(), k.want);
    // A refusal must also give back the running state, or the next case would be refused for that
    // instead of its own reason.
    EXPECT_FALSE(c.ctl().Running());
  }
  // A code rewind needs no boundary.
  EXPECT_TRUE(c.ctl().PreviewRewind(1, RewindScope::kCode));

  // These options name no session file, so there is no checkpoint journal to rewind with.
  auto bare = *New(ControllerOptions{});
  EXPECT_TRUE(bare->PreviewRewind(0, RewindScope::kCode).error().Is(kErrCheckpointsUnavailable));
}

// Turn 0 is opened first, so a rewind to it is possible and each refusal can come only from the
// state set up for it. The previews that succeed in between show that the refusal ends with its
// cause.
TEST(RewindAdmission, TurnsJobsAndClosingRefuseARewind) {
  auto manager = jobs::NewManager(event::Discard());
  fileutil::testing::TempDir tmp;
  ControllerOptions opts;
  opts.Jobs = manager;
  // The file name without its extension is the session id the job below is started under; the two
  // must match for the job to count as this session's.
  opts.SessionPath = tmp.Join("20260101-000000.000000000-j.jsonl");
  testing::Fixture f(std::move(opts));
  ASSERT_TRUE(f.ctl->Checkpointing().Begin("p").opened);

  // A running turn.
  Latch entered, release;
  ASSERT_EQ(f.ctl->Turns().Admit(
                [&](const Context&) {
                  entered.Open();
                  release.Wait();
                  return Error();
                },
                false, false, ""),
            0);
  // Waits until the turn's body is really running; without this the preview could come first and
  // succeed.
  ASSERT_TRUE(entered.Wait());
  Error err = f.ctl->PreviewRewind(0, RewindScope::kCode).error();
  EXPECT_TRUE(err.Is(kErrRewindRunning));
  EXPECT_TRUE(strings::Contains(strings::ToLower(err.Text()), "cannot rewind while a turn is running"));
  release.Open();
  // The turn ends on another thread and uses the latches by reference, so it has to be over before
  // the test goes on.
  ASSERT_TRUE(f.WaitIdle());

  // A background job of the session that has not stopped yet.
  auto gate = std::make_shared<jobs::DoneSignal>();
  auto job = manager->StartForSession("20260101-000000.000000000-j", "bash", "sleep",
                                      jobs::testing::GatedJob(gate, "", {}, true));
  EXPECT_TRUE(f.ctl->PreviewRewind(0, RewindScope::kCode).error().Is(kErrRewindBackgroundJobs));
  EXPECT_FALSE(f.ctl->Running());
  gate->Close();
  // Closing the gate only lets the job end; the preview below needs it settled.
  ASSERT_TRUE(jobs::testing::WaitSettled(job));
  EXPECT_TRUE(f.ctl->PreviewRewind(0, RewindScope::kCode));

  // Closing comes last because it refuses every rewind after it.
  f.ctl->Close();
  EXPECT_TRUE(f.ctl->PreviewRewind(0, RewindScope::kCode).error().Is(kErrRewindClosed));
}

// An apply or undo that cannot have the lease changes nothing: the plan stays live.
TEST(RewindAdmission, ARefusedLeaseChangesNothing) {
  RewindFixture c;
  auto plan = c.ctl().PreviewRewind(2, RewindScope::kCode);
  ASSERT_TRUE(plan);
  const std::string recovery = "reject-bind-0123456789abcdef01234567";
  // These calls return an Error, so false means the block was set. The same id has to resolve it
  // below.
  ASSERT_FALSE(c.ctl().Bound().Lease()->Block(recovery, Error::New("recovering")));
  // Said to the person who asked for it, in the interface's language.
  for (const auto& [in, want] : testing::BlockedLeaseSaid(recovery, "recovering")) {
    i18n::testing::ScopedInterface language(*in);
    // No undo is called "any", yet the answer is the blocked lease and not an unknown plan: the
    // lease is asked for before the id is looked up.
    for (const Error& err : {c.ctl().ApplyRewind(plan->id, false).err, c.ctl().UndoRewind("any").err}) {
      EXPECT_EQ(err.Text(), want);
      EXPECT_TRUE(err.Is(mutation::kErrMutationBlocked));
    }
  }
  EXPECT_EQ(c.File("c.txt"), "c2");
  ASSERT_FALSE(c.ctl().Bound().Lease()->Resolve(recovery));
  // The plan has been refused once per language by now and still applies, so no refusal used it
  // up.
  EXPECT_FALSE(c.ctl().ApplyRewind(plan->id, false).err);
  EXPECT_EQ(c.File("c.txt"), kAbsent);
}

// Turns are counted by user messages, not by checkpoints. With the extra question there are four
// user messages; a rewind to turn 1 keeps the first and loses three, although only two checkpoints
// go. A code rewind loses none, and a conversation rewind lists no files.
TEST(RewindPreview, CountsTheUserTurnsTheConversationLoses) {
  RewindFixture c;
  c.session()->Add(testing::Msg("user", "a question without a checkpoint"));
  struct Case {
    RewindScope scope;
    int64_t turn;
    int64_t conversation_turns;
    size_t items;
  } cases[] = {
      {RewindScope::kBoth, 1, 3, 3},  // a.txt, b.txt, c.txt
      {RewindScope::kConversation, 0, 4, 0},
      {RewindScope::kCode, 2, 0, 1},
  };
  for (const auto& k : cases) {
    auto plan = c.ctl().PreviewRewind(k.turn, k.scope);
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_EQ(plan->from_turn, k.turn);
    EXPECT_EQ(plan->conversation_turns, k.conversation_turns);
    EXPECT_EQ(plan->items.size(), k.items);
  }
}

TEST(RewindRegistry, EvictedAndInvalidatedPlansAnswerStaleOnce) {
  RewindFixture c;
  std::vector<std::string> ids;
  // Runs once more than the limit, so the last preview pushes out ids[0] and no other.
  for (size_t i = 0; i <= kMaxLiveRewindPlans; ++i)
    ids.push_back(c.ctl().PreviewRewind(2, RewindScope::kCode)->id);
  EXPECT_EQ(c.ctl().Rewinds().StalePlans(), std::vector<std::string>{ids[0]});
  auto again = [&](const std::string& id) { return c.ctl().ApplyRewind(id, false).err; };
  Error first = again(ids[0]);
  EXPECT_TRUE(first.Is(checkpoint::kErrRestorePlanStale));
  EXPECT_TRUE(strings::Contains(strings::ToLower(first.Text()), "restore plan is stale"));
  // Answering stale takes the id out of the stale ones, so the same question now gets not found,
  // like an id that never existed.
  EXPECT_TRUE(again(ids[0]).Is(checkpoint::kErrRestorePlanNotFound));
  EXPECT_TRUE(again("never-previewed").Is(checkpoint::kErrRestorePlanNotFound));

  // One apply makes every other live plan stale, and is itself forgotten.
  ASSERT_FALSE(again(ids[1]));
  EXPECT_TRUE(again(ids[1]).Is(checkpoint::kErrRestorePlanNotFound));
  // After the eviction the live plans were exactly as many as the limit. Applying ids[1] made them
  // all stale and then forgot ids[1], which leaves one fewer; ids[0] had already been answered.
  EXPECT_EQ(c.ctl().Rewinds().StalePlans().size(), kMaxLiveRewindPlans - 1);
  EXPECT_TRUE(again(ids[2]).Is(checkpoint::kErrRestorePlanStale));
  EXPECT_TRUE(again(ids[2]).Is(checkpoint::kErrRestorePlanNotFound));

  // A binding change invalidates too.
  auto plan = c.ctl().PreviewRewind(0, RewindScope::kCode);
  // The path is the one already bound: publishing it again is enough to make the plan stale.
  ASSERT_FALSE(c.ctl().Publication().Publish(nullptr, c.session_path, false));
  EXPECT_TRUE(again(plan->id).Is(checkpoint::kErrRestorePlanStale));
}

// A plan that no longer holds, or that nobody made, is refused in the interface's
// language, with the kind its callers test for.
TEST(RewindRegistry, AStaleOrUnknownPlanIsRefusedInTheInterfacesLanguage) {
  RewindFixture c;
  auto plan = c.ctl().PreviewRewind(1, RewindScope::kConversation);
  ASSERT_TRUE(plan);
  // The plan rests on the transcript as it was at the preview, so one more message makes it stale.
  c.session()->Add(testing::Msg("user", "more"));
  {
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    Error stale = c.ctl().ApplyRewind(plan->id, false).err;
    // The kind is tested apart from the text, because callers depend on it and it must be the same
    // in every language.
    EXPECT_TRUE(stale.Is(checkpoint::kErrRestorePlanStale));
    EXPECT_EQ(stale.Text(), "这次回退的计划已过期：预览之后对话记录已改变");
    Error gone = c.ctl().ApplyRewind(plan->id, false).err;
    EXPECT_TRUE(gone.Is(checkpoint::kErrRestorePlanNotFound));
    EXPECT_EQ(gone.Text(), "找不到这次回退的计划");
  }
  i18n::testing::ScopedInterface traditional(i18n::TraditionalChinese());
  EXPECT_EQ(c.ctl().ApplyRewind("nobody-made-this", false).err.Text(), "找不到這次回退的計劃");
  // An unknown undo is refused with the same sentence as an unknown plan.
  EXPECT_EQ(c.ctl().UndoRewind("nobody-made-this").err.Text(), "找不到這次回退的計劃");
}

// Each move of what a plan rests on refuses it with its reason; only that plan goes.
TEST(RewindRegistry, StalenessReasonsRemoveOnlyTheRefusedPlan) {
  struct Case {
    std::string name;
    RewindScope scope;
    std::function<void(RewindFixture&)> move;
    std::string reason;
  } cases[] = {
      {"another session object", RewindScope::kCode,
       [](RewindFixture& c) { c.f->agent->SetSession(agent::NewSession("sys")); },
       "session or checkpoint store changed"},
      {"a turn began", RewindScope::kBoth, [](RewindFixture& c) { c.ctl().Checkpointing().Begin("new"); },
       "session or checkpoint store changed"},
      {"a message was added", RewindScope::kConversation,
       [](RewindFixture& c) { c.session()->Add(testing::Msg("user", "more")); },
       "transcript changed after preview"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RewindFixture c;
    // Previewed before the move, so that both plans are live when it happens.
    auto other = c.ctl().PreviewRewind(0, RewindScope::kCode);
    auto plan = c.ctl().PreviewRewind(1, k.scope);
    ASSERT_TRUE(plan && other);
    k.move(c);
    Error err = c.ctl().ApplyRewind(plan->id, false).err;
    EXPECT_TRUE(err.Is(checkpoint::kErrRestorePlanStale));
    EXPECT_EQ(err.Text(), "restore plan is stale: " + k.reason);
    // The refusal removed the plan, so a second apply no longer knows it.
    EXPECT_TRUE(c.ctl().ApplyRewind(plan->id, false).err.Is(checkpoint::kErrRestorePlanNotFound));
    // The other plan is still live: it fails on its own grounds, not as unknown.
    Error other_err = c.ctl().ApplyRewind(other->id, false).err;
    EXPECT_FALSE(other_err.Is(checkpoint::kErrRestorePlanNotFound)) << other_err.Text();
    // b.txt was created in turn 1, so a code rewind to turn 0 that went through would have removed
    // it. Its content shows that neither apply touched the workspace.
    EXPECT_EQ(c.File("b.txt"), "b1");
  }
}

// Follows one rewind through a conflict, a forced apply, an undo refused for the moment and the
// undo that works. The order matters: each step uses the plan or undo id the step before it left
// behind.
TEST(RewindUndo, ConflictsForceAndUndo) {
  RewindFixture c;
  // The journal knows c.txt as "c2", as turn 2 wrote it; other content on disk is what makes the
  // conflict.
  fileutil::testing::WriteFileOrDie(c.ws + "/c.txt", "edited by the user");
  auto plan = c.ctl().PreviewRewind(2, RewindScope::kCode);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->items.at(0).conflict, checkpoint::kConflictModified);
  RewindResult refused = c.ctl().ApplyRewind(plan->id, false);
  EXPECT_TRUE(refused.err.Is(checkpoint::kErrRestoreConflicts)) << refused.err.Text();
  EXPECT_EQ(c.File("c.txt"), "edited by the user");

  // The same plan, forced.
  RewindResult forced = c.ctl().ApplyRewind(plan->id, true);
  ASSERT_FALSE(forced.err) << forced.err.Text();
  // Turn 2 created c.txt, so going back to before it means deleting the file, not restoring one: 0
  // restored, 1 removed.
  EXPECT_EQ(forced.result.deleted, std::vector<std::string>{"c.txt"});
  EXPECT_FALSE(forced.result.conversation_mutated);
  ASSERT_FALSE(forced.result.undo_plan_id.empty());
  EXPECT_EQ(c.File("c.txt"), kAbsent);
  EXPECT_EQ(NoticeTexts(*c.f->sink).back(), "rewound code to turn 2 \u2014 0 file(s) restored, 1 removed");

  // An undo refused while the journal is busy, with nothing touched, stays for a retry.
  auto busy = c.manager().prepareTruncate(0, checkpoint::TranscriptIdentityOf("x\ny\n"),
                                          checkpoint::TranscriptIdentityOf("x\n"));
  ASSERT_TRUE(busy) << busy.error().Text();
  RewindResult blocked = c.ctl().UndoRewind(forced.result.undo_plan_id);
  EXPECT_TRUE(blocked.err);
  EXPECT_EQ(c.File("c.txt"), kAbsent);
  EXPECT_EQ(c.ctl().Rewinds().UndoIDs(), std::vector<std::string>{forced.result.undo_plan_id});
  // Frees the journal again, without which the retry below would be refused as well.
  ASSERT_FALSE(c.manager().abortPreparedTruncate(*busy));

  // Spaces and line breaks around the id are ignored, as when it is pasted.
  RewindResult undone = c.ctl().UndoRewind(" " + forced.result.undo_plan_id + "\n");
  ASSERT_FALSE(undone.err) << undone.err.Text();
  // The undo brings back what the forced rewind removed, which is the user's edit and not the "c2"
  // of the checkpoint.
  EXPECT_EQ(c.File("c.txt"), "edited by the user");
  EXPECT_EQ(NoticeTexts(*c.f->sink).back(), "undid code rewind \u2014 1 file(s) restored, 0 removed");
  // An undo works once; its entry is gone afterwards.
  EXPECT_TRUE(c.ctl().UndoRewind(forced.result.undo_plan_id).err.Is(checkpoint::kErrRestorePlanNotFound));
  EXPECT_TRUE(c.ctl().UndoRewind("  ").err.Is(checkpoint::kErrRestorePlanNotFound));
}

// Unlike a busy journal, these moves cannot pass, so the refusal also drops the undo entry. Each
// case therefore needs a fixture of its own.
TEST(RewindUndo, RefusedAfterTheConversationOrTheBindingMoved) {
  struct Case {
    std::string name;
    std::function<void(RewindFixture&)> move;
    std::string reason;
  } cases[] = {
      {"new message", [](RewindFixture& c) { c.session()->Add(testing::Msg("user", "next")); },
       "conversation changed after rewind"},
      {"rebound",
       [](RewindFixture& c) { ASSERT_FALSE(c.ctl().Publication().Publish(nullptr, c.session_path, false)); },
       "session or checkpoint store changed"},
      {"a file changed since",
       [](RewindFixture& c) { fileutil::testing::WriteFileOrDie(c.ws + "/b.txt", "mine"); },
       "\"b.txt\" changed after preview"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RewindFixture c;
    // This rewind removes b.txt and c.txt and puts a.txt back to "a0". In the last case "mine" is
    // thus a new file where the rewind left none, and the undo must not overwrite it.
    auto plan = c.ctl().PreviewRewind(1, RewindScope::kCode);
    RewindResult applied = c.ctl().ApplyRewind(plan->id, false);
    ASSERT_FALSE(applied.err) << applied.err.Text();
    k.move(c);
    Error err = c.ctl().UndoRewind(applied.result.undo_plan_id).err;
    EXPECT_TRUE(err.Is(checkpoint::kErrRestorePlanStale));
    EXPECT_EQ(err.Text(), "restore plan is stale: " + k.reason);
    EXPECT_TRUE(c.ctl().Rewinds().UndoIDs().empty());
    // An undo is refused as a whole: c.txt stays away even where only b.txt had changed.
    EXPECT_EQ(c.File("c.txt"), kAbsent);
  }
}

TEST(RewindUndo, AtMostEightEntriesAndAnEmptyUndoStillSaysSo) {
  // Without the usual three turns, turn 0 is the one below, which creates x.txt.
  RewindFixture c(false);
  c.Turn("only", {{"x.txt", "x"}});
  std::vector<std::string> undo_ids;
  for (size_t i = 0; i <= kMaxUndoRewinds; ++i) {
    // The rewind of the round before removed the file. Writing the content the turn recorded gives
    // the next one something to remove and no conflict, so it needs no force.
    fileutil::testing::WriteFileOrDie(c.ws + "/x.txt", "x");
    auto plan = c.ctl().PreviewRewind(0, RewindScope::kCode);
    RewindResult applied = c.ctl().ApplyRewind(plan->id, false);
    ASSERT_FALSE(applied.err) << applied.err.Text();
    undo_ids.push_back(applied.result.undo_plan_id);
  }
  auto kept = c.ctl().Rewinds().UndoIDs();
  ASSERT_EQ(kept.size(), kMaxUndoRewinds);
  // One rewind more than the limit was applied, so the first undo was dropped and the second is
  // now the oldest.
  EXPECT_EQ(kept.front(), undo_ids[1]);
  EXPECT_TRUE(c.ctl().UndoRewind(undo_ids[0]).err.Is(checkpoint::kErrRestorePlanNotFound));

  // The newest undo puts x.txt back; a rewind that changes nothing leaves no undo.
  ASSERT_FALSE(c.ctl().UndoRewind(undo_ids.back()).err);
  EXPECT_EQ(c.File("x.txt"), "x");
  std::filesystem::remove(c.ws + "/x.txt");
  // Counted before the rewind, since the last notice alone could not show that none was added.
  size_t notices = NoticeTexts(*c.f->sink).size();
  auto plan = c.ctl().PreviewRewind(0, RewindScope::kCode);
  RewindResult nothing = c.ctl().ApplyRewind(plan->id, true);  // x.txt is gone already
  ASSERT_FALSE(nothing.err) << nothing.err.Text();
  EXPECT_TRUE(nothing.result.undo_plan_id.empty());
  EXPECT_EQ(NoticeTexts(*c.f->sink).size(), notices) << "nothing written, nothing removed: no notice";
}

// The steps build on each other: the second command starts from the conversation and files the
// first one left.
TEST(RewindCommand, SlashRewindRewindsBothOrCodeAndTellsTheUser) {
  RewindFixture c;
  c.ctl().Submit("/rewind");  // both, to the last listed checkpoint
  EXPECT_EQ(c.File("c.txt"), kAbsent);
  // The system message and two turns of two messages are left of seven.
  EXPECT_EQ(c.MessagesInMemory(), 5);
  EXPECT_EQ(c.JournalTurns(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(NoticeTexts(*c.f->sink).back(), "rewound conversation to turn 2");

  // The scope is read in any letter case. a.txt goes back to "a0" and b.txt is removed; c.txt is
  // already gone and is not counted. The conversation keeps its five messages.
  c.ctl().Submit("/rewind 1 CODE");
  EXPECT_EQ(c.File("a.txt"), "a0");
  EXPECT_EQ(c.File("b.txt"), kAbsent);
  EXPECT_EQ(c.MessagesInMemory(), 5);
  EXPECT_EQ(NoticeTexts(*c.f->sink).back(), "rewound code to turn 1 \u2014 1 file(s) restored, 1 removed");

  // A word that is neither a turn nor a scope gets the usage line and no rewind.
  c.ctl().Submit("/rewind first");
  EXPECT_EQ(NoticeTexts(*c.f->sink).back(), "usage: /rewind [turn] [code|conversation|both]");

  // A conflict refuses the one-call rewind, says so and keeps no plan.
  fileutil::testing::WriteFileOrDie(c.ws + "/a.txt", "mine");
  // Previews and applies in one call without force, so the edited a.txt refuses it.
  Error err = c.ctl().Rewind(0, RewindScope::kCode);
  EXPECT_TRUE(err.Is(checkpoint::kErrRestoreConflicts));
  auto notices = c.f->sink->of(event::Kind::kNotice);
  EXPECT_EQ(notices.back().text, err.Text());
  EXPECT_EQ(notices.back().level, event::Level::kWarn);
  // Publishing turns every live plan stale, so a plan left behind by the refused rewind would show
  // up in the list checked next.
  ASSERT_FALSE(c.ctl().Publication().Publish(nullptr, c.session_path, false));
  EXPECT_TRUE(c.ctl().Rewinds().StalePlans().empty());
}

}  // namespace
}  // namespace kestrune::control
