// Applying a conversation rewind with a fault at each step of its handshake with the
// journal: what the transcript file, the truncate intent, the journal's turns and the
// conversation in memory hold afterwards, and which plans survive. The journal's
// faults come through the store's file operations, the session's through the
// controller's save seam, the truncate's answers through the manager's stand-in.
#include <gtest/gtest.h>

#include "agent/store/session_store.h"
#include "base/strings.h"
#include "checkpoint/errors.h"
#include "control/admission.h"
#include "control/rewind_plans.h"
#include "control/rewind_test_util.h"
#include "control/session_rewinds.h"
#include "control/session_snapshots.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::control {
namespace {

using testing::kAbsent;
using testing::RewindFixture;

bool IsIntent(const std::string& path) {
  return path.find("/.truncate-") != std::string::npos && path.ends_with(".intent.json");
}

// Fast file operations whose intent writes numbered in fail_writes (0 is the
// prepare, 1 the mark) fail before taking effect, and whose intent removal fails
// when fail_remove is set.
checkpoint::PersistenceOps IntentFaults(std::set<int> fail_writes, bool fail_remove) {
  checkpoint::PersistenceOps ops = checkpoint::testing::FastOps();
  auto writes = std::make_shared<int>(0);
  ops.write_file_strict_state = [base = ops.write_file_strict_state, writes, fail_writes](
                                    const std::string& path, std::string_view data, mode_t mode) {
    if (IsIntent(path) && fail_writes.contains((*writes)++)) {
      return fileutil::StrictResult{false, Error::New("injected intent write")};
    }
    return base(path, data, mode);
  };
  ops.remove_durable = [base = ops.remove_durable, fail_remove](const std::string& path) {
    if (fail_remove && IsIntent(path))
      return fileutil::RemoveResult{false, Error::New("injected intent removal")};
    return base(path);
  };
  return ops;
}

// How the n-th rewrite save of the transcript ends.
enum class Save { kOk, kFailsBeforeWriting, kCommittedNotDurable, kCommittedDurableError };

std::function<Error(agent::Session&, std::string_view)> Saves(std::vector<Save> plan) {
  auto n = std::make_shared<size_t>(0);
  return [plan, n](agent::Session& session, std::string_view path) -> Error {
    Save how = *n < plan.size() ? plan[*n] : Save::kOk;
    ++*n;
    if (how == Save::kFailsBeforeWriting) return Error::New("injected save");
    if (Error err = agent::SaveRewrite(session, path)) return err;
    if (how == Save::kOk) return {};
    return agent::MakeSessionPersistenceError(Error::New("injected save"), true,
                                              how == Save::kCommittedDurableError);
  };
}

// What the manager's truncate answers: the store's own, or an injected authority
// after (committed) or instead of (unchanged, indeterminate) the store's work.
CheckpointManager::StoreStandIns Truncate(std::string_view authority) {
  if (authority.empty()) return {};
  std::string a(authority);
  return {.truncate = [a](checkpoint::Store& store, const checkpoint::TruncatePreparation& prep) {
    if (a == checkpoint::kTruncateCommitted) (void)store.TruncatePrepared(prep);
    return checkpoint::NewTruncateError(a, Error::New("injected truncate"));
  }};
}

TEST(RewindApply, ConversationSideFaultsLeaveAgreementOrADecidingIntent) {
  constexpr int64_t kOld = 7, kCut = 3;
  const std::vector<int64_t> all{0, 1, 2}, kept{0};
  struct Case {
    std::string name{};
    RewindScope scope = RewindScope::kConversation;
    std::vector<Save> saves{};
    std::set<int> fail_intent_writes{};
    bool fail_intent_removal = false;
    std::string truncate{};  // the truncate's answer; empty: the store's own
    // What the apply leaves.
    std::string err{};  // prefix; empty: success
    std::string also{};
    int64_t on_disk = 0, in_memory = 0;
    std::vector<std::string> intents{};
    std::vector<int64_t> journal{};
    bool others_stale = true;
  } cases[] = {
      {.name = "success", .err = "", .on_disk = kCut, .in_memory = kCut, .journal = kept},
      {.name = "intent not written",
       .fail_intent_writes = {0},
       .err = "prepare rewind checkpoint recovery: ",
       .on_disk = kOld,
       .in_memory = kOld,
       .journal = all,
       .others_stale = false},
      {.name = "save fails uncommitted",
       .saves = {Save::kFailsBeforeWriting},
       .err = "persist rewound conversation: injected save",
       .on_disk = kOld,
       .in_memory = kOld,
       .journal = all},
      {.name = "save fails uncommitted after the files were restored",
       .scope = RewindScope::kBoth,
       .saves = {Save::kFailsBeforeWriting},
       .err = "persist rewound conversation: injected save",
       .on_disk = kOld,
       .in_memory = kOld,
       .journal = all},
      {.name = "save fails and so does the abort",
       .saves = {Save::kFailsBeforeWriting},
       .fail_intent_removal = true,
       .err = "persist rewound conversation: injected save",
       .also = "remove aborted checkpoint truncate intent: ",
       .on_disk = kOld,
       .in_memory = kOld,
       .intents = {"prepared"},
       .journal = all},
      {.name = "save committed, not durable",
       .saves = {Save::kCommittedNotDurable},
       .err = "persist rewound conversation: injected save",
       .on_disk = kCut,
       .in_memory = kCut,
       .intents = {"prepared"},
       .journal = all},
      {.name = "save committed and durable, with an error",
       .saves = {Save::kCommittedDurableError},
       .err = "persist rewound conversation: injected save",
       .on_disk = kCut,
       .in_memory = kCut,
       .journal = kept},
      {.name = "mark fails",
       .fail_intent_writes = {1},
       .err = "persist rewound conversation: mark rewound transcript committed: ",
       .on_disk = kCut,
       .in_memory = kCut,
       .journal = kept},
      {.name = "truncate unchanged, compensated",
       .truncate = "unchanged",
       .err = "truncate rewind checkpoints: injected truncate",
       .on_disk = kOld,
       .in_memory = kOld,
       .journal = all},
      {.name = "truncate unchanged, second save fails before writing",
       .saves = {Save::kOk, Save::kFailsBeforeWriting},
       .truncate = "unchanged",
       .err = "truncate rewind checkpoints: injected truncate",
       .also = "restore transcript after checkpoint truncate failure: injected save",
       .on_disk = kCut,
       .in_memory = kCut,
       .intents = {"transcript_committed"},
       .journal = all},
      {.name = "truncate unchanged, second save committed, not durable",
       .saves = {Save::kOk, Save::kCommittedNotDurable},
       .truncate = "unchanged",
       .err = "truncate rewind checkpoints: injected truncate",
       .on_disk = kOld,
       .in_memory = kOld,
       .intents = {"transcript_committed"},
       .journal = all},
      {.name = "truncate committed with an error",
       .truncate = "committed",
       .err = "truncate rewind checkpoints: injected truncate",
       .on_disk = kCut,
       .in_memory = kCut,
       .journal = kept},
      {.name = "truncate indeterminate",
       .truncate = "indeterminate",
       .err = "truncate rewind checkpoints: injected truncate",
       .on_disk = kCut,
       .in_memory = kCut,
       .intents = {"transcript_committed"},
       .journal = all},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RewindFixture c;
    auto other = c.ctl().PreviewRewind(2, RewindScope::kConversation);
    auto plan = c.ctl().PreviewRewind(1, k.scope);
    ASSERT_TRUE(plan && other);
    c.FastStore(IntentFaults(k.fail_intent_writes, k.fail_intent_removal));
    c.ctl().Snapshots().SetSaveRewrite(Saves(k.saves));
    c.manager().setStoreStandInsForTest(Truncate(k.truncate));

    RewindResult applied = c.ctl().ApplyRewind(plan->id, false);
    if (k.err.empty()) {
      EXPECT_FALSE(applied.err) << applied.err.Text();
    } else {
      EXPECT_TRUE(applied.err.Text().starts_with(k.err)) << applied.err.Text();
      EXPECT_TRUE(strings::Contains(applied.err.Text(), k.also)) << applied.err.Text();
    }
    EXPECT_EQ(c.MessagesOnDisk(), k.on_disk);
    EXPECT_EQ(c.MessagesInMemory(), k.in_memory);
    EXPECT_EQ(applied.result.conversation_mutated, k.in_memory == kCut);
    EXPECT_EQ(c.Intents(), k.intents);
    EXPECT_EQ(c.JournalTurns(), k.journal);
    auto stale = c.ctl().Rewinds().StalePlans();
    EXPECT_EQ(std::find(stale.begin(), stale.end(), other->id) != stale.end(), k.others_stale);
    EXPECT_EQ(std::find(stale.begin(), stale.end(), plan->id), stale.end()) << "the applied id is forgotten";
    // Files restored for both scopes stay restored whatever the conversation did.
    EXPECT_EQ(c.File("b.txt"), k.scope == RewindScope::kBoth ? std::string(kAbsent) : "b1");
  }
}

// The same faults reach the page in a Chinese interface: every frame of the handshake
// is said in that language, and the causes it wraps keep their own words.
TEST(RewindApply, ItsFaultsAreSaidInTheInterfacesLanguage) {
  struct Case {
    std::string name{};
    std::vector<Save> saves{};
    std::set<int> fail_intent_writes{};
    bool fail_intent_removal = false;
    std::string truncate{};
    // Simplified, then Traditional: the text begins with the first and holds the others.
    std::vector<std::string> zh{}, tw{};
  } cases[] = {
      {.name = "intent not written",
       .fail_intent_writes = {0},
       .zh = {"为回退准备检查点的恢复记录："},
       .tw = {"為回退準備檢查點的復原記錄："}},
      {.name = "save fails and so does the abort",
       .saves = {Save::kFailsBeforeWriting},
       .fail_intent_removal = true,
       .zh = {"保存回退后的对话：injected save", "删除已放弃的检查点截断记录："},
       .tw = {"儲存回退後的對話：injected save", "刪除已放棄的檢查點截斷記錄："}},
      {.name = "mark fails",
       .fail_intent_writes = {1},
       .zh = {"保存回退后的对话：标记回退后的对话记录已写入："},
       .tw = {"儲存回退後的對話：標記回退後的對話記錄已寫入："}},
      {.name = "truncate unchanged, second save fails before writing",
       .saves = {Save::kOk, Save::kFailsBeforeWriting},
       .truncate = "unchanged",
       .zh = {"截断回退之后的检查点：injected truncate", "检查点截断失败后恢复对话记录：injected save"},
       .tw = {"截斷回退之後的檢查點：injected truncate", "檢查點截斷失敗後復原對話記錄：injected save"}},
      {.name = "truncate unchanged, compensated, the abort fails",
       .fail_intent_removal = true,
       .truncate = "unchanged",
       .zh = {"截断回退之后的检查点：injected truncate", "撤回已复原的检查点截断："},
       .tw = {"截斷回退之後的檢查點：injected truncate", "撤回已復原的檢查點截斷："}},
  };
  for (bool traditional : {false, true}) {
    i18n::testing::ScopedInterface language(traditional ? i18n::TraditionalChinese() : i18n::SimplifiedChinese());
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name + (traditional ? " (Traditional)" : " (Simplified)"));
      RewindFixture c;
      auto plan = c.ctl().PreviewRewind(1, RewindScope::kConversation);
      ASSERT_TRUE(plan);
      c.FastStore(IntentFaults(k.fail_intent_writes, k.fail_intent_removal));
      c.ctl().Snapshots().SetSaveRewrite(Saves(k.saves));
      c.manager().setStoreStandInsForTest(Truncate(k.truncate));

      RewindResult applied = c.ctl().ApplyRewind(plan->id, false);
      const std::vector<std::string>& want = traditional ? k.tw : k.zh;
      EXPECT_TRUE(applied.err.Text().starts_with(want.front())) << applied.err.Text();
      for (const auto& part : want) EXPECT_TRUE(strings::Contains(applied.err.Text(), part)) << applied.err.Text();
      // The store's own causes inside them ("durably remove aborted checkpoint truncate
      // intent: …") stay as the store says them.
      for (std::string_view english :
           {"prepare rewind checkpoint recovery", "persist rewound conversation", "mark rewound transcript committed",
            "truncate rewind checkpoints", "restore transcript after", "abort compensated"}) {
        EXPECT_FALSE(strings::Contains(applied.err.Text(), english)) << applied.err.Text();
      }
    }
  }
}

// A conversation that lost its system message is never written, so its rewind cannot
// be either: the cut is not marked committed over the unchanged file, and file,
// journal and conversation stay as they were.
TEST(RewindApply, AConversationWithoutItsSystemMessageIsNotMarkedCut) {
  RewindFixture c;
  const agent::Messages all = c.session()->Snapshot();
  ASSERT_EQ(all.front().role, provider::kRoleSystem);
  c.session()->ReplaceRewrite(agent::Messages(all.begin() + 1, all.end()));
  const int64_t on_disk = c.MessagesOnDisk(), in_memory = c.MessagesInMemory();
  ASSERT_EQ(on_disk, 7);
  auto plan = c.ctl().PreviewRewind(1, RewindScope::kConversation);
  ASSERT_TRUE(plan) << plan.error().Text();

  RewindResult applied = c.ctl().ApplyRewind(plan->id, false);
  EXPECT_EQ(applied.err.Text(),
            "persist rewound conversation: session has content but no system message; not saved");
  EXPECT_FALSE(applied.result.conversation_mutated);
  EXPECT_EQ(c.MessagesOnDisk(), on_disk);
  EXPECT_EQ(c.MessagesInMemory(), in_memory);
  EXPECT_EQ(c.Intents(), std::vector<std::string>{});
  EXPECT_EQ(c.JournalTurns(), (std::vector<int64_t>{0, 1, 2}));
}

TEST(RewindApply, NextTurnTakesTheRewoundNumber) {
  RewindFixture c;
  c.Turn("fourth", {});
  c.Turn("fifth", {{"e.txt", "e4"}});
  auto to_four = c.ctl().PreviewRewind(4, RewindScope::kConversation);
  ASSERT_TRUE(to_four);
  RewindResult cut = c.ctl().ApplyRewind(to_four->id, false);
  ASSERT_FALSE(cut.err) << cut.err.Text();
  EXPECT_EQ(c.File("e.txt"), "e4") << "a conversation rewind leaves the files";
  EXPECT_TRUE(cut.result.written.empty() && cut.result.deleted.empty());
  EXPECT_EQ(testing::NoticeTexts(*c.f->sink).back(), "rewound conversation to turn 4");
  for (const auto& [index, turn] : c.ctl().CheckpointTurnsByMessageIndex()) EXPECT_LT(turn, 4);
  EXPECT_EQ(c.Turn("fifth again", {}), 4);

  auto plan = c.ctl().PreviewRewind(1, RewindScope::kBoth);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->conversation_turns, 4);
  RewindResult applied = c.ctl().ApplyRewind(plan->id, false);
  ASSERT_FALSE(applied.err) << applied.err.Text();
  EXPECT_TRUE(applied.result.conversation_mutated);
  EXPECT_TRUE(applied.result.undo_plan_id.empty());
  EXPECT_EQ(applied.result.written, std::vector<std::string>{"a.txt"});
  // The conversation rewind dropped turn 4 from the journal, so e.txt is no longer
  // the journal's to remove.
  EXPECT_EQ(applied.result.deleted, (std::vector<std::string>{"b.txt", "c.txt"}));
  EXPECT_EQ(c.File("e.txt"), "e4");
  EXPECT_EQ(c.File("a.txt"), "a0");
  EXPECT_EQ(c.File("b.txt"), kAbsent);
  EXPECT_EQ(c.File("c.txt"), kAbsent);
  EXPECT_EQ(c.MessagesOnDisk(), 3);
  auto notices = testing::NoticeTexts(*c.f->sink);
  ASSERT_GE(notices.size(), 2u);
  EXPECT_EQ(notices[notices.size() - 2], "rewound code to turn 1 \u2014 1 file(s) restored, 2 removed");
  EXPECT_EQ(notices.back(), "rewound conversation to turn 1");
  for (const auto& [index, turn] : c.ctl().CheckpointTurnsByMessageIndex()) EXPECT_LT(turn, 1);
  EXPECT_TRUE(c.ctl().ApplyRewind(plan->id, false).err.Is(checkpoint::kErrRestorePlanNotFound));

  // The next user turn is turn 1 again, and a second rewind follows the first.
  EXPECT_EQ(c.Turn("second again", {{"d.txt", "d"}}), 1);
  ASSERT_FALSE(c.ctl().Rewind(1, RewindScope::kBoth));
  EXPECT_EQ(c.File("d.txt"), kAbsent);
  EXPECT_EQ(c.MessagesInMemory(), 3);
  EXPECT_EQ(c.JournalTurns(), std::vector<int64_t>{0});

  // A rewind in progress keeps turns out and reports the session busy.
  auto next = c.ctl().PreviewRewind(0, RewindScope::kCode);
  int admitted = -1;
  bool running = false;
  c.ctl().Rewinds().SetBeforeRestore([&] {
    admitted = c.ctl().Turns().Admit([](const Context&) { return Error(); }, true, false, "");
    running = c.ctl().Running();
  });
  ASSERT_FALSE(c.ctl().ApplyRewind(next->id, false).err);
  EXPECT_EQ(admitted, kBlockedByRewind);
  EXPECT_TRUE(running);
  EXPECT_FALSE(c.ctl().Running());
}

// A store step that fails for another reason than conflicts before any file changed
// (here every file operation fails) leaves the workspace and every plan as they were:
// the same plan, tried again, meets the same cause rather than a plan not found, and
// runs once the disk works again.
TEST(RewindApply, StoreFailuresBeforeAnyChangeKeepEveryPlan) {
  RewindFixture c;
  auto other = c.ctl().PreviewRewind(0, RewindScope::kCode);
  auto plan = c.ctl().PreviewRewind(1, RewindScope::kBoth);
  ASSERT_TRUE(plan && other);
  std::set<int> every;
  for (int i = 0; i < 1000; ++i) every.insert(i);
  auto faults = checkpoint::testing::Failing(checkpoint::testing::FaultPlan::Mode::kFailBefore, every);
  c.FastStore(checkpoint::testing::FaultyOps(faults));
  RewindResult applied = c.ctl().ApplyRewind(plan->id, false);
  ASSERT_TRUE(applied.err);
  EXPECT_FALSE(applied.err.Is(checkpoint::kErrRestoreConflicts)) << applied.err.Text();
  EXPECT_GT(faults->calls, 0);
  EXPECT_EQ(c.File("b.txt"), "b1");
  EXPECT_EQ(c.MessagesInMemory(), 7);
  EXPECT_EQ(c.ctl().Rewinds().StalePlans(), std::vector<std::string>());
  RewindResult again = c.ctl().ApplyRewind(plan->id, false);
  ASSERT_TRUE(again.err);
  EXPECT_FALSE(again.err.Is(checkpoint::kErrRestorePlanNotFound)) << again.err.Text();
  EXPECT_FALSE(again.err.Is(checkpoint::kErrRestorePlanStale)) << again.err.Text();
  EXPECT_EQ(again.err.Text(), applied.err.Text());
  EXPECT_EQ(c.File("b.txt"), "b1");

  c.FastStore();
  RewindResult mended = c.ctl().ApplyRewind(plan->id, false);
  ASSERT_FALSE(mended.err) << mended.err.Text();
  EXPECT_LT(c.MessagesInMemory(), 7);
}

}  // namespace
}  // namespace kestrune::control
