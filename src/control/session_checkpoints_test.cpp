// The checkpoints on their own: built over a real bound session (lease and turn
// admission) in a temporary workspace, with a double of the agent that keeps the
// conversation and the edit hooks it is handed, and a double of the host's binding
// that records where it is bound. A turn's checkpoint opens where its user message
// goes and only when the lease can be had; the hooks route a writer's edit into the
// journal bound beside the session file.
#include "control/session_checkpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/transcript/session.h"
#include "checkpoint/records.h"
#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "control/bound_session.h"
#include "control/collaborators.h"
#include "control/test_util.h"
#include "control/turn_admission.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

using testing::Msg;

class HookedAgent final : public CheckpointAgent {
 public:
  explicit HookedAgent(agent::SessionPtr session) : session_(std::move(session)) {}
  agent::SessionPtr Session() const override {
    std::lock_guard lock(mu_);
    return session_;
  }
  void SetEditHooks(agent::BeforeEditHook before, agent::AfterEditHook after) override {
    std::lock_guard lock(mu_);
    before_ = std::move(before);
    after_ = std::move(after);
  }
  void Replace(agent::SessionPtr session) {
    std::lock_guard lock(mu_);
    session_ = std::move(session);
  }
  // One writer edit as the agent makes it: the before-image, the write, the receipt.
  Error Edit(const std::string& root, const std::string& name, const std::string& text) {
    agent::BeforeEditHook before;
    agent::AfterEditHook after;
    {
      std::lock_guard lock(mu_);
      before = before_;
      after = after_;
    }
    if (!before || !after) return Error::New("no edit hooks");
    diff::Change change = diff::Build(name, "", text, "create");
    change.correlation = "call-" + name;
    TRY(before(change));
    fileutil::testing::WriteFileOrDie(root + "/" + name, text);
    return after({change.correlation, "write_file", change, true});
  }

 private:
  mutable std::mutex mu_;
  agent::SessionPtr session_;
  agent::BeforeEditHook before_;
  agent::AfterEditHook after_;
};

class RecordedBinding final : public CheckpointBinding {
 public:
  void Rebind(std::string_view dir, std::string_view root, std::string_view path) override {
    std::lock_guard lock(mu_);
    binds.push_back(std::string(dir) + "|" + std::string(root) + "|" + std::string(path));
  }
  std::vector<std::string> binds;

 private:
  std::mutex mu_;
};

struct OwnedCheckpoints {
  fileutil::testing::TempDir tmp;
  std::string ws = tmp.Join("ws");
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  TurnAdmission admission{[] { return int64_t{0}; }};
  BoundSession bound{lease, nullptr, admission, nullptr};
  agent::SessionPtr session = agent::NewSession("system");
  std::shared_ptr<HookedAgent> agent = std::make_shared<HookedAgent>(session);
  std::shared_ptr<RecordedBinding> host = std::make_shared<RecordedBinding>();
  SessionCheckpoints checkpoints{bound, agent, host, ws};

  OwnedCheckpoints() {
    std::filesystem::create_directories(ws);
    Bind(tmp.Join("s.jsonl"));
    checkpoints.InstallEditHooks();
  }
  void Bind(const std::string& path) {
    auto held = bound.HoldLifecycle();
    bound.SetPathLifecycleHeld(path);
    checkpoints.RebindLifecycleHeld(path);
    if (auto store = checkpoints.Manager()->restoreBinding().store)
      store->SetPersistenceOpsForTest(checkpoint::testing::FastOps());
  }
  // A visible turn: its checkpoint, the user message, the writes, the answer.
  int64_t Turn(const std::string& prompt, const std::vector<std::string>& files) {
    CheckpointBegin begun = checkpoints.Begin(prompt);
    EXPECT_TRUE(begun.opened) << prompt;
    session->Add(Msg("user", prompt));
    for (const auto& name : files) EXPECT_FALSE(agent->Edit(ws, name, prompt + " " + name));
    session->Add(Msg("assistant", "done " + prompt));
    return begun.turn;
  }
  std::vector<int64_t> Turns() const {
    std::vector<int64_t> turns;
    for (const auto& meta : checkpoints.Manager()->list()) turns.push_back(meta.turn);
    return turns;
  }
};

TEST(SessionCheckpoints, ATurnsCheckpointOpensWhereItsMessageGoesAndTheEditHooksFillIt) {
  OwnedCheckpoints o;
  EXPECT_EQ(o.host->binds,
            std::vector<std::string>{o.tmp.Join("s.ckpt") + "|" + o.ws + "|" + o.tmp.Join("s.jsonl")});
  EXPECT_EQ(o.Turn("first", {"a.txt"}), 0);
  EXPECT_EQ(o.Turn("second", {"b.txt", "c.txt"}), 1);
  EXPECT_EQ(o.Turns(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(o.checkpoints.Manager()->turnsByMessageIndex(), (std::map<int64_t, int64_t>{{1, 0}, {3, 1}}));
  auto restore = o.checkpoints.Manager()->restoreBinding().store->PreviewRestore(1);
  ASSERT_TRUE(restore) << restore.error().Text();
  EXPECT_EQ(restore->items.size(), 2u) << "the second turn's two files";
  EXPECT_TRUE(std::filesystem::is_directory(o.tmp.Join("s.ckpt")));

  // Boundaries as the conversation reaches them: the user messages from a turn on.
  EXPECT_TRUE(o.checkpoints.HasBoundary(1));
  EXPECT_EQ(o.checkpoints.ConversationTurns(0), 2);
  EXPECT_EQ(o.checkpoints.ConversationTurns(1), 1);
  EXPECT_FALSE(o.checkpoints.HasBoundary(2));
  EXPECT_EQ(o.checkpoints.ConversationTurns(2), 0);
  // A conversation shortened past the second turn's start no longer reaches it.
  o.agent->Replace(agent::NewSession("system"));
  EXPECT_FALSE(o.checkpoints.HasBoundary(1));
  EXPECT_EQ(o.checkpoints.ConversationTurns(1), 0);
  EXPECT_TRUE(o.checkpoints.HasBoundary(0)) << "a boundary at the first message is still reached";
}

TEST(SessionCheckpoints, NoCheckpointOpensWithoutTheLeaseOrAConversationAndABeginWaitsForARewind) {
  struct Row {
    const char* name;
    std::function<void(OwnedCheckpoints&)> spoil;
  };
  const std::vector<Row> rows = {
      {"the lease closed", [](OwnedCheckpoints& o) { o.lease->Close(); }},
      {"the lease blocked by a reject recovery",
       [](OwnedCheckpoints& o) { ASSERT_FALSE(o.lease->Block("recovery-1", Error::New("cut off"))); }},
      {"no conversation", [](OwnedCheckpoints& o) { o.agent->Replace(nullptr); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedCheckpoints o;
    row.spoil(o);
    EXPECT_FALSE(o.checkpoints.Begin("refused").opened);
    EXPECT_TRUE(o.Turns().empty());
  }
  {
    OwnedCheckpoints o;
    SessionCheckpoints bare(o.bound, nullptr, nullptr, o.ws);
    bare.InstallEditHooks();
    EXPECT_FALSE(bare.Begin("no agent").opened);
    EXPECT_FALSE(bare.HasBoundary(0));
  }
  OwnedCheckpoints o;
  ASSERT_FALSE(o.bound.BeginRewind());
  std::future<CheckpointBegin> begun;
  {
    BoundSession::RewindEnd end(o.bound);
    begun = std::async(std::launch::async, [&] { return o.checkpoints.Begin("after the rewind"); });
    // However soon the other thread asks, the journal takes no turn while the rewind runs.
    EXPECT_TRUE(o.Turns().empty());
  }
  ASSERT_EQ(begun.wait_for(testing::kBound), std::future_status::ready);
  EXPECT_TRUE(begun.get().opened);
  EXPECT_EQ(o.Turns(), std::vector<int64_t>{0});
}

TEST(SessionCheckpoints, ABindingChangeMovesTheJournalAndAnEmptyPathKeepsItInMemory) {
  OwnedCheckpoints o;
  o.Turn("first", {"a.txt"});
  o.Bind(o.tmp.Join("t.jsonl"));
  EXPECT_TRUE(o.Turns().empty()) << "the new session's journal holds none of the old one's turns";
  o.Turn("in t", {"b.txt"});
  o.Bind("");
  EXPECT_TRUE(o.checkpoints.Manager()->enabled());
  o.Turn("in memory", {"c.txt"});
  EXPECT_EQ(o.host->binds.back(), "|" + o.ws + "|");
  o.Bind(o.tmp.Join("s.jsonl"));
  EXPECT_EQ(o.Turns(), std::vector<int64_t>{0}) << "the first session's journal is read again";
}

TEST(SessionCheckpoints, AnEditedResubmissionMarksTheFirstUserMessageThatDiffers) {
  struct Row {
    const char* name;
    int64_t from;
    std::string before;
    std::vector<bool> edited;  // of the two user messages
  };
  const std::vector<Row> rows = {
      {"differs", 0, "the original", {true, false}},
      {"from the second", 2, "the original", {false, true}},
      {"reads as before", 0, "first", {false, false}},
      {"blank original", 0, "  \n", {false, false}},
      {"past the end", 99, "the original", {false, false}},
      {"before the start", -5, "the original", {true, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedCheckpoints o;
    o.session->Add(Msg("user", "first"));
    o.session->Add(Msg("assistant", "one"));
    o.session->Add(Msg("user", "second"));
    o.checkpoints.MarkEditedForNewUser(row.from, row.before);
    std::vector<bool> edited;
    for (const auto& m : o.session->Snapshot()) {
      if (m.role != "user") continue;
      edited.push_back(m.edited);
      if (m.edited) {
        EXPECT_EQ(m.original, row.before);
      }
    }
    EXPECT_EQ(edited, row.edited);
  }
}

}  // namespace
}  // namespace kestrune::control
