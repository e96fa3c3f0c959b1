// Compaction on its own: built over a real bound session, turn admission, checkpoint
// journal, rewinds and snapshots in a temporary workspace, with a double of the
// conversation whose summaries and compaction follow a script and whose save writes
// the session file, and a double of the front door's session. A summary replaces
// what the turn's boundary names, only when nothing moved while it waited; once
// written, the turns' boundaries are forgotten and previewed rewind plans are stale.
#include "control/session_compaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/store/session_store.h"
#include "agent/store/session_store_io.h"
#include "agent/transcript/session.h"
#include "base/task_group.h"
#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "control/front_door.h"
#include "control/owner_doubles_test_util.h"
#include "control/session_checkpoints.h"
#include "control/session_rewinds.h"
#include "control/session_snapshots.h"
#include "control/test_util.h"
#include "control/turn_admission.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::control {
namespace {

// The conversation: a summary stands in for the messages it replaces, compaction
// and saves answer with what waits in line for them, else succeed.
class ScriptedConversation final : public CompactedConversation {
 public:
  explicit ScriptedConversation(agent::SessionPtr session) : session_(std::move(session)) {}
  // The shared pointer is copied under the lock, so a caller keeps its session alive even if
  // Replace swaps in another one right after.
  agent::SessionPtr Session() const override {
    std::lock_guard lock(mu_);
    return session_;
  }
  // The call is noted before anything changes. Each helper takes and releases the lock by itself,
  // since the mutex is not recursive and holding it across Session() would deadlock.
  Error SummarizeFrom(const Context&, int64_t index) override {
    note("from " + std::to_string(index));
    agent::Messages m = Session()->Snapshot();
    // Keeps the messages before the index and drops the rest. With index 3 of the fixture's seven
    // messages, the system message and the first turn stay and the summary becomes the fourth.
    m.resize(static_cast<size_t>(index));
    m.push_back(testing::Msg("user", "summary"));
    Session()->ReplaceRewrite(std::move(m));
    return {};
  }
  // Keeps the system message, puts the summary behind it and then everything from the index on.
  // Index 3 of seven messages gives 1 + 1 + 4 = 6.
  Error SummarizeUpTo(const Context&, int64_t index) override {
    note("up to " + std::to_string(index));
    agent::Messages m = Session()->Snapshot();
    // The front message is taken without a check, so the session must hold at least one message;
    // the fixture's sessions start with the system message.
    agent::Messages cut{m.front(), testing::Msg("user", "summary")};
    cut.insert(cut.end(), m.begin() + index, m.end());
    Session()->ReplaceRewrite(std::move(cut));
    return {};
  }
  // Leaves the messages untouched: the tests of compaction look at the recorded call, the answer
  // and the notices, not at the transcript.
  Error CompactNow(const Context&, std::string_view instructions) override {
    note("compact " + std::string(instructions));
    return next();
  }
  // A scripted error returns before the write, so the file then keeps its old contents whatever
  // the error says about itself. Without one the session really goes to the path in the binding,
  // which is what OnDisk reads back.
  Error SaveSummarized(const SummarizeBinding& binding) override {
    note("save");
    if (Error err = next()) return err;
    return agent::SaveRewrite(*binding.session, binding.path);
  }
  // Answers are used up in the order given, one for each CompactNow or SaveSummarized. The
  // summaries take none, so an answer queued before Summarize reaches its save.
  void Answer(Error err) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(err));
  }
  // Swaps only the pointer held here; the fixture's own session member goes on pointing at the
  // earlier session.
  void Replace(agent::SessionPtr session) {
    std::lock_guard lock(mu_);
    session_ = std::move(session);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // An empty queue means success, so a test scripts only the failures it needs.
  Error next() {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return {};
    Error err = answers_.front();
    answers_.pop_front();
    return err;
  }
  // Mutable so that the const readers can lock it; it guards the session pointer, the answers and
  // the calls, as Start does its work through a task group.
  mutable std::mutex mu_;
  agent::SessionPtr session_;
  std::deque<Error> answers_;
  std::vector<std::string> calls_;
};

// Gives the checkpoints the conversation that compaction works on. The session is asked for at
// each call and not stored, so a Replace is seen here too. Edit hooks are dropped, as these tests
// edit no files.
class SameConversation final : public CheckpointAgent {
 public:
  explicit SameConversation(std::shared_ptr<ScriptedConversation> c) : c_(std::move(c)) {}
  agent::SessionPtr Session() const override { return c_->Session(); }
  void SetEditHooks(agent::BeforeEditHook, agent::AfterEditHook) override {}

 private:
  std::shared_ptr<ScriptedConversation> c_;
};

// Members are built from those above them and destroyed in reverse, so their order matters: the
// temporary directory comes first and outlives all that writes into it, and the compaction comes
// last because it points at the others.
struct OwnedCompaction {
  fileutil::testing::TempDir tmp;
  std::string ws = tmp.Join("ws");
  std::string transcript = tmp.Join("s.jsonl");
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  TurnAdmission admission{[] { return int64_t{0}; }};
  BoundSession bound{lease, nullptr, admission, nullptr};
  agent::SessionPtr session = agent::NewSession("system");
  std::shared_ptr<ScriptedConversation> conversation = std::make_shared<ScriptedConversation>(session);
  SessionCheckpoints checkpoints{bound, std::make_shared<SameConversation>(conversation), nullptr, ws};
  std::shared_ptr<testing::CheckingSink> sink = std::make_shared<testing::CheckingSink>();
  SessionRewinds rewinds{bound, checkpoints.Manager(), nullptr, sink};
  SessionSnapshots snapshots{nullptr, std::chrono::seconds(1)};
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
  std::shared_ptr<testing::CountedSaves> front = std::make_shared<testing::CountedSaves>();
  SessionCompaction compaction{Parts(conversation)};

  // Lends out raw pointers to the fixture's members, so a SessionCompaction built from them must
  // not outlive the fixture. The conversation is a parameter so that a test can pass null and have
  // a session without one.
  SessionCompaction::Parts Parts(std::shared_ptr<CompactedConversation> c) {
    return {&bound, &admission, &checkpoints, &rewinds, &snapshots, std::move(c), sink, tasks, front};
  }
  // Three turns of a user and an assistant message each, behind the system message.
  OwnedCompaction() {
    std::filesystem::create_directories(ws);
    {
      // The hold covers both the path and the journal, so the two change together, and the inner
      // block releases it before the turns below begin.
      auto held = bound.HoldLifecycle();
      bound.SetPathLifecycleHeld(transcript);
      checkpoints.RebindLifecycleHeld(transcript);
    }
    // Done after the rebind, so that it reaches the store of the binding then in force.
    checkpoints.Manager()->restoreBinding().store->SetPersistenceOpsForTest(checkpoint::testing::FastOps());
    for (const char* prompt : {"first", "second", "third"}) {
      // Each turn begins before its messages are added, so its boundary is the index of its user
      // message: 1, 3 and 5 for turns 0, 1 and 2.
      EXPECT_TRUE(checkpoints.Begin(prompt).opened);
      session->Add(testing::Msg("user", prompt));
      session->Add(testing::Msg("assistant", std::string("done ") + prompt));
    }
    // An Error is true when something failed, so false here means saved. The file now matches the
    // session, which lets a test tell a refused summary from a written one.
    EXPECT_FALSE(agent::SaveSnapshot(*session, transcript));
  }
  // Tasks may still use the raw pointers handed out by Parts, so they have to end before any
  // member is destroyed.
  ~OwnedCompaction() { tasks->Wait(); }

  // Reads the session the fixture began with, not the one the conversation holds now; after a
  // Replace it still shows whether the first session was touched.
  std::vector<std::string> Contents() const {
    std::vector<std::string> out;
    for (const auto& m : session->Snapshot()) out.push_back(m.content);
    return out;
  }
  // A file that cannot be read gives an empty list, which then fails the comparison in the test
  // instead of ending it here.
  std::vector<std::string> OnDisk() const {
    std::vector<std::string> out;
    auto messages = agent::readSessionMessages(transcript);
    if (messages) {
      for (const auto& m : *messages) out.push_back(m.content);
    }
    return out;
  }
};

using Texts = std::vector<std::string>;

TEST(SessionCompaction, ASummaryReplacesWhatTheBoundaryNamesAndForgetsEveryBoundary) {
  struct Row {
    const char* name;
    bool from;
    std::string call;
    Texts after;
  };
  // Turns count from 0, so turn 1 is the second and its boundary is message 3: system, first, done
  // first, then second.
  const std::vector<Row> rows = {
      {"from the second turn", true, "from 3", {"system", "first", "done first", "summary"}},
      {"up to the second turn",
       false,
       "up to 3",
       {"system", "summary", "second", "done second", "third", "done third"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedCompaction o;
    // A plan is put in beforehand so that the test can see the summary make it stale.
    o.rewinds.AddPlan("previewed");
    ASSERT_FALSE(o.compaction.Summarize(Context::Background(), 1, row.from));
    // The whole list is compared, so an extra call or a save ahead of the summary fails as well.
    EXPECT_EQ(o.conversation->calls(), (Texts{row.call, "save"}));
    EXPECT_EQ(o.Contents(), row.after);
    EXPECT_EQ(o.OnDisk(), row.after);
    EXPECT_TRUE(o.checkpoints.Manager()->turnsByMessageIndex().empty());
    EXPECT_EQ(o.rewinds.StalePlans(), Texts{"previewed"});
    EXPECT_TRUE(testing::NoticeTexts(*o.sink).empty());
  }
}

TEST(SessionCompaction, ASummaryIsRefusedWithAWarningWhenItCannotOrWhenAnythingMovedWhileItWaited) {
  struct Row {
    const char* name;
    std::function<void(OwnedCompaction&)> arrange;
    int64_t turn;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a turn running",
       [](OwnedCompaction& o) {
         // The admission is taken and not given back, so Summarize finds a turn running. A failed
         // ASSERT in this lambda leaves only the lambda, and the row goes on.
         ASSERT_EQ(o.admission.Admit([](const Context&) { return Error(); }, false, false, "").result, 0);
       },
       1, "cannot summarize while a turn is running"},
      {"an unknown turn", [](OwnedCompaction&) {}, 7, "summarize unavailable for turn 7 (resumed session)"},
      {"the path moved while it waited",
       [](OwnedCompaction& o) {
         // The hook fires inside Summarize while it waits, which puts the change between the
         // moment the binding is noted and the moment it is checked.
         o.snapshots.SetBeforeSummaryWait([&o] {
           auto held = o.bound.HoldLifecycle();
           o.bound.SetPathLifecycleHeld(o.tmp.Join("other.jsonl"));
         });
       },
       1, kErrSummarizeBindingChanged.Text()},
      {"the conversation replaced while it waited",
       [](OwnedCompaction& o) {
         o.snapshots.SetBeforeSummaryWait([&o] { o.conversation->Replace(agent::NewSession("system")); });
       },
       1, kErrSummarizeBindingChanged.Text()},
      {"the journal bound again while it waited",
       [](OwnedCompaction& o) {
         // The path stays the same here, so comparing paths would miss the change; the new binding
         // of the journal alone has to be enough for a refusal.
         o.snapshots.SetBeforeSummaryWait([&o] {
           auto held = o.bound.HoldLifecycle();
           o.checkpoints.RebindLifecycleHeld(o.transcript);
         });
       },
       1, kErrSummarizeBindingChanged.Text()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedCompaction o;
    // Taken before the row is arranged, so whatever the arrangement does to the messages would
    // show up as a difference.
    const Texts before = o.Contents();
    row.arrange(o);
    Error err = o.compaction.Summarize(Context::Background(), row.turn, true);
    EXPECT_EQ(err.Text(), row.error);
    EXPECT_TRUE(o.conversation->calls().empty()) << "the model was asked nothing";
    EXPECT_EQ(o.Contents(), before);
    EXPECT_EQ(o.OnDisk(), before);
    EXPECT_EQ(testing::NoticeTexts(*o.sink), Texts{row.error});
  }
  OwnedCompaction o;
  // With no conversation the error is one of its own, checked by identity and not by text.
  SessionCompaction bare(o.Parts(nullptr));
  EXPECT_TRUE(bare.Summarize(Context::Background(), 1, true).Is(kErrCheckpointsUnavailable));
}

TEST(SessionCompaction, ASaveThatLostTheSummaryKeepsTheBoundariesAndOneThatKeptItForgetsThem) {
  const Error broken = Error::New("disk full");
  struct Row {
    const char* name;
    Error save;
    bool forgotten;
  };
  // Only the last row, with both flags true, counts as a summary that was kept. A plain error and
  // one with the second flag false leave the boundaries in place.
  const std::vector<Row> rows = {
      {"nothing written", broken, false},
      {"written but not durably", agent::MakeSessionPersistenceError(broken, true, false), false},
      {"written, only its description failed", agent::MakeSessionPersistenceError(broken, true, true), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedCompaction o;
    o.rewinds.AddPlan("previewed");
    // SummarizeFrom succeeds without taking an answer, so this one is left for the save that
    // follows it.
    o.conversation->Answer(row.save);
    Error err = o.compaction.Summarize(Context::Background(), 1, true);
    // The cause must still be found when a persistence error is wrapped around it; the notice is
    // compared with the full text of the error returned.
    EXPECT_TRUE(err.Is(broken)) << err.Text();
    EXPECT_EQ(o.checkpoints.Manager()->turnsByMessageIndex().empty(), row.forgotten);
    // Plans go stale exactly when the boundaries are forgotten, never one without the other.
    EXPECT_EQ(o.rewinds.StalePlans().empty(), !row.forgotten);
    EXPECT_EQ(testing::NoticeTexts(*o.sink), Texts{err.Text()});
  }
}

TEST(SessionCompaction, CompactRunsBesideNoTurnAndSaysHowItWent) {
  struct Row {
    const char* name;
    bool running, conversation;
    Error answer;
    Texts notices;
    int saves;
  };
  const std::vector<Row> rows = {
      {"compacted", false, true, {}, {"compacted"}, 1},
      {"refused by the agent", false, true, Error::New("too short"), {"compaction failed: too short"}, 0},
      {"no conversation",
       false,
       false,
       {},
       {"compaction failed: this session has no conversation to compact"},
       0},
      {"a turn running", true, true, {}, {"compaction failed: turn already running"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedCompaction o;
    // Built apart from the fixture's own compaction because a row may need one without a
    // conversation; the other parts are shared, so notices and saves land in the same doubles.
    SessionCompaction compaction(o.Parts(row.conversation ? o.conversation : nullptr));
    if (row.running) {
      ASSERT_EQ(o.admission.Admit([](const Context&) { return Error(); }, false, false, "").result, 0);
    }
    o.conversation->Answer(row.answer);
    compaction.Start("keep the notes");
    // Start leaves its work to the task group, so the notices, saves and calls are complete only
    // after this wait.
    o.tasks->Wait();
    EXPECT_EQ(testing::NoticeTexts(*o.sink), row.notices);
    // Only a compaction that succeeded is saved; a refusal by the agent, a missing conversation
    // and a running turn each leave the count at 0.
    EXPECT_EQ(o.front->saves.load(), row.saves);
    if (row.conversation && !row.running) {
      EXPECT_EQ(o.conversation->calls(), Texts{"compact keep the notes"});
    } else {
      EXPECT_TRUE(o.conversation->calls().empty());
    }
  }
}

// The session interface's compaction runs in the caller's task: the agent's answer
// comes back as it is, with no notice and no save, and without a conversation it is
// nothing at all; it waits for no turn, as the turn's own compaction runs inside one.
TEST(SessionCompaction, CompactInTheCallersTaskAnswersAsTheAgentDidAndSavesNothing) {
  struct Row {
    const char* name;
    bool running, conversation;
    Error answer;
    Texts calls;
  };
  const Error refused = Error::New("too short");
  const std::vector<Row> rows = {
      {"compacted", false, true, {}, {"compact keep the notes"}},
      {"refused by the agent", false, true, refused, {"compact keep the notes"}},
      {"beside a running turn", true, true, {}, {"compact keep the notes"}},
      {"no conversation", false, false, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedCompaction o;
    SessionCompaction compaction(o.Parts(row.conversation ? o.conversation : nullptr));
    if (row.running) {
      // Unlike with Start, a turn already admitted must not stop the compaction: the row expects
      // the same call and answer as without one.
      ASSERT_EQ(o.admission.Admit([](const Context&) { return Error(); }, false, false, "").result, 0);
    }
    o.conversation->Answer(row.answer);
    Error err = compaction.Compact(Context::Background(), "keep the notes");
    // Texts are compared because a row's answer may be success, whose text must equal that of the
    // success returned.
    EXPECT_EQ(err.Text(), row.answer.Text());
    EXPECT_EQ(o.conversation->calls(), row.calls);
    EXPECT_TRUE(testing::NoticeTexts(*o.sink).empty());
    EXPECT_EQ(o.front->saves.load(), 0);
    EXPECT_EQ(compaction.CompactRatio(), 0);
  }
}

// In a Chinese interface "/compact" says how it went in the interface's script; the
// agent's own refusal goes in as it came.
TEST(SessionCompaction, CompactSaysHowItWentInTheInterfacesLanguage) {
  struct Row {
    const char* name;
    const i18n::Messages& language;
    bool running, conversation;
    Error answer;
    Texts notices;
  };
  const std::vector<Row> rows = {
      {"compacted", i18n::SimplifiedChinese(), false, true, {}, {"已压缩"}},
      {"no conversation", i18n::SimplifiedChinese(), false, false, {}, {"压缩失败：此会话没有可压缩的对话"}},
      {"a turn running", i18n::SimplifiedChinese(), true, true, {}, {"压缩失败：已有回合在进行"}},
      {"compacted in Traditional", i18n::TraditionalChinese(), false, true, {}, {"已壓縮"}},
      {"refused in Traditional", i18n::TraditionalChinese(), false, true, Error::New("too short"),
       {"壓縮失敗：too short"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the fixture and so destroyed after it, which keeps the language in force
    // until the fixture's last task has ended.
    i18n::testing::ScopedInterface language(row.language);
    OwnedCompaction o;
    SessionCompaction compaction(o.Parts(row.conversation ? o.conversation : nullptr));
    if (row.running) {
      ASSERT_EQ(o.admission.Admit([](const Context&) { return Error(); }, false, false, "").result, 0);
    }
    o.conversation->Answer(row.answer);
    compaction.Start("keep the notes");
    o.tasks->Wait();
    EXPECT_EQ(testing::NoticeTexts(*o.sink), row.notices);
  }
}

}  // namespace
}  // namespace kestrune::control
