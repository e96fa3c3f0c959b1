// The rewinds on their own: built over a real bound session (lease and turn
// admission), a real checkpoint manager and journal in a temporary workspace, a
// recording sink, and a double of the conversation that saves the transcript file
// itself or fails as it is told. What a plan rests on is what an apply checks; a
// failed save of the cut conversation puts the conversation back.
#include "control/session_rewinds.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/store/session_store.h"
#include "agent/store/session_store_io.h"
#include "agent/transcript/session.h"
#include "checkpoint/errors.h"
#include "checkpoint/plans.h"
#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "control/admission.h"
#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "control/test_util.h"
#include "control/turn_admission.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::control {
namespace {

using testing::CheckingSink;
using testing::Msg;
using testing::NoticeTexts;

// Takes the place of a missing file's content, so one comparison of a Files list covers both which
// files exist and what they hold. No test file may have this text as its real content.
constexpr std::string_view kGone = "<absent>";

// The conversation as the agent holds it: saves go to the session file, unless a
// failure waits in line for the next save.
class FileConversation final : public RewindConversation {
 public:
  // The session is shared with the fixture, so a cut made by the rewinds is visible through the
  // fixture's own pointer.
  FileConversation(agent::SessionPtr session, std::string path)
      : session_(std::move(session)), path_(std::move(path)) {}
  agent::SessionPtr Session() const override {
    std::lock_guard lock(mu_);
    return session_;
  }
  Error SaveRewritten() override {
    std::lock_guard lock(mu_);
    // Counts attempts, failed ones included, so a count of 0 proves that an apply stopped before
    // it tried to save.
    ++saves_;
    // Failures are used up in the order they were queued, one for each save. The error is returned
    // before the file is touched, so the transcript on disk stays as it was even when the error
    // says it was written.
    if (!failures_.empty()) {
      Error err = failures_.front();
      failures_.pop_front();
      return err;
    }
    return agent::SaveRewrite(*session_, path_);
  }
  // Changes which session object is bound and leaves the fixture's pointer on the old one, so a
  // test can present an equal conversation with another identity.
  void Replace(agent::SessionPtr session) {
    std::lock_guard lock(mu_);
    session_ = std::move(session);
  }
  void FailNext(Error err) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(err));
  }
  int saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  mutable std::mutex mu_;
  agent::SessionPtr session_;
  const std::string path_;
  std::deque<Error> failures_;
  int saves_ = 0;
};

// Members are built in the order declared: bound refers to admission, and rewinds refers to bound
// and shares the manager, conversation and sink. Moving a member above one it uses would hand over
// an object that is not built yet. The finished fixture has seven messages, the system one and two
// for each of three turns.
struct OwnedRewinds {
  fileutil::testing::TempDir tmp;
  std::string ws = tmp.Join("ws");
  std::string transcript = tmp.Join("s.jsonl");
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  TurnAdmission admission{[] { return int64_t{0}; }};
  BoundSession bound{lease, nullptr, admission, nullptr};
  std::shared_ptr<CheckpointManager> manager = std::make_shared<CheckpointManager>(lease);
  agent::SessionPtr session = agent::NewSession("system");
  std::shared_ptr<FileConversation> conversation = std::make_shared<FileConversation>(session, transcript);
  std::shared_ptr<CheckingSink> sink = std::make_shared<CheckingSink>();
  SessionRewinds rewinds{bound, manager, conversation, sink};

  // Three turns: 0 writes a.txt; 1 rewrites a.txt and creates b.txt; 2 creates c.txt.
  // Each adds a user and an assistant message after the system one.
  OwnedRewinds() {
    std::filesystem::create_directories(ws);
    {
      // Setting the path requires the lifecycle to be held. The inner scope gives it up again at
      // once, since each later apply or undo takes it for itself.
      auto held = bound.HoldLifecycle();
      bound.SetPathLifecycleHeld(transcript);
    }
    manager->rebind(journalDir(), ws, transcript);
    // The test operations are given to the store that the current binding holds, so this must
    // follow the rebind and come before the first turn writes to the journal.
    manager->restoreBinding().store->SetPersistenceOpsForTest(checkpoint::testing::FastOps());
    Turn("first", {{"a.txt", "a0"}});
    Turn("second", {{"a.txt", "a1"}, {"b.txt", "b1"}});
    Turn("third", {{"c.txt", "c2"}});
  }
  std::string journalDir() const { return tmp.Join("s.ckpt"); }

  // Plays one turn in the order a real one would have: open the checkpoint, add the user message,
  // then for each file record its old state, write it and record the receipt, and at last add the
  // answer and save.
  void Turn(const std::string& prompt, const std::vector<std::pair<std::string, std::string>>& writes) {
    // The count is taken before the user message is added, so it marks where a rewind cuts. The
    // three turns begin at 1, 3 and 5; going back to before turn 1 leaves 3 messages.
    CheckpointBegin begun =
        manager->beginLeaseHeld(prompt, static_cast<int64_t>(session->StateVersion().messages));
    ASSERT_TRUE(begun.opened) << prompt;
    session->Add(Msg("user", prompt));
    for (const auto& [name, content] : writes) {
      // The old content is read before the write and decides whether the change is a creation or a
      // modification, and with it whether a rewind deletes the file or restores it.
      std::string old = File(name);
      bool exists = old != kGone;
      diff::Change change = diff::Build(name, exists ? old : "", content, exists ? "modify" : "create");
      // Prompt and file name together make the correlation unique across the fixture's writes, and
      // it links the receipt to the change it belongs to.
      change.correlation = "call-" + prompt + "-" + name;
      // The snapshot must precede the write, because afterwards the content to go back to is gone.
      ASSERT_FALSE(manager->snapshot(change));
      fileutil::testing::WriteFileOrDie(ws + "/" + name, content);
      ASSERT_FALSE(manager->recordWriteReceipt(
          checkpoint::testing::Edit(change.correlation, "write_file", change, true)));
    }
    session->Add(Msg("assistant", "done " + prompt));
    ASSERT_FALSE(agent::SaveSnapshot(*session, transcript));
  }

  std::string File(const std::string& name) const {
    std::string p = ws + "/" + name;
    if (!std::filesystem::exists(p)) return std::string(kGone);
    return fileutil::testing::ReadFileOrDie(p);
  }
  std::vector<std::string> Files() const { return {File("a.txt"), File("b.txt"), File("c.txt")}; }
  int64_t InMemory() const { return static_cast<int64_t>(session->StateVersion().messages); }
  // An unreadable transcript gives -1, which no real message count equals, so a comparison fails
  // instead of passing by chance.
  int64_t OnDisk() const {
    auto messages = agent::readSessionMessages(transcript);
    return messages ? static_cast<int64_t>(messages->size()) : -1;
  }
  std::vector<int64_t> JournalTurns() const { return rewinds.CheckpointTurns(); }
  // Collects the decision of each truncation intent left in the journal directory. Files whose
  // names do not parse as intents are skipped, while an intent that cannot be decoded is still
  // reported, so a damaged one does not look like none at all.
  std::vector<std::string> Intents() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(journalDir())) {
      auto id = checkpoint::parseTruncateIntentName(entry.path().filename().string());
      if (!id) continue;
      auto record =
          checkpoint::decodeTruncateIntentRecord(fileutil::testing::ReadFileOrDie(entry.path()), *id);
      out.push_back(record ? record->decision : "undecodable");
    }
    return out;
  }
};

using Files = std::vector<std::string>;
// The state after all three turns: a.txt has the second turn's content, since the third did not
// touch it.
const Files kAfterThree = {"a1", "b1", "c2"};

// Each scope goes back to before turn 1 on a fresh fixture. Code restores a.txt to a0 and removes
// b.txt and c.txt; conversation cuts seven messages to three; both does the two together.
TEST(SessionRewinds, EachScopeTakesItsSideBackToTheTurnAndTheJournalFollowsTheConversation) {
  struct Row {
    const char* name;
    RewindScope scope;
    Files files;
    int64_t messages;  // in memory and on disk
    // The journal keeps the turns the conversation still has, so a code-only rewind leaves 0, 1
    // and 2, while a cut at turn 1 leaves only 0.
    std::vector<int64_t> journal;
    // Only the code scope leaves an undo, because a cut conversation has no way back through this
    // registry.
    size_t undos;
    std::vector<std::string> notices;
  };
  const std::vector<Row> rows = {
      {"code",
       RewindScope::kCode,
       {"a0", std::string(kGone), std::string(kGone)},
       7,
       {0, 1, 2},
       1,
       {"rewound code to turn 1 \u2014 1 file(s) restored, 2 removed"}},
      {"conversation",
       RewindScope::kConversation,
       kAfterThree,
       3,
       {0},
       0,
       {"rewound conversation to turn 1"}},
      {"both",
       RewindScope::kBoth,
       {"a0", std::string(kGone), std::string(kGone)},
       3,
       {0},
       0,
       {"rewound code to turn 1 \u2014 1 file(s) restored, 2 removed", "rewound conversation to turn 1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedRewinds o;
    auto plan = o.rewinds.Preview(1, row.scope);
    ASSERT_TRUE(plan) << plan.error().Text();
    // Turns 1 and 2 would be dropped from the conversation, hence 2; a code plan drops none.
    EXPECT_EQ(plan->conversation_turns, row.scope == RewindScope::kCode ? 0 : 2);
    RewindResult done = o.rewinds.Apply(plan->id, false);
    ASSERT_FALSE(done.err) << done.err.Text();
    EXPECT_EQ(o.Files(), row.files);
    EXPECT_EQ(o.InMemory(), row.messages);
    EXPECT_EQ(o.OnDisk(), row.messages);
    EXPECT_EQ(o.JournalTurns(), row.journal);
    EXPECT_EQ(o.rewinds.UndoIDs().size(), row.undos);
    EXPECT_EQ(NoticeTexts(*o.sink), row.notices);
    // A completed cut must settle its intent with the journal; one left behind would have to be
    // decided at a later open.
    EXPECT_TRUE(o.Intents().empty());
    // An applied plan is gone: applying it again finds nothing.
    EXPECT_TRUE(o.rewinds.Apply(plan->id, false).err.Is(checkpoint::kErrRestorePlanNotFound));
    // The rewind admission has to be given back after the apply, or the session could take no
    // further turn.
    EXPECT_FALSE(o.admission.Rewinding());
  }
}

// Each row moves one thing between preview and apply. The plan must be refused before files,
// conversation or transcript change, and without a notice, since Apply hands its error to the
// caller.
TEST(SessionRewinds, APlanIsRefusedAsStaleOnceAnythingItRestsOnMovedAndNothingIsTouched) {
  struct Row {
    const char* name;
    std::function<void(OwnedRewinds&)> move;
  };
  const std::vector<Row> rows = {
      {"a message added", [](OwnedRewinds& o) { o.session->Add(Msg("user", "late")); }},
      {"the binding invalidated", [](OwnedRewinds& o) { o.rewinds.Invalidate(); }},
      {"the session path moved",
       [](OwnedRewinds& o) {
         auto held = o.bound.HoldLifecycle();
         o.bound.SetPathLifecycleHeld(o.tmp.Join("other.jsonl"));
       }},
      {"the conversation replaced by an equal one",
       [](OwnedRewinds& o) {
         // The messages are the same but the object is another, so comparing content or counts
         // would not notice it; the plan has to rest on the identity of the session.
         o.conversation->Replace(agent::NewSessionWithMessages(o.session->Snapshot()));
       }},
      {"the checkpoint journal bound again",
       [](OwnedRewinds& o) { o.manager->rebind(o.journalDir(), o.ws, o.transcript); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedRewinds o;
    auto plan = o.rewinds.Preview(1, RewindScope::kBoth);
    ASSERT_TRUE(plan) << plan.error().Text();
    row.move(o);
    // Read after the move, so the row that adds a message expects 8 and the others 7.
    const int64_t messages = o.InMemory();
    RewindResult done = o.rewinds.Apply(plan->id, false);
    EXPECT_TRUE(done.err.Is(checkpoint::kErrRestorePlanStale)) << done.err.Text();
    EXPECT_EQ(o.Files(), kAfterThree);
    EXPECT_EQ(o.InMemory(), messages);
    // The late message was added in memory only, so the file has its seven messages in every row.
    EXPECT_EQ(o.OnDisk(), 7);
    EXPECT_EQ(o.conversation->saves(), 0);
    EXPECT_TRUE(NoticeTexts(*o.sink).empty());
    EXPECT_FALSE(o.admission.Rewinding());
  }
}

// The refusals come from different checks: no conversation, a turn without a checkpoint, an
// unknown scope and a turn in progress. None may leave a plan behind.
TEST(SessionRewinds, NoConversationOrAnUnknownTurnOrScopeIsRefusedBeforeAnythingIsRegistered) {
  OwnedRewinds o;
  SessionRewinds bare(o.bound, o.manager, nullptr, o.sink);
  EXPECT_TRUE(bare.Preview(1, RewindScope::kBoth).error().Is(kErrCheckpointsUnavailable));
  // The turns are 0 to 2, so 3 is the first one past the end. The value 1 << 40 does not fit in 32
  // bits and would come out as turn 0 if it were narrowed on the way.
  for (int64_t turn : {int64_t{-1}, int64_t{3}, int64_t{1} << 40}) {
    auto plan = o.rewinds.Preview(turn, RewindScope::kCode);
    ASSERT_FALSE(plan) << turn;
    EXPECT_EQ(plan.error().Text(), Errorf("checkpoint turn %d not found", turn).Text());
  }
  EXPECT_FALSE(o.rewinds.Preview(1, static_cast<RewindScope>(3)));
  EXPECT_FALSE(o.rewinds.Preview(1, static_cast<RewindScope>(-1)));
  // A plan previewed while a turn runs is refused as a rewind, with admission left alone.
  ASSERT_EQ(o.admission.Admit([](const Context&) { return Error(); }, false, false, "").result, kAccepted);
  EXPECT_TRUE(o.rewinds.Preview(1, RewindScope::kBoth).error().Is(kErrRewindRunning));
  // "/rewind" says what failed.
  EXPECT_TRUE(o.rewinds.Rewind(1, RewindScope::kBoth).Is(kErrRewindRunning));
  // The list holds just one notice although several previews failed before: Preview only returns
  // its error, and Rewind is what also announces it.
  EXPECT_EQ(NoticeTexts(*o.sink), std::vector<std::string>{kErrRewindRunning.Text()});
  EXPECT_TRUE(o.rewinds.StalePlans().empty());
  EXPECT_EQ(o.Files(), kAfterThree);
}

// The cut is made in memory first and then saved, so a failed save must say whether the file may
// have changed. If it did not, the seven messages come back; if it may have, undoing the cut could
// contradict the file, so the three stay.
TEST(SessionRewinds, AFailedSaveOfTheCutConversationPutsItBackOrLeavesTheIntentForTheStore) {
  struct Row {
    const char* name;
    Error save;
    int64_t in_memory;
    // An aborted intent leaves nothing in the directory, while an undecided one remains as
    // "prepared".
    std::vector<std::string> intents;
  };
  const Error broken = Error::New("disk full");
  const std::vector<Row> rows = {
      // Nothing reached the file: the conversation is the old one again, the intent aborted.
      {"not written", broken, 7, {}},
      // Written but maybe not durably: the cut stays and the store decides at its next open.
      {"written, not durable", agent::MakeSessionPersistenceError(broken, true, false), 3, {"prepared"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedRewinds o;
    auto plan = o.rewinds.Preview(1, RewindScope::kConversation);
    ASSERT_TRUE(plan) << plan.error().Text();
    // Queued after the preview, so the failure meets the save that the apply makes.
    o.conversation->FailNext(row.save);
    RewindResult done = o.rewinds.Apply(plan->id, false);
    // The save error is wrapped on its way out, with added context and in one row inside a
    // persistence error, and the original must still be found within it.
    EXPECT_TRUE(done.err.Is(broken)) << done.err.Text();
    EXPECT_NE(done.err.Text().find("persist rewound conversation"), std::string::npos) << done.err.Text();
    EXPECT_EQ(o.InMemory(), row.in_memory);
    // Callers learn from this flag whether the conversation they hold was cut in spite of the
    // error.
    EXPECT_EQ(done.result.conversation_mutated, row.in_memory == 3);
    EXPECT_EQ(o.OnDisk(), 7);
    EXPECT_EQ(o.Intents(), row.intents);
    // No turns are dropped from the journal until the cut is known to be saved, so all three
    // remain in both rows.
    EXPECT_EQ(o.JournalTurns(), (std::vector<int64_t>{0, 1, 2}));
    // The plan is spent either way.
    EXPECT_TRUE(o.rewinds.Apply(plan->id, false).err.Is(checkpoint::kErrRestorePlanNotFound));
  }
}

// One undo and one conversation plan are live while a series of other ids is tried. Each must be
// answered as not found and must not use up the live ones, which the last apply confirms.
TEST(SessionRewinds, IdsThePageHandsBackThatNameNoLivePlanTouchNothingAndLeaveTheLivePlanApplicable) {
  OwnedRewinds o;
  // Going back to before turn 2 removes only c.txt, which leaves a1, b1 and no third file as the
  // state to compare with.
  auto code = o.rewinds.Preview(2, RewindScope::kCode);
  ASSERT_TRUE(code) << code.error().Text();
  RewindResult first = o.rewinds.Apply(code->id, false);
  ASSERT_FALSE(first.err) << first.err.Text();
  const std::string undo = first.result.undo_plan_id;
  const Files after_first = o.Files();
  auto plan = o.rewinds.Preview(1, RewindScope::kConversation);
  ASSERT_TRUE(plan) << plan.error().Text();
  const std::string live = plan->id;
  // Near misses of the live id are padded, shortened, lengthened, given a path in front or
  // continued after a NUL byte. Apply must compare the whole id exactly; a prefix match or a
  // comparison that ends at the NUL would accept some of them.
  const std::vector<std::string> ids = {
      "",
      " ",
      live + " ",
      " " + live,
      live.substr(0, live.size() - 1),
      live + "0",
      "../../" + live,
      std::string(live) + std::string(1, '\0') + "x",
      std::string(1 << 16, 'a'),
      undo,      // an undo is not a plan to apply
      code->id,  // applied already
  };
  for (const std::string& id : ids) {
    SCOPED_TRACE(id.substr(0, 40));
    RewindResult done = o.rewinds.Apply(id, false);
    EXPECT_TRUE(done.err.Is(checkpoint::kErrRestorePlanNotFound)) << done.err.Text();
    EXPECT_TRUE(done.result.written.empty() && done.result.deleted.empty());
    EXPECT_EQ(o.Files(), after_first);
  }
  // Nor does an undo take a restore plan's id or a near miss of its own.
  for (const std::string& id : {live, undo + "0", undo.substr(1), std::string(1 << 16, 'u')}) {
    EXPECT_TRUE(o.rewinds.Undo(id).err.Is(checkpoint::kErrRestorePlanNotFound)) << id.substr(0, 40);
  }
  EXPECT_EQ(o.rewinds.UndoIDs(), std::vector<std::string>{undo});
  EXPECT_EQ(o.Files(), after_first);
  EXPECT_EQ(o.InMemory(), 7);
  // The plan covers the conversation alone: the messages go from 7 to 3 and the files stay as the
  // first rewind left them.
  RewindResult applied = o.rewinds.Apply(live, false);
  EXPECT_FALSE(applied.err) << applied.err.Text();
  EXPECT_EQ(o.Files(), after_first);
  EXPECT_EQ(o.InMemory(), 3);
}

// An undo rests on the conversation as it was after the rewind. One message added since makes it
// stale, and the files stay rewound, so they are not put back under a conversation that has gone
// on.
TEST(SessionRewinds, AnUndoPutsACodeRewindBackOnlyWhileTheConversationStaysAsItLeftIt) {
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "a message added since" : "nothing moved");
    OwnedRewinds o;
    auto plan = o.rewinds.Preview(1, RewindScope::kCode);
    ASSERT_TRUE(plan) << plan.error().Text();
    RewindResult done = o.rewinds.Apply(plan->id, false);
    ASSERT_FALSE(done.err) << done.err.Text();
    ASSERT_EQ(o.rewinds.UndoIDs(), std::vector<std::string>{done.result.undo_plan_id});
    if (moved) o.session->Add(Msg("user", "after"));
    // Undo accepts its id with blanks around it, whereas Apply refuses a padded plan id.
    RewindResult undone = o.rewinds.Undo("  " + done.result.undo_plan_id + "\n");
    if (moved) {
      EXPECT_TRUE(undone.err.Is(checkpoint::kErrRestorePlanStale)) << undone.err.Text();
      EXPECT_EQ(o.Files(), (Files{"a0", std::string(kGone), std::string(kGone)}));
    } else {
      EXPECT_FALSE(undone.err) << undone.err.Text();
      EXPECT_EQ(o.Files(), kAfterThree);
    }
    // The undo is spent whether it succeeded or was stale, so a second try finds nothing.
    EXPECT_TRUE(o.rewinds.UndoIDs().empty());
    EXPECT_TRUE(o.rewinds.Undo(done.result.undo_plan_id).err.Is(checkpoint::kErrRestorePlanNotFound));
    EXPECT_TRUE(o.rewinds.Undo("").err.Is(checkpoint::kErrRestorePlanNotFound));
  }
}

// In a Chinese interface "/rewind" says what it took back, and a turn it cannot find,
// in the interface's script, the turns and counts as numbers.
TEST(SessionRewinds, WhatARewindSaysIsInTheInterfacesLanguage) {
  struct Row {
    const char* name;
    const i18n::Messages& language;
    int64_t turn;
    std::vector<std::string> notices;
  };
  const std::vector<Row> rows = {
      {"both sides", i18n::SimplifiedChinese(), 1,
       {"已把代码回退到第 1 轮，恢复了 1 个文件，删除了 2 个", "已把对话回退到第 1 轮"}},
      {"an unknown turn", i18n::SimplifiedChinese(), 9, {"找不到第 9 轮的检查点"}},
      {"both sides in Traditional", i18n::TraditionalChinese(), 1,
       {"已把程式碼回退到第 1 輪，還原了 1 個檔案，刪除了 2 個", "已把對話回退到第 1 輪"}},
      {"an unknown turn in Traditional", i18n::TraditionalChinese(), 9, {"找不到第 9 輪的檢查點"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The language is set before the rewind runs, as the notice text is made while it does.
    i18n::testing::ScopedInterface language(row.language);
    OwnedRewinds o;
    (void)o.rewinds.Rewind(row.turn, RewindScope::kBoth);
    EXPECT_EQ(NoticeTexts(*o.sink), row.notices);
  }
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  OwnedRewinds o;
  SessionRewinds bare(o.bound, o.manager, nullptr, o.sink);
  Error err = bare.Preview(1, RewindScope::kBoth).error();
  EXPECT_EQ(err.Text(), "检查点不可用");
  // The text is Chinese here, yet the error still matches the constant, so callers can test its
  // kind in any interface language.
  EXPECT_TRUE(err.Is(kErrCheckpointsUnavailable));
  // Refused beside a running turn, the rewind says so in Chinese and keeps its kind.
  ASSERT_EQ(o.admission.Admit([](const Context&) { return Error(); }, false, false, "").result, kAccepted);
  EXPECT_TRUE(o.rewinds.Rewind(1, RewindScope::kBoth).Is(kErrRewindRunning));
  EXPECT_EQ(NoticeTexts(*o.sink), std::vector<std::string>{"回合进行中，无法回退"});
}

// The rewind's own refusals in both Chinese scripts: a closed session and a scope the
// rewind does not know are said in the interface's language, in the notice and the
// error handed back, and a refusal keeps the kind its callers test for.
TEST(SessionRewinds, ItsRefusalsAreSaidInTheInterfacesLanguageAndKeepTheirKind) {
  struct Row {
    const char* name;
    const i18n::Messages& language;
    // When set, admission is closed before the rewind, which must then be refused although the
    // turn and the scope are valid.
    bool close;
    RewindScope scope;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"a closed session", i18n::SimplifiedChinese(), true, RewindScope::kBoth, "会话已关闭，无法回退"},
      {"an unknown scope", i18n::SimplifiedChinese(), false, static_cast<RewindScope>(3), "无效的回退范围 3"},
      {"a closed session in Traditional", i18n::TraditionalChinese(), true, RewindScope::kBoth, "工作階段已關閉，無法回退"},
      {"an unknown scope in Traditional", i18n::TraditionalChinese(), false, static_cast<RewindScope>(-1),
       "無效的回退範圍 -1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    i18n::testing::ScopedInterface language(row.language);
    OwnedRewinds o;
    if (row.close) o.admission.Close();
    Error err = o.rewinds.Rewind(1, row.scope);
    EXPECT_EQ(err.Text(), row.said);
    // Works in both directions: a closed session has this kind, and an unknown scope must not be
    // mistaken for one.
    EXPECT_EQ(err.Is(kErrRewindClosed), row.close);
    EXPECT_EQ(NoticeTexts(*o.sink), std::vector<std::string>{row.said});
    // Asked after the notices were compared. Preview reports the refusal by itself, so the words
    // do not depend on going through Rewind.
    EXPECT_EQ(o.rewinds.Preview(1, row.scope).error().Text(), row.said);
  }
  // In English the refusal is the text it always was.
  OwnedRewinds o;
  o.admission.Close();
  EXPECT_EQ(o.rewinds.Rewind(1, RewindScope::kBoth).Text(), kErrRewindClosed.Text());
}

}  // namespace
}  // namespace kestrune::control
