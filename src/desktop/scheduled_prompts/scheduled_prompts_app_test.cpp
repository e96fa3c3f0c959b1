// The scheduler as the program runs it: the App of AppServices::Program(), started in
// a window, with a global tab whose controller answers through the model service on
// loopback.
#include "desktop/scheduled_prompts/scheduled_prompt_scheduler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "boot/test_util.h"
#include "bot/fake_adapter_test_util.h"
#include "desktop/app/app.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_pages.h"
#include "desktop/scheduled_prompts/bot_bridge.h"
#include "desktop/scheduled_prompts/scheduled_prompts_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "fileutil/os_error.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

class HeartbeatAppTest : public boot::testing::BootTest {
 protected:
  HeartbeatAppTest() {
    AppServices services = AppServices::Program();
    services.restore_tabs = [] {};  // only the scheduler's tab
    TabSeams seams;
    seams.controller_sink = [this](WorkspaceTab&) -> event::SinkPtr { return sink_; };
    services.tab_seams = std::move(seams);
    app_ = std::make_unique<App>(std::move(services));
    WriteUserConfig();
    methods_ = app_->Methods();
  }
  ~HeartbeatAppTest() override {
    app_->Shutdown(window_);
    app_->tab_steps().WaitTabTasks();
  }
  Result<Json> Call(const std::string& name, Json args = Json::array()) {
    return methods_[name](Context::Background(), args);
  }
  Json Task() {
    auto listed = Call("HeartbeatListTasks");
    EXPECT_TRUE(listed.has_value());
    return listed && listed->is_array() && !listed->empty() ? (*listed)[0] : Json();
  }
  size_t TurnsDone() const {
    size_t n = 0;
    for (const auto& e : sink_->events()) n += e.kind == event::Kind::kTurnDone;
    return n;
  }

  shell::RecordingWindow window_;
  std::unique_ptr<App> app_;
  shell::Methods methods_;
};

TEST_F(HeartbeatAppTest, ATaskRunByHandAnswersInItsBackgroundTab) {
  // Before the signed-in runtime there is no engine: nothing to list, and a save or a
  // run is refused in words rather than answered as done.
  EXPECT_EQ(*Call("HeartbeatListTasks"), Json(nullptr));
  EXPECT_EQ(*Call("HeartbeatReloadTasks"), Json(nullptr));
  const Json task = {{"id", "tide"},
                     {"title", "Tide"},
                     {"prompt", "look at the tide tables"},
                     {"interval", "24h|daily@09:00"},
                     {"enabled", false},
                     {"approvalMode", "Auto "}};
  // Each refusal is said in the interface's language of the call.
  for (const auto& [lang, words] :
       {std::pair{&i18n::English(),
                  "scheduled prompts are not running yet: sign in, then save or run them again"},
        {&i18n::SimplifiedChinese(), "定时提示词尚未运行：请先登录，然后再保存或运行"},
        {&i18n::TraditionalChinese(), "定時提示詞尚未執行：請先登入，然後再儲存或執行"}}) {
    i18n::testing::ScopedInterface said(*lang);
    for (auto refused : {Call("HeartbeatSaveTasks", Json::array({Json::array({task})})),
                         Call("HeartbeatTriggerNow", Json::array({"tide"}))}) {
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().Text(), words);
    }
  }
  const std::string path = home_.Join("state/heartbeat-tasks.json");
  EXPECT_FALSE(std::filesystem::exists(path));
  auto id = Call("HeartbeatGenerateID");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->get<std::string>().size(), 12u);

  app_->Startup(window_);
  app_->StartAuthenticatedRuntime();
  ASSERT_EQ(*Call("HeartbeatListTasks"), Json::array());
  ASSERT_TRUE(Call("HeartbeatSaveTasks", Json::array({Json::array({task})})).has_value());
  EXPECT_EQ(Task()["id"], "tide");
  // The page's bad input is refused before anything is saved.
  for (const Json& bad :
       {Json::array(), Json::array({"tide"}), Json::array({Json::array({Json{{"enabled", "yes"}}})})})
    EXPECT_FALSE(Call("HeartbeatSaveTasks", bad).has_value()) << bad.dump();
  EXPECT_FALSE(Call("HeartbeatTriggerNow", Json::array({7})).has_value());
  EXPECT_EQ(Task()["id"], "tide");

  // The person's own tab stays in front while the task runs.
  auto mine = app_->tab_runtimes().opening().OpenGlobalTab("mine");
  ASSERT_TRUE(mine.has_value()) << mine.error().Text();
  server_.Push(boot::testing::TextReply("High water at noon."));
  // The tab's controller is built in the background; a run that found none yet is
  // tried again, as the next tick would.
  for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
       !Task().contains("lastRunAt") && std::chrono::steady_clock::now() < until;)
    ASSERT_TRUE(Call("HeartbeatTriggerNow", Json::array({"tide"})).has_value());
  const Json ran = Task();
  ASSERT_TRUE(ran.contains("lastRunAt")) << "awaited the run's submission";
  const std::string topic = ran["topicId"].get<std::string>();
  ASSERT_FALSE(topic.empty());

  std::shared_ptr<WorkspaceTab> tab;
  for (const auto& t : app_->tab_registry().OrderedTabs())
    if (t->place.topic_id == topic) tab = t;
  ASSERT_NE(tab, nullptr) << "the topic's tab is open";
  EXPECT_EQ(tab->place.scope, "global");
  ASSERT_NE(app_->tab_registry().TabByID(""), nullptr);
  EXPECT_EQ(app_->tab_registry().TabByID("")->id, mine->id) << "the task's tab opened in the background";
  EXPECT_EQ(app_->services().sessions->TopicTitleForTab("global", "", topic), "Scheduled: Tide");
  for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
       TurnsDone() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(TurnsDone(), 1u) << "awaited the turn's end";
  std::vector<HistoryMessage> history = app_->session_pages().history().HistoryForTab(tab->id);
  bool answered = false;
  for (const HistoryMessage& m : history)
    answered = answered || m.content.find("High water at noon.") != std::string::npos;
  EXPECT_TRUE(answered) << "the answer is in the tab's history";

  // The file holds the run, privately.
  std::ifstream in(path);
  Json file = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(file["tasks"][0]["topicId"], topic);
  EXPECT_EQ(file["tasks"][0]["lastRunAt"], ran["lastRunAt"]);
  EXPECT_EQ(file["tasks"][0]["approvalMode"], "Auto ");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A save against a list that changed since the page read it is refused by its kind,
// which the page acts on (it reads the list again), in every interface language; a
// save whose refusal is another carries no such kind, and nothing was saved.
TEST_F(HeartbeatAppTest, ASaveAgainstAChangedListIsRefusedByItsKind) {
  app_->Startup(window_);
  app_->StartAuthenticatedRuntime();
  const Json task = {{"id", "tide"},
                     {"title", "Tide"},
                     {"prompt", "look at the tide tables"},
                     {"interval", "24h|daily@09:00"},
                     {"enabled", false},
                     {"approvalMode", "auto"}};
  auto listed = Call("HeartbeatTaskList");
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  const std::string read = (*listed)["revision"];
  ASSERT_TRUE(Call("HeartbeatSaveTasks", Json::array({Json::array({task}), read})).has_value());
  Json changed = task;
  changed["title"] = "Ebb";
  const std::string message =
      Json{{"name", "HeartbeatSaveTasks"}, {"args", Json::array({Json::array({changed}), read})}}.dump();
  for (const i18n::Messages* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*language);
    auto reply = ParseJson(shell::Dispatch(methods_, Context::Background(), message));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["kind"], "scheduled-prompts-changed") << *reply;
    EXPECT_TRUE((*reply)["error"].is_string()) << *reply;
  }
  // Refused for what it holds, not for the revision: no kind.
  auto bad = ParseJson(shell::Dispatch(
      methods_, Context::Background(),
      Json{{"name", "HeartbeatSaveTasks"}, {"args", Json::array({Json::array({Json{{"id", 7}}})})}}.dump()));
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->contains("error")) << *bad;
  EXPECT_FALSE(bad->contains("kind")) << *bad;
  auto now = Call("HeartbeatReloadTasks");
  ASSERT_TRUE(now.has_value()) << now.error().Text();
  ASSERT_EQ(now->size(), 1u) << now->dump();
  EXPECT_EQ((*now)[0]["title"], "Tide");
}

// The scheduler's state folder cannot be written (a file stands in its place): the
// page's save is refused with the system's cause in the interface's language, and the
// tasks saved before are still there once the folder is back.
TEST_F(HeartbeatAppTest, ASaveIntoAFolderThatCannotBeWrittenSaysTheSystemsCause) {
  app_->Startup(window_);
  app_->StartAuthenticatedRuntime();
  const Json task = {{"id", "tide"},
                     {"title", "Tide"},
                     {"prompt", "look at the tide tables"},
                     {"interval", "24h|daily@09:00"},
                     {"enabled", false},
                     {"approvalMode", "auto"}};
  ASSERT_TRUE(Call("HeartbeatSaveTasks", Json::array({Json::array({task})})).has_value());
  const std::string state = home_.Join("state");
  const std::string aside = home_.Join("state-aside");
  ASSERT_EQ(::rename(state.c_str(), aside.c_str()), 0);
  std::ofstream(state) << "a file where the state folder was";

  Json changed = task;
  changed["title"] = "Ebb";
  const Json args = Json::array({Json::array({changed})});
  auto refused = Call("HeartbeatSaveTasks", args);
  ASSERT_FALSE(refused.has_value());
  const std::string en = refused.error().Text();
  EXPECT_EQ(fileutil::ErrnoOf(refused.error()), ENOTDIR) << en;
  // The folder that could not be made, named with what was being done to it.
  EXPECT_EQ(en, "mkdir " + state + ": not a directory");
  const std::string message = Json{{"name", "HeartbeatSaveTasks"}, {"args", args}}.dump();
  const std::pair<const i18n::Messages*, std::string> languages[] = {
      {&i18n::English(), en},
      {&i18n::SimplifiedChinese(), "创建文件夹 " + state + "：不是目录"},
      {&i18n::TraditionalChinese(), "建立資料夾 " + state + "：不是目錄"}};
  for (const auto& [language, want] : languages) {
    i18n::testing::ScopedInterface said(*language);
    EXPECT_EQ(shell::Dispatch(methods_, Context::Background(), message), shell::ErrorReply(want));
  }

  ASSERT_EQ(::unlink(state.c_str()), 0);
  ASSERT_EQ(::rename(aside.c_str(), state.c_str()), 0);
  auto reloaded = Call("HeartbeatReloadTasks");
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Text();
  ASSERT_EQ(reloaded->size(), 1u) << reloaded->dump();
  EXPECT_EQ((*reloaded)[0]["title"], "Tide");
}

// A scheduled prompt holding a key goes through the same check as a typed one: no
// person is there to say yes, so the run is refused and nothing of it leaves the
// machine, while the same task with a clean prompt still runs in its conversation.
TEST_F(HeartbeatAppTest, AScheduledPromptHoldingAKeyNeverReachesTheModel) {
  const std::string key = "OPENAI=sk-proj-" + std::string(24, 'a') + "Zx9";
  app_->Startup(window_);
  app_->StartAuthenticatedRuntime();
  Json task = {{"id", "tide"},      {"title", "Tide"},  {"prompt", "look at the tide tables"},
               {"interval", "24h"}, {"enabled", false}, {"approvalMode", "auto"}};
  auto save = [&](const Json& t) {
    ASSERT_TRUE(Call("HeartbeatSaveTasks", Json::array({Json::array({t})})).has_value());
  };
  // Runs the task until its run is recorded and its turn has ended.
  auto run_until_recorded = [&](size_t turns) {
    const Json before = Task().value("lastRunAt", Json());
    for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
         Task().value("lastRunAt", Json()) == before && std::chrono::steady_clock::now() < until;)
      ASSERT_TRUE(Call("HeartbeatTriggerNow", Json::array({"tide"})).has_value());
    ASSERT_NE(Task().value("lastRunAt", Json()), before) << "awaited the run's submission";
    for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
         TurnsDone() < turns && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(TurnsDone(), turns) << "awaited the turn's end";
  };
  save(task);
  server_.Push(boot::testing::TextReply("High water at noon."));
  ASSERT_NO_FATAL_FAILURE(run_until_recorded(1));
  const Json ran = Task();
  const std::string topic = ran["topicId"].get<std::string>();
  std::string tab_id;
  for (const auto& t : app_->tab_registry().OrderedTabs())
    if (t->place.topic_id == topic) tab_id = t->id;
  ASSERT_FALSE(tab_id.empty());
  // The controller is idle and ready, so the check is all that can stop the next run.
  auto idle = [&] {
    auto ctrl = app_->tab_registry().CtrlByTabID(tab_id);
    if (!ctrl) return false;
    const control::RuntimeStatus st = ctrl->RuntimeStatus();
    return !st.Running && !st.PendingPrompt;
  };
  for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
       !idle() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(idle()) << "awaited the idle controller";

  task["topicId"] = topic;
  task["lastRunAt"] = ran["lastRunAt"];
  task["prompt"] = "deploy the site with " + key;
  save(task);
  ASSERT_TRUE(Call("HeartbeatTriggerNow", Json::array({"tide"})).has_value());
  EXPECT_EQ(Task()["lastRunAt"], ran["lastRunAt"]) << "the refused run is not recorded as run";
  EXPECT_EQ(Task()["topicId"], topic);

  // A clean run afterwards reaches the model: had the key's run been handed on, its
  // request would have come first.
  task["prompt"] = "now the moon tables";
  save(task);
  server_.Push(boot::testing::TextReply("Full moon on Friday."));
  ASSERT_NO_FATAL_FAILURE(run_until_recorded(2));
  const std::vector<provider::testing::Received> got = server_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].body.find("now the moon tables"), std::string::npos);
  for (const auto& r : got) {
    EXPECT_EQ(r.body.find("sk-proj-"), std::string::npos) << "the key left the machine";
    EXPECT_EQ(r.body.find("deploy the site"), std::string::npos);
  }
  for (const HistoryMessage& m : app_->session_pages().history().HistoryForTab(tab_id))
    EXPECT_EQ(m.content.find("sk-proj-"), std::string::npos) << "the key is in the conversation";
}

// The program's assembly with its chat-bot bridge building a fake QQ adapter: a run
// that asks for it follows into every chat the connection remembers, a group's too,
// each with its own chat type.
class HeartbeatBotForwardTest : public boot::testing::BootTest {
 protected:
  HeartbeatBotForwardTest() {
    AppServices services = AppServices::Program();
    botruntime::AdapterConstructors fakes;
    fakes.qq = [this](const config::QQBotConfig&, const bot::Logger&) {
      adapter_ = std::make_shared<bot::testing::FakeAdapter>("qq", "qq");
      return adapter_;
    };
    services.bots = NewDesktopBots(std::move(fakes));
    services.restore_tabs = [] {};
    app_ = std::make_unique<App>(std::move(services));
    methods_ = app_->Methods();
  }
  ~HeartbeatBotForwardTest() override {
    app_->Shutdown(window_);
    app_->tab_steps().WaitTabTasks();
  }
  Result<Json> Call(const std::string& name, Json args = Json::array()) {
    return methods_[name](Context::Background(), args);
  }
  Json Task() {
    auto listed = Call("HeartbeatListTasks");
    return listed && listed->is_array() && !listed->empty() ? (*listed)[0] : Json();
  }

  // The bot runtime running with the QQ connection's two remembered chats, and the
  // task "tide" saved to follow into them.
  void StartWithChats() {
    WriteUserConfig(
        "[bot]\nenabled = true\n[bot.allowlist]\nqq_users = [\"listed\"]\n"
        "[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\nenabled = true\n"
        "[bot.connections.credential]\napp_id = \"1\"\napp_secret_env = \"QQ_HB_BOT_APP_SECRET\"\n"
        "[[bot.connections.session_mappings]]\nremote_id = \"u-listed\"\nchat_type = \"dm\"\nuser_id = \"listed\"\n"
        "[[bot.connections.session_mappings]]\nremote_id = \"g-1\"\nchat_type = \"group\"\nuser_id = \"listed\"\n");
    app_->Startup(window_);
    app_->StartAuthenticatedRuntime();
    for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
         std::chrono::steady_clock::now() < until;) {
      auto v = Call("BotRuntimeStatus");
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      if ((*v)["status"] == "running") break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ((*Call("BotRuntimeStatus"))["status"], "running") << "awaited the start-up refresh";
    const Json task = {{"id", "tide"},       {"title", "Tide"}, {"prompt", "look at the tide tables"},
                       {"interval", "24h"},  {"enabled", false}, {"notifyChannels", true}};
    ASSERT_TRUE(Call("HeartbeatSaveTasks", Json::array({Json::array({task})})).has_value());
  }
  // Runs the task by hand until its prompt was submitted.
  void RunTide() {
    for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
         !Task().contains("lastRunAt") && std::chrono::steady_clock::now() < until;)
      ASSERT_TRUE(Call("HeartbeatTriggerNow", Json::array({"tide"})).has_value());
    ASSERT_TRUE(Task().contains("lastRunAt")) << "awaited the run's submission";
  }

  shell::RecordingWindow window_;
  std::shared_ptr<bot::testing::FakeAdapter> adapter_;
  std::unique_ptr<App> app_;
  shell::Methods methods_;
};

TEST_F(HeartbeatBotForwardTest, ARunFollowsIntoEveryRememberedChat) {
  ASSERT_NO_FATAL_FAILURE(StartWithChats());
  server_.Push(boot::testing::TextReply("High water at noon."));
  for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
       !Task().contains("lastRunAt") && std::chrono::steady_clock::now() < until;)
    ASSERT_TRUE(Call("HeartbeatTriggerNow", Json::array({"tide"})).has_value());
  ASSERT_TRUE(Task().contains("lastRunAt")) << "awaited the run's submission";
  ASSERT_NE(adapter_, nullptr);
  ASSERT_TRUE(adapter_->AwaitSentText("High water at noon.")) << "the answer reached a chat";
  // Both chats hear the answer; each message goes with its chat's own type.
  std::set<std::string> answered;
  for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
       answered.size() < 2 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    answered.clear();
    for (const auto& m : adapter_->Sent()) {
      EXPECT_EQ(m.chat_type, m.chat_id == "g-1" ? "group" : "dm") << m.chat_id;
      EXPECT_TRUE(m.chat_id == "g-1" || m.chat_id == "u-listed") << m.chat_id;
      if (m.text.find("High water at noon.") != std::string::npos) answered.insert(m.chat_id);
    }
  }
  EXPECT_EQ(answered, (std::set<std::string>{"g-1", "u-listed"}));
}

// The model's stream breaks in the middle of the run's answer: the chats hear that it
// broke and was asked again, and then the retry's answer alone, never the broken
// part run into it; the run's conversation keeps the broken part marked cut.
TEST_F(HeartbeatBotForwardTest, ABrokenStreamIsToldAndOnlyTheRetrysAnswerReachesTheChats) {
  ASSERT_NO_FATAL_FAILURE(StartWithChats());
  boot::testing::Reply cut = boot::testing::Stream(boot::testing::Data(MustMarshal(
      Json{{"choices", Json::array({Json{{"delta", Json{{"content", "High wa"}}}, {"finish_reason", nullptr}}})}})));
  cut.end = boot::testing::Reply::End::kCut;
  server_.Push(cut);
  server_.Push(boot::testing::TextReply("High water at noon."));
  ASSERT_NO_FATAL_FAILURE(RunTide());
  ASSERT_NE(adapter_, nullptr);
  ASSERT_TRUE(adapter_->AwaitSentText("High water at noon.")) << "the answer reached a chat";
  std::vector<std::string> heard;
  for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    heard.clear();
    for (const auto& m : adapter_->Sent())
      if (m.chat_id == "u-listed") heard.push_back(m.text);
    if (!heard.empty() && heard.back().find("High water at noon.") != std::string::npos) break;
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"⚠️ The model's stream broke; Kestrune asked it again (1/3).",
                                             "High water at noon."}));
  // The run's conversation: the broken part, marked cut, then the retry's answer.
  const std::string topic = Task()["topicId"].get<std::string>();
  std::shared_ptr<WorkspaceTab> tab;
  for (const auto& t : app_->tab_registry().OrderedTabs())
    if (t->place.topic_id == topic) tab = t;
  ASSERT_NE(tab, nullptr);
  std::vector<std::string> shown;
  for (auto until = std::chrono::steady_clock::now() + testing::kHeartbeatBound;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    shown.clear();
    for (const HistoryMessage& m : app_->session_pages().history().HistoryForTab(tab->id))
      if (m.role != "system") shown.push_back(m.role + ": " + m.content);
    if (!shown.empty() && shown.back() == "assistant: High water at noon.") break;
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "user: look at the tide tables", "assistant: High wa",
                       "notice: The answer above was cut off: the model's stream broke, and Kestrune asked it again.",
                       "assistant: High water at noon."}));
}

}  // namespace
}  // namespace kestrune::desktop
