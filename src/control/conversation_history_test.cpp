// The history and rewind group on its own: over a real bound session, checkpoints with
// their journal in a temporary workspace, rewinds, snapshots and compaction, with a
// double of the conversation they are all handed (it keeps the transcript, saves it to
// the session file itself and writes a summary where the compaction asks for one) and
// of the front door's session. Each question reaches the owner that keeps its answer:
// the journal's turns, a rewind previewed, applied and undone through the group, the
// two directions of a summary, and a session without a conversation refuses what it
// cannot do and answers empty.
#include "control/conversation_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/store/session_store.h"
#include "agent/store/session_store_io.h"
#include "agent/transcript/session.h"
#include "base/task_group.h"
#include "checkpoint/errors.h"
#include "checkpoint/plans.h"
#include "checkpoint/records.h"
#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "control/front_door.h"
#include "control/owner_doubles_test_util.h"
#include "control/rewind_plans.h"
#include "control/session_checkpoints.h"
#include "control/session_compaction.h"
#include "control/session_rewinds.h"
#include "control/session_snapshots.h"
#include "control/test_util.h"
#include "control/turn_admission.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

using Texts = std::vector<std::string>;
constexpr std::string_view kNoFile = "<absent>";

// The conversation every owner of the history is handed: the checkpoints read it, the
// rewinds cut it and save it, the compaction has it summarised and compacted.
class HistoryTranscript final : public CheckpointAgent, public RewindConversation, public CompactedConversation {
 public:
  HistoryTranscript(agent::SessionPtr session, std::string path)
      : session_(std::move(session)), path_(std::move(path)) {}
  agent::SessionPtr Session() const override { return session_; }
  void SetEditHooks(agent::BeforeEditHook, agent::AfterEditHook) override {}
  Error SaveRewritten() override {
    note("save rewritten");
    return agent::SaveRewrite(*session_, path_);
  }
  Error SummarizeFrom(const Context&, int64_t index) override {
    note("from " + std::to_string(index));
    agent::Messages m = session_->Snapshot();
    m.resize(static_cast<size_t>(index));
    m.push_back(testing::Msg("user", "summary"));
    session_->ReplaceRewrite(std::move(m));
    return {};
  }
  Error SummarizeUpTo(const Context&, int64_t index) override {
    note("up to " + std::to_string(index));
    agent::Messages m = session_->Snapshot();
    agent::Messages cut{m.front(), testing::Msg("user", "summary")};
    cut.insert(cut.end(), m.begin() + index, m.end());
    session_->ReplaceRewrite(std::move(cut));
    return {};
  }
  Error CompactNow(const Context&, std::string_view instructions) override {
    note("compact " + std::string(instructions));
    return {};
  }
  double CompactRatio() const override { return 0.75; }
  Error SaveSummarized(const SummarizeBinding& binding) override {
    note("save summarized");
    return agent::SaveRewrite(*binding.session, binding.path);
  }
  Texts calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  const agent::SessionPtr session_;
  const std::string path_;
  mutable std::mutex mu_;
  Texts calls_;
};

struct HistoryBed {
  fileutil::testing::TempDir tmp;
  std::string ws = tmp.Join("ws");
  std::string transcript = tmp.Join("s.jsonl");
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  TurnAdmission admission{[] { return int64_t{0}; }};
  BoundSession bound{lease, nullptr, admission, nullptr};
  agent::SessionPtr session = agent::NewSession("system");
  std::shared_ptr<HistoryTranscript> conversation;
  std::shared_ptr<testing::CheckingSink> sink = std::make_shared<testing::CheckingSink>();
  std::unique_ptr<SessionCheckpoints> checkpoints;
  std::unique_ptr<SessionRewinds> rewinds;
  SessionSnapshots snapshots{nullptr, std::chrono::seconds(1)};
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
  std::shared_ptr<testing::CountedSaves> front = std::make_shared<testing::CountedSaves>();
  std::unique_ptr<ConversationHistory> history;

  // Three turns behind the system message, a user and an assistant message each: the
  // first writes a.txt, the second rewrites it and creates b.txt, the third creates
  // c.txt. converses false: the owners are handed no conversation.
  explicit HistoryBed(bool converses = true) {
    if (converses) conversation = std::make_shared<HistoryTranscript>(session, transcript);
    std::filesystem::create_directories(ws);
    checkpoints = std::make_unique<SessionCheckpoints>(bound, conversation, nullptr, ws);
    rewinds = std::make_unique<SessionRewinds>(bound, checkpoints->Manager(), conversation, sink);
    SessionCompaction::Parts compaction{&bound,  &admission, checkpoints.get(), rewinds.get(), &snapshots,
                                        conversation, sink, tasks, front};
    history = std::make_unique<ConversationHistory>(*checkpoints, *rewinds,
                                                    std::make_unique<SessionCompaction>(std::move(compaction)));
    {
      auto held = bound.HoldLifecycle();
      bound.SetPathLifecycleHeld(transcript);
      checkpoints->RebindLifecycleHeld(transcript);
    }
    checkpoints->Manager()->restoreBinding().store->SetPersistenceOpsForTest(checkpoint::testing::FastOps());
    Turn("first", {{"a.txt", "a0"}});
    Turn("second", {{"a.txt", "a1"}, {"b.txt", "b1"}});
    Turn("third", {{"c.txt", "c2"}});
  }
  ~HistoryBed() { tasks->Wait(); }

  void Turn(const std::string& prompt, const std::vector<std::pair<std::string, std::string>>& writes) {
    const bool opened = checkpoints->Begin(prompt).opened;
    EXPECT_EQ(opened, conversation != nullptr) << prompt;
    session->Add(testing::Msg("user", prompt));
    for (const auto& [name, content] : writes) {
      if (opened) {
        std::string old = File(name);
        bool exists = old != kNoFile;
        diff::Change change = diff::Build(name, exists ? old : "", content, exists ? "modify" : "create");
        change.correlation = "call-" + prompt + "-" + name;
        ASSERT_FALSE(checkpoints->Manager()->snapshot(change));
        fileutil::testing::WriteFileOrDie(ws + "/" + name, content);
        ASSERT_FALSE(checkpoints->Manager()->recordWriteReceipt(
            checkpoint::testing::Edit(change.correlation, "write_file", change, true)));
      } else {
        fileutil::testing::WriteFileOrDie(ws + "/" + name, content);
      }
    }
    session->Add(testing::Msg("assistant", "done " + prompt));
    ASSERT_FALSE(agent::SaveSnapshot(*session, transcript));
  }

  std::string File(const std::string& name) const {
    std::string p = ws + "/" + name;
    if (!std::filesystem::exists(p)) return std::string(kNoFile);
    return fileutil::testing::ReadFileOrDie(p);
  }
  Texts Files() const { return {File("a.txt"), File("b.txt"), File("c.txt")}; }
  Texts Contents() const {
    Texts out;
    for (const auto& m : session->Snapshot()) out.push_back(m.content);
    return out;
  }
  Texts OnDisk() const {
    Texts out;
    if (auto messages = agent::readSessionMessages(transcript)) {
      for (const auto& m : *messages) out.push_back(m.content);
    }
    return out;
  }
};

TEST(ConversationHistoryAlone, TheCheckpointsAreTheJournalsTurnsWithTheirBoundaries) {
  HistoryBed bed;
  SessionHistoryAPI& history = *bed.history;
  std::vector<int64_t> turns;
  for (const auto& meta : history.Checkpoints()) turns.push_back(meta.turn);
  EXPECT_EQ(turns, (std::vector<int64_t>{0, 1, 2}));
  // Each turn's user message, behind the system message at 0.
  EXPECT_EQ(history.CheckpointTurnsByMessageIndex(), (std::map<int64_t, int64_t>{{1, 0}, {3, 1}, {5, 2}}));
  struct Row {
    int64_t turn;
    bool boundary;
    int64_t conversation_turns;
  };
  for (const Row& row : std::vector<Row>{{0, true, 3}, {1, true, 2}, {2, true, 1}, {3, false, 0}, {-1, false, 0}}) {
    SCOPED_TRACE(row.turn);
    EXPECT_EQ(history.CheckpointHasBoundary(row.turn), row.boundary);
    EXPECT_EQ(history.CheckpointConversationTurns(row.turn), row.conversation_turns);
  }
}

TEST(ConversationHistoryAlone, ARewindPreviewedThroughTheGroupIsAppliedAndUndoneThere) {
  HistoryBed bed;
  SessionHistoryAPI& history = *bed.history;
  const Texts before = bed.Files();
  auto plan = history.PreviewRewind(1, RewindScope::kCode);
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->from_turn, 1);
  // A preview changes nothing.
  EXPECT_EQ(bed.Files(), before);

  RewindResult applied = history.ApplyRewind(plan->id, false);
  ASSERT_FALSE(applied.err) << applied.err.Text();
  EXPECT_EQ(bed.Files(), (Texts{"a0", std::string(kNoFile), std::string(kNoFile)}));
  ASSERT_FALSE(applied.result.undo_plan_id.empty());
  // The plan is spent, and an undo nobody made is refused, each without touching a file.
  for (const std::string& id : {plan->id, std::string("no-such-plan"), std::string()}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(history.ApplyRewind(id, false).err);
    EXPECT_TRUE(history.UndoRewind(id).err);
    EXPECT_EQ(bed.Files(), (Texts{"a0", std::string(kNoFile), std::string(kNoFile)}));
  }

  RewindResult undone = history.UndoRewind(applied.result.undo_plan_id);
  ASSERT_FALSE(undone.err) << undone.err.Text();
  EXPECT_EQ(bed.Files(), before);
  EXPECT_TRUE(history.UndoRewind(applied.result.undo_plan_id).err);

  // A turn the journal never had has no plan; a rewind of the conversation cuts it at
  // the turn's start and saves the cut conversation.
  EXPECT_FALSE(history.PreviewRewind(7, RewindScope::kBoth).has_value());
  EXPECT_TRUE(history.Rewind(7, RewindScope::kConversation));
  EXPECT_FALSE(history.Rewind(2, RewindScope::kConversation));
  const Texts kept{"system", "first", "done first", "second", "done second"};
  EXPECT_EQ(bed.Contents(), kept);
  EXPECT_EQ(bed.OnDisk(), kept);
  EXPECT_EQ(bed.Files(), before);
}

TEST(ConversationHistoryAlone, ASummaryFromATurnAndOneUpToItAreTheTwoDirectionsOfTheCompaction) {
  struct Row {
    const char* name;
    bool from;
    Texts calls, after;
  };
  const std::vector<Row> rows = {
      {"from the second turn",
       true,
       {"from 3", "save summarized"},
       {"system", "first", "done first", "summary"}},
      {"up to the second turn",
       false,
       {"up to 3", "save summarized"},
       {"system", "summary", "second", "done second", "third", "done third"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryBed bed;
    SessionHistoryAPI& history = *bed.history;
    Error err = row.from ? history.SummarizeFrom(Context::Background(), 1)
                         : history.SummarizeUpTo(Context::Background(), 1);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(bed.conversation->calls(), row.calls);
    EXPECT_EQ(bed.Contents(), row.after);
    EXPECT_EQ(bed.OnDisk(), row.after);
    // The turns' message indices no longer hold: no turn can be rewound to or forked at.
    for (int64_t turn : {0, 1, 2}) EXPECT_FALSE(history.CheckpointHasBoundary(turn)) << turn;
  }
  HistoryBed bed;
  // A turn without a boundary has nothing to summarise from: refused before the model.
  const Texts whole = bed.Contents();
  EXPECT_TRUE(bed.history->SummarizeFrom(Context::Background(), 9));
  EXPECT_TRUE(bed.history->SummarizeUpTo(Context::Background(), 9));
  EXPECT_TRUE(bed.conversation->calls().empty());
  EXPECT_EQ(bed.Contents(), whole);
  EXPECT_FALSE(bed.history->Compact(Context::Background(), "keep the API notes"));
  EXPECT_EQ(bed.conversation->calls().back(), "compact keep the API notes");
  // Compacting in the caller's task saves nothing of its own; "/compact" does.
  EXPECT_EQ(bed.front->saves.load(), 0);
  EXPECT_EQ(bed.history->CompactRatio(), 0.75);
}

TEST(ConversationHistoryAlone, WithoutAConversationNothingIsRewoundOrSummarisedAndTheFiguresAreEmpty) {
  HistoryBed bed(/*converses=*/false);
  SessionHistoryAPI& history = *bed.history;
  const Texts before = bed.Files();
  const Texts conversation = bed.Contents();
  EXPECT_TRUE(history.Checkpoints().empty());
  EXPECT_TRUE(history.CheckpointTurnsByMessageIndex().empty());
  EXPECT_FALSE(history.CheckpointHasBoundary(0));
  EXPECT_FALSE(history.PreviewRewind(0, RewindScope::kCode).has_value());
  EXPECT_TRUE(history.Rewind(0, RewindScope::kBoth));
  EXPECT_TRUE(history.SummarizeFrom(Context::Background(), 0));
  EXPECT_TRUE(history.SummarizeUpTo(Context::Background(), 0));
  // Compacting nothing is no failure; the ratio past which it would compact is none.
  EXPECT_FALSE(history.Compact(Context::Background(), ""));
  EXPECT_EQ(history.CompactRatio(), 0);
  EXPECT_EQ(bed.Files(), before);
  EXPECT_EQ(bed.Contents(), conversation);
}

}  // namespace
}  // namespace kestrune::control
