// Checkpoints, rewinds and hunk rejection through the rewind pages beside the ends of
// tabs as the App composes them, no App: real sessions whose turns a model service on
// loopback drives through the file tools, the real reject service on a real file, and
// a stub session only where a controller fault is injected.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <tuple>

#include "agent/store/session_store.h"
#include "base/format.h"
#include "boot/test_util.h"
#include "checkpoint/errors.h"
#include "checkpoint/names.h"
#include "control/checkpoint_manager.h"
#include "control/reject_test_util.h"
#include "control/session_rewinds.h"
#include "desktop/app/rewind_owners_test_util.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/session_resume.h"
#include "desktop/app/tab_ends.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/real_tab_owners_test_util.h"
#include "desktop/tabs/rewind_pages.h"
#include "desktop/tabs/rewind_view.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/said_forms.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using boot::testing::Stream;
using boot::testing::TextReply;
using fileutil::testing::ReadFileOrDie;
using provider::testing::Data;
using Files = std::vector<std::string>;

TEST(CheckpointFilePreview, KeepsTheSmallestPathsSortedAndDistinct) {
  struct Case {
    Files list;
    std::string path;
    int limit;
    Files want;
  } cases[] = {
      {{"b"}, "a", 3, {"a", "b"}},
      {{"a", "c"}, "b", 3, {"a", "b", "c"}},
      {{"a", "b"}, "b", 3, {"a", "b"}},
      {{"a", "b"}, "c", 2, {"a", "b"}},       // full, and larger than all
      {{"b", "c"}, "a", 2, {"a", "b"}},       // full: the largest drops out
      {{"a", "c"}, "b", 2, {"a", "b"}},       //
      {{"B", "a"}, "_", 3, {"B", "_", "a"}},  // byte order, not letters
      {{"a"}, "", 3, {"a"}},
      {{"a"}, "b", 0, {"a"}},
      {{"a"}, "b", -1, {"a"}},
  };
  for (auto& c : cases) {
    Files list = c.list;
    InsertCheckpointFilePreview(list, c.path, c.limit);
    EXPECT_EQ(list, c.want) << c.path << " limit " << c.limit;
  }
}

// Tool calls of one model reply: the tool's name and its arguments.
using Calls = std::vector<std::pair<std::string, Json>>;
std::pair<std::string, Json> Write(const std::string& path, const std::string& content) {
  return {"write_file", Json{{"path", path}, {"content", content}}};
}

// One reply that makes every call at once.
provider::testing::Reply CallsReply(const Calls& writes) {
  Json calls = Json::array();
  for (size_t i = 0; i < writes.size(); ++i) {
    calls.push_back(
        {{"index", i},
         {"id", Sprintf("w%d", static_cast<int>(i))},
         {"type", "function"},
         {"function", {{"name", writes[i].first}, {"arguments", MustMarshal(writes[i].second)}}}});
  }
  Json delta{
      {"choices", Json::array({Json{{"delta", Json{{"tool_calls", calls}}}, {"finish_reason", nullptr}}})}};
  Json end{{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}};
  return Stream(Data(MustMarshal(delta)) + Data(MustMarshal(end)) + "data: [DONE]\n\n");
}

// A registered tab whose controller comes from the real build, with the model service
// on loopback and the file tools approved.
class RewindRealTest : public testing::RealTabTestOver<testing::RewindOwners> {
 protected:
  RewindRealTest() {
    app_ = std::make_unique<testing::RewindOwners>(testing::RewindOwners::Parts{.seams = ToSink({})});
    WriteUserConfig();
    NewProjectTab("tab_1");
    Build();
    if (auto* c = dynamic_cast<control::Controller*>(tab_->ctrl.get())) c->SetAutoApproveTools(true);
  }

  // What the model does in each coming turn: the calls, then an answer. The
  // service keeps answering with its last reply, so the whole script goes first.
  void Script(const std::vector<Calls>& turns) {
    for (const auto& calls : turns) {
      if (!calls.empty()) server_.Push(CallsReply(calls));
      server_.Push(TextReply("done"));
    }
  }
  void Turn(const std::string& prompt) {
    const size_t before = TurnsDone();
    ASSERT_FALSE(app_->turns().SubmitToTab("tab_1", prompt));
    ASSERT_TRUE(testing::WaitUntil([&] { return TurnsDone() > before && !tab_->ctrl->Running(); })) << prompt;
  }
  std::string Ws(const std::string& name) const { return work_.Join(name); }
  // A turn that created "a", and the plan that takes it back.
  Result<RewindPreviewView> PlanAfterCreatingA() {
    Script({{Write("a", "agent\n")}});
    Turn("make it");
    return app_->rewind_pages().PreviewRewindForTab("tab_1", 0, "code");
  }
};

TEST_F(RewindRealTest, CheckpointsPreviewWhatACodeRewindWouldTouch) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Script({{Write("a", "1\n")}, {Write("b", "2\n")}, {Write("a", "3\n"), Write("c", "4\n")}, {}});
  for (const char* prompt : {"first", "second", "third", "fourth"}) Turn(prompt);
  const std::string a = Ws("a"), b = Ws("b"), c = Ws("c");

  auto cps = app_->rewind_pages().CheckpointsForTab("tab_1");
  ASSERT_EQ(cps.size(), 4u);
  EXPECT_EQ(cps[0].prompt, "first");
  EXPECT_EQ(cps[0].files, (Files{a, b, c}));
  EXPECT_EQ(cps[1].files, (Files{a, b, c}));
  EXPECT_EQ(cps[2].files, (Files{a, c}));
  EXPECT_EQ(cps[3].files, Files{});
  EXPECT_EQ(cps[0].file_count, 3);
  EXPECT_EQ(cps[1].file_count, 3);
  EXPECT_EQ(cps[2].file_count, 2);
  EXPECT_EQ(cps[0].turn_files, Files{a});
  EXPECT_EQ(cps[1].turn_files, Files{b});
  EXPECT_EQ(cps[2].turn_files, (Files{a, c}));
  EXPECT_EQ(cps[2].turn_file_count, 2);
  // A turn that touched nothing has nothing to rewind; the earlier ones keep theirs.
  EXPECT_TRUE(cps[0].can_code && cps[1].can_code && cps[2].can_code);
  EXPECT_FALSE(cps[3].can_code);
  EXPECT_GT(cps[0].time, 0);

  Json first = cps[0];
  EXPECT_FALSE(first.contains("filesTruncated"));
  EXPECT_EQ(first["files"], Json::array({a, b, c}));
  EXPECT_EQ(Json(cps[3])["files"], Json::array());

  // A blank id lists the active tab's; a tab without a controller lists nothing.
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("tab_1"));
  EXPECT_EQ(app_->rewind_pages().Checkpoints().size(), 4u);
  EXPECT_TRUE(app_->rewind_pages().CheckpointsForTab("tab_9").empty());
  EXPECT_FALSE(app_->rewind_pages().ToolResultForTab("tab_9", "w0"));
}

TEST_F(RewindRealTest, ManyPathsKeepTheSmallestSixty) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Calls writes;
  for (int i = 60; i >= 0; --i) writes.push_back(Write(Sprintf("p%d", 100 + i), "x\n"));
  Script({writes});
  Turn("many");
  auto cps = app_->rewind_pages().CheckpointsForTab("tab_1");
  ASSERT_EQ(cps.size(), 1u);
  ASSERT_EQ(cps[0].files.size(), 60u);
  EXPECT_EQ(cps[0].files.front(), Ws("p100"));
  EXPECT_EQ(cps[0].files.back(), Ws("p159"));
  EXPECT_EQ(cps[0].file_count, 61);
  EXPECT_TRUE(cps[0].files_truncated);
  EXPECT_EQ(cps[0].turn_files, cps[0].files);
  EXPECT_EQ(cps[0].turn_file_count, 61);
  EXPECT_TRUE(cps[0].turn_files_truncated);
  Json j = cps[0];
  EXPECT_EQ(j["filesTruncated"], true);
  EXPECT_EQ(j["turnFilesTruncated"], true);
}

TEST_F(RewindRealTest, RewindRestoresTheFilesAndUndoPutsThemBack) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  const std::string binary("\x89PNG\0\xff\x01", 7);
  { std::ofstream(Ws("logo.bin"), std::ios::binary) << binary; }
  // A command that names the file it rewrites: its earlier bytes are kept as they are.
  Script({{{"bash", Json{{"command", "printf 'text now' > logo.bin"}, {"artifact_path", "logo.bin"}}},
           Write("new.txt", "made\n")}});
  Turn("redo the logo");
  ASSERT_EQ(ReadFileOrDie(Ws("logo.bin")), "text now");

  // Scope words are exact.
  for (std::string word : {"Code", "code ", ""}) {
    auto bad = app_->rewind_pages().PreviewRewindForTab("tab_1", 0, word);
    ASSERT_FALSE(bad) << word;
    EXPECT_EQ(bad.error().Text(), "invalid rewind scope \"" + word + "\"");
  }
  auto preview = app_->rewind_pages().PreviewRewindForTab("tab_1", 0, "code");
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_EQ(preview->scope, "code");
  EXPECT_EQ(preview->turn, 0);
  EXPECT_FALSE(preview->has_conflicts);
  std::map<std::string, std::string> actions;
  for (const auto& item : preview->items) actions[item.path] = item.action;
  EXPECT_EQ(actions, (std::map<std::string, std::string>{{"logo.bin", "write"}, {"new.txt", "delete"}}));

  auto applied = app_->rewind_pages().ApplyRewindForTab("tab_1", preview->plan_id, false);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->outcome, "applied") << applied->error;
  EXPECT_EQ(applied->written, Files{"logo.bin"});
  EXPECT_EQ(applied->deleted, Files{"new.txt"});
  EXPECT_FALSE(applied->undo_id.empty());
  EXPECT_EQ(applied->authority, "available");
  EXPECT_EQ(ReadFileOrDie(Ws("logo.bin")), binary);
  EXPECT_FALSE(std::filesystem::exists(Ws("new.txt")));

  // The plan was used up: applying it again is refused and changes nothing.
  auto again = app_->rewind_pages().ApplyRewindForTab("tab_1", preview->plan_id, false);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->outcome, "rejected");
  EXPECT_FALSE(again->error.empty());
  EXPECT_FALSE(again->incomplete);

  auto undone = app_->rewind_pages().UndoRewindForTab("tab_1", applied->undo_id);
  ASSERT_TRUE(undone) << undone.error().Text();
  EXPECT_EQ(undone->outcome, "applied") << undone->error;
  EXPECT_TRUE(undone->undo_id.empty());
  EXPECT_EQ(ReadFileOrDie(Ws("logo.bin")), "text now");
  EXPECT_EQ(ReadFileOrDie(Ws("new.txt")), "made\n");
  Json j = *undone;
  EXPECT_FALSE(j.contains("undoID"));
  EXPECT_TRUE(j["unchanged"].is_array());

  // An undo that is gone can never work again; one the closed session refuses can.
  auto gone = app_->rewind_pages().UndoRewindForTab("tab_1", applied->undo_id);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->outcome, "rejected");
  EXPECT_EQ(gone->authority, "stale") << gone->error;
  tab_->ctrl->Close();
  auto closed = app_->rewind_pages().UndoRewindForTab("tab_1", "undo-x");
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->outcome, "rejected");
  EXPECT_EQ(closed->authority, "available") << closed->error;
}

TEST_F(RewindRealTest, OneStepRewindReportsARefusal) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Script({{Write("a", "agent\n")}, {Write("b", "agent\n")}});
  Turn("make it");
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("tab_1"));
  // The user edits the file afterwards: a rewind without force would lose that edit.
  boot::testing::WriteFile(Ws("a"), "mine\n");
  auto preview = app_->rewind_pages().PreviewRewind(0, "code");
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_TRUE(preview->has_conflicts);
  Error refused = app_->rewind_pages().Rewind(0, "code");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused.Text().empty());
  EXPECT_EQ(ReadFileOrDie(Ws("a")), "mine\n");
  // Refused in any language, the refusal keeps its words in each, so the page can say
  // it again when the person switches.
  for (const i18n::Messages* language : {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*language);
    Error again = app_->rewind_pages().Rewind(0, "code");
    std::optional<i18n::SaidForms> forms = i18n::KeptForms(again, i18n::SaidKeptOrCause(again));
    ASSERT_TRUE(forms) << again.Text();
    EXPECT_EQ(forms->en, "restore plan has workspace conflicts: \"a\" is modified");
    EXPECT_EQ(forms->zh, "这次回退与工作区有冲突：\"a\" 已被修改");
    EXPECT_EQ(forms->tw, "這次回退與工作區有衝突：\"a\" 已被修改");
    EXPECT_EQ(ReadFileOrDie(Ws("a")), "mine\n");
  }

  // Forced, the plan runs over the edit.
  auto forced = app_->rewind_pages().ApplyRewind(preview->plan_id, true);
  ASSERT_TRUE(forced) << forced.error().Text();
  EXPECT_EQ(forced->outcome, "applied") << forced->error;
  EXPECT_FALSE(std::filesystem::exists(Ws("a")));

  Turn("again");
  EXPECT_FALSE(app_->rewind_pages().Rewind(1, "code"));
  EXPECT_FALSE(std::filesystem::exists(Ws("b")));
}

// A rewind the checkpoint store refuses, over a file the person changed, is said in
// the interface's language with the file's name as it is; the plan refused for the
// conflict stays for another try, and the file stays as the person left it.
TEST_F(RewindRealTest, TheStoresRefusalsAreSaidInTheInterfacesLanguage) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Script({{Write("a", "agent\n")}});
  Turn("make it");
  boot::testing::WriteFile(Ws("a"), "mine\n");
  auto preview = app_->rewind_pages().PreviewRewindForTab("tab_1", 0, "code");
  ASSERT_TRUE(preview) << preview.error().Text();
  ASSERT_TRUE(preview->has_conflicts);
  struct Case {
    const i18n::Messages* language;
    std::string conflict, stale;
  };
  const Case cases[] = {
      {&i18n::English(), "restore plan has workspace conflicts: \"a\" is modified",
       "restore plan is stale: \"a\" changed before undo capture"},
      {&i18n::SimplifiedChinese(), "这次回退与工作区有冲突：\"a\" 已被修改",
       "这次回退的计划已过期：记录撤销内容之前 \"a\" 已改变"},
      {&i18n::TraditionalChinese(), "這次回退與工作區有衝突：\"a\" 已被修改",
       "這次回退的計劃已過期：記錄復原內容之前 \"a\" 已變更"},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    auto refused = app_->rewind_pages().ApplyRewindForTab("tab_1", preview->plan_id, false);
    ASSERT_TRUE(refused) << refused.error().Text();
    EXPECT_EQ(refused->outcome, "rejected");
    EXPECT_EQ(refused->error, c.conflict);
    EXPECT_EQ(ReadFileOrDie(Ws("a")), "mine\n");
  }
  // Changed again after the preview, even a forced apply finds its plan stale before
  // it keeps what the undo would need, in each language, over a plan of its own.
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    boot::testing::WriteFile(Ws("a"), "mine\n");
    auto plan = app_->rewind_pages().PreviewRewindForTab("tab_1", 0, "code");
    ASSERT_TRUE(plan) << plan.error().Text();
    boot::testing::WriteFile(Ws("a"), "mine again\n");
    auto stale = app_->rewind_pages().ApplyRewindForTab("tab_1", plan->plan_id, true);
    ASSERT_TRUE(stale) << stale.error().Text();
    EXPECT_EQ(stale->outcome, "rejected");
    EXPECT_EQ(stale->error, c.stale);
    EXPECT_EQ(ReadFileOrDie(Ws("a")), "mine again\n");
  }
}

// A rewind the page asks for and the controller refuses (over the person's edit, a plan
// used up, one gone stale, an undo that is gone) comes back with its reason in the
// interface's language and in each form, so the notice of it turns when the person
// switches the language; each refusal leaves the file as the person left it.
TEST_F(RewindRealTest, ARefusedRewindGivesThePageItsReasonInEachLanguage) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Script({{Write("a", "agent\n")}});
  Turn("make it");
  shell::Methods methods = app_->Methods();
  auto call = [&](const std::string& name, Json args) {
    const Json reply = Json::parse(
        shell::Dispatch(methods, Context::Background(), Json{{"name", name}, {"args", std::move(args)}}.dump()));
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.value("result", Json::object());
  };
  auto preview = [&] { return call("PreviewRewindForTab", Json::array({"tab_1", 0, "code"})).value("planID", ""); };
  struct Case {
    std::string name;
    std::function<Json()> refuse;
    std::string file;
    Json forms;
  };
  std::string used;
  const Case cases[] = {
      {"over the person's edit",
       [&] {
         boot::testing::WriteFile(Ws("a"), "mine\n");
         return call("ApplyRewindForTab", Json::array({"tab_1", preview(), false}));
       },
       "mine\n",
       {{"en", "restore plan has workspace conflicts: \"a\" is modified"},
        {"zh", "这次回退与工作区有冲突：\"a\" 已被修改"},
        {"zh-TW", "這次回退與工作區有衝突：\"a\" 已被修改"}}},
      {"a plan used up",
       [&] {
         boot::testing::WriteFile(Ws("a"), "agent\n");
         const std::string plan = preview();
         const Json applied = call("ApplyRewindForTab", Json::array({"tab_1", plan, false}));
         EXPECT_EQ(applied["outcome"], "applied") << applied;
         used = applied.value("undoID", "");
         EXPECT_FALSE(call("UndoRewindForTab", Json::array({"tab_1", used})).contains("error"));
         return call("ApplyRewindForTab", Json::array({"tab_1", plan, false}));
       },
       "agent\n",
       {{"en", "restore plan not found"}, {"zh", "找不到这次回退的计划"}, {"zh-TW", "找不到這次回退的計劃"}}},
      {"an undo that is gone", [&] { return call("UndoRewindForTab", Json::array({"tab_1", used})); }, "agent\n",
       {{"en", "restore plan not found"}, {"zh", "找不到这次回退的计划"}, {"zh-TW", "找不到這次回退的計劃"}}},
      {"a plan gone stale before the undo was kept",
       [&] {
         const std::string plan = preview();
         boot::testing::WriteFile(Ws("a"), "mine again\n");
         return call("ApplyRewindForTab", Json::array({"tab_1", plan, true}));
       },
       "mine again\n",
       {{"en", "restore plan is stale: \"a\" changed before undo capture"},
        {"zh", "这次回退的计划已过期：记录撤销内容之前 \"a\" 已改变"},
        {"zh-TW", "這次回退的計劃已過期：記錄復原內容之前 \"a\" 已變更"}}},
  };
  for (const auto* language : {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*language);
    const std::string form = language == &i18n::SimplifiedChinese() ? "zh" : "zh-TW";
    boot::testing::WriteFile(Ws("a"), "agent\n");
    for (const Case& c : cases) {
      const Json refused = c.refuse();
      EXPECT_EQ(refused.value("outcome", ""), "rejected") << c.name << " " << refused;
      EXPECT_EQ(refused.value("error", ""), c.forms[form]) << c.name;
      EXPECT_EQ(refused.value("errorForms", Json()), c.forms) << c.name;
      EXPECT_EQ(ReadFileOrDie(Ws("a")), c.file) << c.name;
    }
  }
}

// A journal damaged on disk while its session was not open blocks the store when the
// session is resumed: a rewind is refused with why, every frame of it in the
// interface's language, and neither the workspace nor the journal changes.
TEST_F(RewindRealTest, ADamagedJournalRefusesTheRewindInTheInterfacesLanguage) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Script({{Write("a", "agent\n")}});
  Turn("make it");
  const std::string first = tab_->ctrl->SessionPath();
  const std::string journal = checkpoint::JournalDirForTranscript(first);
  ASSERT_TRUE(std::filesystem::is_directory(journal)) << journal;
  provider::Message user, reply;
  user.role = "user";
  user.content = "elsewhere";
  reply.role = "assistant";
  reply.content = "stored answer";
  const std::string other = tab_->ctrl->SessionDir() + "/other.jsonl";
  ASSERT_FALSE(agent::Save(*agent::NewSessionWithMessages({user, reply}), other));

  const std::string id(48, 'a'), second(48, 'b');
  const std::string intent = journal + "/.workspace-rewind-" + id + ".intent.json";
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Files damage;
    std::string en, zh, tw;
  } cases[] = {
      {"a rewind intent of another version",
       {{intent, R"({"version":2,"id":")" + id + R"("})"}},
       "checkpoint recovery blocked: recover interrupted workspace rewind: workspace rewind recovery identity is "
       "invalid",
       "检查点的恢复受阻：恢复中断的回退：回退的恢复记录编号无效",
       "檢查點的復原受阻：復原中斷的回退：回退的復原記錄編號無效"},
      {"a rewind intent in a state no version writes",
       {{intent, R"({"version":1,"id":")" + id + R"(","state":"halfway"})"}},
       "checkpoint recovery blocked: recover interrupted workspace rewind: unsupported workspace rewind recovery "
       "state \"halfway\"",
       "检查点的恢复受阻：恢复中断的回退：不支持的回退恢复记录状态 \"halfway\"",
       "檢查點的復原受阻：復原中斷的回退：不支援的回退復原記錄狀態 \"halfway\""},
      {"two truncate intents",
       {{journal + "/.truncate-" + id + ".intent.json", "{}"}, {journal + "/.truncate-" + second + ".intent.json", "{}"}},
       "checkpoint recovery blocked: recover checkpoint state: ambiguous checkpoint truncate recovery: found 2 "
       "intents, want exactly 1",
       "检查点的恢复受阻：恢复检查点的状态：无法确定要恢复哪次检查点截断：找到 2 条截断记录，应当只有 1 条",
       "檢查點的復原受阻：復原檢查點的狀態：無法確定要復原哪次檢查點截斷：找到 2 筆截斷記錄，應當只有 1 筆"},
  };
  auto& resume = app_->session_pages().resume();
  for (const Case& c : cases) {
    const std::pair<const i18n::Messages*, std::string> languages[] = {
        {&i18n::English(), c.en}, {&i18n::SimplifiedChinese(), c.zh}, {&i18n::TraditionalChinese(), c.tw}};
    for (const auto& [language, want] : languages) {
      i18n::testing::ScopedInterface said(*language);
      ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", other)) << c.name;
      for (const auto& [path, bytes] : c.damage) boot::testing::WriteFile(path, bytes);
      ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", first)) << c.name;
      auto refused = app_->rewind_pages().PreviewRewindForTab("tab_1", 0, "code");
      ASSERT_FALSE(refused) << c.name;
      EXPECT_EQ(refused.error().Text(), want) << c.name;
      EXPECT_EQ(ReadFileOrDie(Ws("a")), "agent\n") << c.name;
      for (const auto& [path, bytes] : c.damage) EXPECT_EQ(ReadFileOrDie(path), bytes) << c.name;
      for (const auto& [path, bytes] : c.damage) std::filesystem::remove(path);
    }
  }
  // Mended, the journal rewinds again.
  ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", other));
  ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", first));
  auto preview = app_->rewind_pages().PreviewRewindForTab("tab_1", 0, "code");
  ASSERT_TRUE(preview) << preview.error().Text();
  auto applied = app_->rewind_pages().ApplyRewindForTab("tab_1", preview->plan_id, false);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->outcome, "applied") << applied->error;
  EXPECT_FALSE(std::filesystem::exists(Ws("a")));
}

// The journal's folder gone from under an open session (a file in its place, which
// even root cannot write into): the rewind is refused before any workspace file
// changes, its frame said in the interface's language and the system's cause after
// it, as often as it is tried; once the folder is back, the same plan runs.
TEST_F(RewindRealTest, AJournalFolderThatCannotBeWrittenRefusesTheRewindInTheInterfacesLanguage) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Script({{Write("a", "agent\n")}});
  Turn("make it");
  const std::string journal = checkpoint::JournalDirForTranscript(tab_->ctrl->SessionPath());
  const std::string aside = journal + ".aside";
  std::filesystem::rename(journal, aside);
  boot::testing::WriteFile(journal, "not a folder\n");
  const std::tuple<const i18n::Messages*, std::string, std::string> languages[] = {
      {&i18n::English(), "persist workspace rewind recovery bytes for \"a\": ", ": not a directory"},
      {&i18n::SimplifiedChinese(), "保存 \"a\" 回退前的副本：", "：不是目录"},
      {&i18n::TraditionalChinese(), "儲存 \"a\" 回退前的副本：", "：不是目錄"}};
  auto preview = app_->rewind_pages().PreviewRewindForTab("tab_1", 0, "code");
  ASSERT_TRUE(preview) << preview.error().Text();
  for (const auto& [language, frame, cause] : languages) {
    i18n::testing::ScopedInterface said(*language);
    // Each language is another try of the one plan: a failed write keeps it.
    auto refused = app_->rewind_pages().ApplyRewindForTab("tab_1", preview->plan_id, false);
    ASSERT_TRUE(refused) << refused.error().Text();
    EXPECT_EQ(refused->outcome, "rejected");
    EXPECT_TRUE(refused->error.starts_with(frame)) << refused->error;
    EXPECT_GT(refused->error.size(), frame.size()) << "the cause follows the frame";
    // The system's cause, by its errno, in the same language.
    EXPECT_TRUE(refused->error.ends_with(cause)) << refused->error;
    EXPECT_EQ(ReadFileOrDie(Ws("a")), "agent\n");
    EXPECT_EQ(ReadFileOrDie(journal), "not a folder\n");
  }
  std::filesystem::remove(journal);
  std::filesystem::rename(aside, journal);
  auto applied = app_->rewind_pages().ApplyRewindForTab("tab_1", preview->plan_id, false);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->outcome, "applied") << applied->error;
  EXPECT_FALSE(std::filesystem::exists(Ws("a")));
}

// A journal that cannot be read when its session opens (a file in the folder's
// place) lists no checkpoint; a rewind says why in the interface's language rather
// than that the turn was never there, and runs once the folder is back.
TEST_F(RewindRealTest, AJournalThatCannotBeReadWhenTheSessionOpensSaysWhy) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Script({{Write("a", "agent\n")}});
  Turn("make it");
  const std::string first = tab_->ctrl->SessionPath();
  const std::string journal = checkpoint::JournalDirForTranscript(first);
  const std::string aside = journal + ".aside";
  provider::Message user;
  user.role = "user";
  user.content = "elsewhere";
  const std::string other = tab_->ctrl->SessionDir() + "/other.jsonl";
  ASSERT_FALSE(agent::Save(*agent::NewSessionWithMessages({user}), other));
  auto& resume = app_->session_pages().resume();
  const std::pair<const i18n::Messages*, std::string> languages[] = {
      {&i18n::English(),
       "checkpoint recovery blocked: recover interrupted workspace rewind: scan workspace rewind recovery: "},
      {&i18n::SimplifiedChinese(), "检查点的恢复受阻：恢复中断的回退：查找回退的恢复记录："},
      {&i18n::TraditionalChinese(), "檢查點的復原受阻：復原中斷的回退：尋找回退的復原記錄："}};
  for (const auto& [language, frame] : languages) {
    i18n::testing::ScopedInterface said(*language);
    ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", other));
    std::filesystem::rename(journal, aside);
    boot::testing::WriteFile(journal, "not a folder\n");
    ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", first));
    auto refused = app_->rewind_pages().PreviewRewindForTab("tab_1", 0, "code");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().starts_with(frame)) << refused.error().Text();
    EXPECT_GT(refused.error().Text().size(), frame.size()) << "the cause follows the frame";
    EXPECT_EQ(ReadFileOrDie(Ws("a")), "agent\n");
    EXPECT_EQ(ReadFileOrDie(journal), "not a folder\n");
    ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", other));
    std::filesystem::remove(journal);
    std::filesystem::rename(aside, journal);
  }
  ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", first));
  auto preview = app_->rewind_pages().PreviewRewindForTab("tab_1", 0, "code");
  ASSERT_TRUE(preview) << preview.error().Text();
  auto applied = app_->rewind_pages().ApplyRewindForTab("tab_1", preview->plan_id, false);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->outcome, "applied") << applied->error;
  EXPECT_FALSE(std::filesystem::exists(Ws("a")));
}

// The reason a journal could not be read is kept as what it is, not as the words of
// the language the session opened in: the tab's list and a rewind say it in the
// language of each moment it is asked for; the list's reason is gone, and the
// checkpoints are back, once the folder is back and the session opened again.
TEST_F(RewindRealTest, AJournalThatCannotBeReadSaysWhyInTheLanguageOfThen) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Script({{Write("a", "agent\n")}});
  Turn("make it");
  const std::string first = tab_->ctrl->SessionPath();
  const std::string journal = checkpoint::JournalDirForTranscript(first);
  const std::string aside = journal + ".aside";
  provider::Message user;
  user.role = "user";
  user.content = "elsewhere";
  const std::string other = tab_->ctrl->SessionDir() + "/other.jsonl";
  ASSERT_FALSE(agent::Save(*agent::NewSessionWithMessages({user}), other));
  auto& resume = app_->session_pages().resume();
  EXPECT_EQ(app_->rewind_pages().CheckpointsBlockedForTab("tab_1"), "");
  {
    i18n::testing::ScopedInterface opened(i18n::SimplifiedChinese());
    ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", other));
    std::filesystem::rename(journal, aside);
    boot::testing::WriteFile(journal, "not a folder\n");
    ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", first));
  }
  const std::pair<const i18n::Messages*, std::string> languages[] = {
      {&i18n::English(),
       "checkpoint recovery blocked: recover interrupted workspace rewind: scan workspace rewind recovery: "},
      {&i18n::TraditionalChinese(), "檢查點的復原受阻：復原中斷的回退：尋找回退的復原記錄："},
      {&i18n::SimplifiedChinese(), "检查点的恢复受阻：恢复中断的回退：查找回退的恢复记录："},
      {&i18n::English(),
       "checkpoint recovery blocked: recover interrupted workspace rewind: scan workspace rewind recovery: "}};
  for (const auto& [language, frame] : languages) {
    i18n::testing::ScopedInterface said(*language);
    EXPECT_TRUE(app_->rewind_pages().CheckpointsForTab("tab_1").empty());
    const std::string listed = app_->rewind_pages().CheckpointsBlockedForTab("tab_1");
    EXPECT_TRUE(listed.starts_with(frame)) << listed;
    auto refused = app_->rewind_pages().PreviewRewindForTab("tab_1", 0, "code");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), listed);
    EXPECT_TRUE(refused.error().Is(checkpoint::kErrRecoveryBlocked)) << refused.error().Text();
  }
  {
    // Each word after the frame is the language of then too: no Han in English.
    i18n::testing::ScopedInterface said(i18n::English());
    const std::string listed = app_->rewind_pages().CheckpointsBlockedForTab("tab_1");
    EXPECT_TRUE(std::all_of(listed.begin(), listed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << listed;
  }
  // Opening the same session again while the folder is still a file reads it again,
  // and says the same.
  ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", first));
  EXPECT_TRUE(app_->rewind_pages().CheckpointsBlockedForTab("tab_1").starts_with(std::get<1>(languages[0])));
  std::filesystem::remove(journal);
  std::filesystem::rename(aside, journal);
  // Trying again in the open session finds nothing new: the journal is read when
  // the session opens.
  EXPECT_NE(app_->rewind_pages().CheckpointsBlockedForTab("tab_1"), "");
  ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", first));
  EXPECT_EQ(app_->rewind_pages().CheckpointsBlockedForTab("tab_1"), "");
  ASSERT_EQ(app_->rewind_pages().CheckpointsForTab("tab_1").size(), 1u);
  auto preview = app_->rewind_pages().PreviewRewindForTab("tab_1", 0, "code");
  ASSERT_TRUE(preview) << preview.error().Text();
  // A session whose checkpoints read keeps its controller when it is chosen again.
  const auto kept = tab_->ctrl;
  ASSERT_TRUE(resume.ResumeSessionForTab("tab_1", first));
  EXPECT_EQ(tab_->ctrl, kept);
}

TEST_F(RewindRealTest, APlanOfAClosedOrClearedTabIsRefused) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  auto preview = PlanAfterCreatingA();
  ASSERT_TRUE(preview) << preview.error().Text();

  // A new controller of the tab does not hold the plan.
  auto old = tab_->ctrl;
  app_->controllers().builds().BuildTabController(tab_);
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  ASSERT_NE(tab_->ctrl, old);
  old->Close();
  auto other = app_->rewind_pages().ApplyRewindForTab("tab_1", preview->plan_id, false);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->outcome, "rejected");
  EXPECT_FALSE(other->error.empty());
  EXPECT_EQ(ReadFileOrDie(Ws("a")), "agent\n");

  app_->tab_ends().removal_steps().MarkTabRemoved(tab_);
  auto closed = app_->rewind_pages().ApplyRewindForTab("tab_1", preview->plan_id, false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "rewind unavailable: source tab is not open");
}

TEST_F(RewindRealTest, TheBoundMethodsSpeakThePagesRecords) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Script({{Write("a", "agent\n")}});
  Turn("make it");
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("tab_1"));
  shell::Methods m = app_->Methods();
  auto call = [&](const std::string& name, Json args) { return m.at(name)(Context::Background(), args); };

  Json listed = call("Checkpoints", Json::array()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["turnFiles"], Json::array({Ws("a")}));
  Json tool = call("ToolResultForTab", Json::array({"tab_1", "w0"})).value();
  EXPECT_NE(tool["args"].get<std::string>().find("agent"), std::string::npos) << tool;
  EXPECT_FALSE(tool["output"].get<std::string>().empty());
  EXPECT_TRUE(call("ToolResultForTab", Json::array({"tab_1", "nope"})).value().is_null());

  Json preview = call("PreviewRewind", Json::array({0, "code"})).value();
  EXPECT_EQ(preview["items"], Json::parse(R"([{"path":"a","action":"delete"}])")) << preview;
  Json applied = call("ApplyRewindForTab", Json::array({"tab_1", preview["planID"], false})).value();
  EXPECT_EQ(applied["outcome"], "applied") << applied;
  EXPECT_EQ(applied["deleted"], Json::array({"a"}));
  Json undone = call("UndoRewindForTab", Json::array({"tab_1", applied["undoID"]})).value();
  EXPECT_EQ(undone["outcome"], "applied") << undone;
  EXPECT_EQ(ReadFileOrDie(Ws("a")), "agent\n");

  auto bad = call("Rewind", Json::array({0, "Code"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid rewind scope \"Code\"");
  EXPECT_FALSE(call("ApplyRewindForTab", Json::array({"tab_1", "p"})));  // the force flag is missing
}

// A replacement of the controller holds controller_mu for writing: a rewind waits
// for it, and it cannot start while a rewind runs.
TEST_F(RewindRealTest, ARewindAndAReplacementOfTheControllerExcludeEachOther) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  auto preview = PlanAfterCreatingA();
  ASSERT_TRUE(preview) << preview.error().Text();

  bool replaceable = true;
  dynamic_cast<control::Controller&>(*tab_->ctrl).Rewinds().SetBeforeRestore([&] {
    replaceable = tab_->controller_mu.try_lock();
    if (replaceable) tab_->controller_mu.unlock();
  });
  std::future<Result<RewindResultView>> waiting;
  std::unique_lock replacing(tab_->controller_mu);
  waiting = std::async(std::launch::async, [&] {
    return app_->rewind_pages().ApplyRewindForTab("tab_1", preview->plan_id, false);
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(ReadFileOrDie(Ws("a")), "agent\n");
  replacing.unlock();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto applied = waiting.get();
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->outcome, "applied") << applied->error;
  EXPECT_FALSE(replaceable);
}

// A session whose apply wrote files before it failed.
class FailingRewindSession final : public control::stub::StubSession {
 public:
  Result<checkpoint::RestorePlan> PreviewRewind(int64_t turn, control::RewindScope) override {
    checkpoint::RestorePlan plan;
    plan.id = "plan-1";
    plan.from_turn = turn;
    return plan;
  }
  control::RewindResult ApplyRewind(std::string_view, bool) override {
    control::RewindResult r;
    r.result.written = {"a"};
    r.result.workspace_mutated = true;
    r.result.undo_plan_id = "undo-1";
    r.err = Error::New("disk full");
    return r;
  }
};

TEST(RewindFolding, AnErrorAfterWritesIsPartialWithItsUndo) {
  testing::RewindOwners app;
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "tab_f";
  tab->ctrl = std::make_shared<FailingRewindSession>();
  app.tab_steps().AddTab(tab);
  auto r = app.rewind_pages().ApplyRewindForTab("tab_f", "plan-1", false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->outcome, "partial");
  EXPECT_TRUE(r->incomplete);
  EXPECT_EQ(r->undo_id, "undo-1");
  EXPECT_EQ(r->error, "disk full");
  EXPECT_EQ(r->written, Files{"a"});
  ASSERT_FALSE(app.tab_runtimes().opening().SetActiveTab("tab_f"));
  EXPECT_EQ(app.rewind_pages().Rewind(1, "code").Text(), "disk full");
}

// The real reject service of a real controller, over a workspace file the agent
// changed, in a registered tab.
class HunkRejectTest : public ::testing::Test {
 protected:
  HunkRejectTest() {
    tab_->id = "tab_r";
    tab_->ctrl = session_.f->ctl;
    app_.tab_steps().AddTab(tab_);
  }
  ~HunkRejectTest() override { session_.ctl().Close(); }
  // The snapshot and hunk ids the review gave the page for the file as it is now.
  std::pair<std::string, std::string> Hunk() {
    auto a = session_.Resolve("tab_r");
    EXPECT_TRUE(a && !a->hunk_result.hunks.empty());
    if (!a || a->hunk_result.hunks.empty()) return {};
    return {a->hunk_result.snapshot_id, a->hunk_result.hunks[0].id};
  }

  control::testing::RejectWorld world_;
  control::testing::RejectSession session_{world_};
  std::shared_ptr<WorkspaceTab> tab_ = std::make_shared<WorkspaceTab>();
  testing::RewindOwners app_;
};

TEST_F(HunkRejectTest, PreviewAndApplyPassThrough) {
  ASSERT_FALSE(session_.Configure());
  ASSERT_TRUE(session_.BeginTurn());
  auto [snapshot, hunk] = Hunk();
  auto preview = app_.rewind_pages().PreviewRejectHunk("tab_r", snapshot, hunk);
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_EQ(preview->path, "a.txt");
  EXPECT_EQ(preview->hunk_id, hunk);
  Json page = *preview;
  EXPECT_TRUE(page["resultFingerprint"].is_object() && page["expectedFingerprint"].contains("sha256"))
      << page;

  // The file moved since the preview: the service answers with an outcome, and so
  // does the App, without an error.
  boot::testing::WriteFile(world_.ws + "/a.txt", "one\ntwo\nagent\nthree\nfour\nfive\nsix\nmine\n");
  auto stale = app_.rewind_pages().ApplyRejectHunk("tab_r", preview->id, false);
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_FALSE(stale->outcome.empty());
  EXPECT_NE(stale->outcome, "applied");

  boot::testing::WriteFile(world_.ws + "/a.txt", control::testing::kRejectCurrent);
  auto [snapshot2, hunk2] = Hunk();
  auto fresh = app_.rewind_pages().PreviewRejectHunk("tab_r", snapshot2, hunk2);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  auto applied = app_.rewind_pages().ApplyRejectHunk("tab_r", fresh->id, false);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->outcome, "applied") << applied->reason;
  EXPECT_EQ(world_.File(), control::testing::kRejectBefore);
  EXPECT_EQ(Json(*applied)["outcome"], "applied");

  // A preview id the service never made has no result to show.
  EXPECT_FALSE(app_.rewind_pages().ApplyRejectHunk("tab_r", "nope", false));
}

class NoRejectSession final : public control::stub::StubSession {};

TEST_F(HunkRejectTest, TheSourceTabIsCheckedForEveryFamily) {
  auto add = [&](std::string id, std::shared_ptr<control::SessionAPI> ctrl) {
    auto t = std::make_shared<WorkspaceTab>();
    t->id = std::move(id);
    t->ctrl = std::move(ctrl);
    app_.tab_steps().AddTab(t);
    return t;
  };
  add("tab_none", nullptr);
  add("tab_ro", session_.f->ctl)->read_only = true;
  add("tab_gone", session_.f->ctl)->removed = true;
  add("tab_plain", std::make_shared<NoRejectSession>());

  struct Case {
    std::string tab, why;
  } cases[] = {
      {" ", "%s unavailable: source tab is required"},    {"tab_9", "%s unavailable: source tab is not open"},
      {"tab_gone", "%s unavailable: source tab changed"}, {"tab_none", "%s unavailable: no active session"},
      {"tab_ro", "channel session is read-only"},
  };
  auto text = [](const auto& r) { return r ? std::string("<succeeded>") : r.error().Text(); };
  for (const auto& c : cases) {
    auto want = [&](std::string family) {
      std::string w = c.why;
      if (auto at = w.find("%s"); at != std::string::npos) w.replace(at, 2, family);
      return w;
    };
    EXPECT_EQ(text(app_.rewind_pages().PreviewRewindForTab(c.tab, 1, "code")), want("rewind")) << c.tab;
    EXPECT_EQ(text(app_.rewind_pages().ApplyRewindForTab(c.tab, "p", false)), want("rewind")) << c.tab;
    EXPECT_EQ(text(app_.rewind_pages().UndoRewindForTab(c.tab, "u")), want("undo")) << c.tab;
    EXPECT_EQ(text(app_.rewind_pages().PreviewRejectHunk(c.tab, "s", "h")), want("selective reject"))
        << c.tab;
    EXPECT_EQ(text(app_.rewind_pages().ApplyRejectHunk(c.tab, "p", false)), want("selective reject"))
        << c.tab;
  }
  EXPECT_EQ(text(app_.rewind_pages().UndoRewindForTab("tab_r", " ")),
            "undo unavailable: authority is required");
  EXPECT_EQ(text(app_.rewind_pages().ApplyRejectHunk("tab_plain", "p", false)),
            "selective reject unavailable: controller does not support hunk reject");
  // The one-step rewind without an active tab.
  testing::RewindOwners empty;
  EXPECT_EQ(empty.rewind_pages().Rewind(1, "code").Text(), "rewind unavailable: source tab is required");
}

// A rewind refused beside a running turn, as the session says it.
class BusyRewindSession final : public control::stub::StubSession {
 public:
  Result<checkpoint::RestorePlan> PreviewRewind(int64_t, control::RewindScope) override {
    return Fail(Error::Wrap("回合进行中，无法回退", {control::kErrRewindRunning}));
  }
};

// In a Chinese interface the rewind's, undo's and selective reject's own refusals are
// said in it, in both scripts; a refusal beside a running turn reaches the page with
// the busy kind, which the page reads instead of the words.
TEST_F(HunkRejectTest, TheRefusalsAreSaidInTheInterfacesLanguage) {
  auto add = [&](std::string id, std::shared_ptr<control::SessionAPI> ctrl) {
    auto t = std::make_shared<WorkspaceTab>();
    t->id = std::move(id);
    t->ctrl = std::move(ctrl);
    app_.tab_steps().AddTab(t);
    return t;
  };
  add("tab_ro", session_.f->ctl)->read_only = true;
  add("tab_busy", std::make_shared<BusyRewindSession>());
  auto text = [](const auto& r) { return r ? std::string("<succeeded>") : r.error().Text(); };
  {
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    EXPECT_EQ(text(app_.rewind_pages().PreviewRewindForTab(" ", 1, "code")), "回退不可用：需要指明来源标签页");
    EXPECT_EQ(text(app_.rewind_pages().UndoRewindForTab("tab_9", "u")), "撤销不可用：来源标签页没有打开");
    EXPECT_EQ(text(app_.rewind_pages().UndoRewindForTab("tab_r", " ")), "撤销不可用：需要撤销的凭据");
    EXPECT_EQ(text(app_.rewind_pages().PreviewRejectHunk("tab_ro", "s", "h")), "频道会话是只读的");
    EXPECT_EQ(text(app_.rewind_pages().PreviewRewindForTab("tab_r", 1, "sideways")), "无效的回退范围 \"sideways\"");
    auto busy = app_.rewind_pages().PreviewRewindForTab("tab_busy", 1, "code");
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().Is(control::kErrRewindRunning));
    ASSERT_NE(busy.error().As<shell::ReplyKind>(), nullptr);
    EXPECT_EQ(busy.error().As<shell::ReplyKind>()->kind, shell::kBusyReply);
    // Another refusal carries no kind.
    EXPECT_EQ(app_.rewind_pages().PreviewRewindForTab("tab_r", 1, "sideways").error().As<shell::ReplyKind>(), nullptr);
  }
  i18n::testing::ScopedInterface traditional(i18n::TraditionalChinese());
  EXPECT_EQ(text(app_.rewind_pages().ApplyRejectHunk("tab_9", "p", false)), "選擇性拒絕無法使用：來源分頁沒有開啟");
  EXPECT_EQ(text(app_.rewind_pages().PreviewRewindForTab("tab_r", 1, "Code")), "無效的回退範圍 \"Code\"");
}

}  // namespace
}  // namespace kestrune::desktop
