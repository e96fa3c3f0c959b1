// The per-tab settings against real controllers built over a loopback model service.
#include <gtest/gtest.h>

#include "agent/store/lease.h"
#include "config/effort.h"
#include "config/load.h"
#include "control/controller.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_agent_settings_test_util.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_settings.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_state.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tabs_file_store.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using boot::testing::TextReply;
using boot::testing::ToolCallReply;
using testing::TabOwners;
using TabSettingsTest = testing::TabAgentSettingsTest;
using testing::WaitUntil;

// Brings a controller into three kinds of busy state with scripted replies, then tries the
// setters. The guard must refuse a real change of model, effort or token mode, while asking for
// the model the tab already has succeeds even then.
TEST_F(TabSettingsTest, RebuildsAreRefusedWhileWorkRunsAndTheSameModelChangesNothing) {
  struct Case {
    const char* name;
    // Decides whether a tool call stops for an answer: under "ask" the bash call waits at a
    // prompt, under "yolo" it starts at once, which the background job needs.
    std::string approval;
    std::function<void(provider::testing::SSEServer&)> script;
    // Polled against the live status until the state under test is reached, so the setters are not
    // tried too early.
    std::function<bool(const control::RuntimeStatus&)> busy;
  };
  // The service keeps answering with its last reply, and a stalled reply holds its
  // connection to the end, so the stalled turn comes last.
  const Case cases[] = {
      {"a waiting prompt", "ask",
       [](auto& s) {
         // The command is not meant to run: the call is left at its unanswered prompt, which is
         // the state this case needs.
         s.Push(ToolCallReply("c1", "bash", Json{{"command", "mkdir made"}}));
       },
       [](const auto& st) { return st.PendingPrompt; }},
      {"a background job", "yolo",
       [](auto& s) {
         // The job sleeps for 60 seconds so that it is still there while the setters are tried.
         // The text reply after it ends the turn, leaving BackgroundJobs above zero with Running
         // false.
         s.Push(ToolCallReply("c2", "bash", Json{{"command", "sleep 60"}, {"run_in_background", true}}));
         s.Push(TextReply("started"));
       },
       [](const auto& st) { return st.BackgroundJobs > 0 && !st.Running; }},
      {"a running turn", "ask",
       [](auto& s) {
         // One chunk without choices opens the stream and then the reply stalls, so the turn
         // cannot finish by itself before the checks.
         s.PushStream({provider::testing::Data("{\"choices\":[]}")}, provider::testing::Reply::End::kStall);
       },
       [](const auto& st) { return st.Running; }},
  };
  // The second provider is configured so that "other/m" names a model that exists; the refusal
  // below then comes from the guard and not from an unknown model.
  WriteUserConfig(Other());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tab = Tab("loop/m", c.approval);
    auto ctrl = tab->ctrl;
    c.script(server_);
    ctrl->Submit("work");
    ASSERT_TRUE(WaitUntil([&] { return c.busy(ctrl->RuntimeStatus()); }));
    // The comparison with the present model comes before the busy check: "loop/m" to "loop/m"
    // gives no error although work is running.
    EXPECT_FALSE(tabs_->tab_agent_settings().SetModelForTab(tab->id, "loop/m")) << "the model it has";
    // The three refusals share this text and differ in the last words, so the model change ends in
    // "before changing model".
    const std::string guard =
        "finish or cancel the current turn, answer pending prompts, and stop background jobs before "
        "changing ";
    EXPECT_EQ(tabs_->tab_agent_settings().SetModelForTab(tab->id, "other/m").Text(), guard + "model");
    EXPECT_EQ(tabs_->tab_agent_settings().SetEffortForTab(tab->id, "high").Text(), guard + "effort");
    EXPECT_EQ(tabs_->tab_agent_settings().SetTokenModeForTab(tab->id, "economy").Text(), guard + "token mode");
    // A refusal must come before anything is rebuilt or stored, so the tab still has the same
    // controller object and its former settings.
    EXPECT_EQ(tab->ctrl, ctrl);
    EXPECT_EQ(tab->settings.model, "loop/m");
    EXPECT_EQ(tab->settings.token_mode, "full");
    // The work is cancelled and the controller closed before the next case, which makes a new tab
    // against the same scripted service.
    ctrl->Cancel();
    ctrl->Close();
  }
}

TEST_F(TabSettingsTest, AModelChangeResumesTheTranscriptOnANewControllerAndCarriesTheEffort) {
  struct Case {
    // Pasted as it stands into the configuration, so it has to be a TOML array. With ["loop"] the
    // other provider is shut out; with [] both are offered.
    std::string access;  // desktop.provider_access
    std::string other_efforts;
    std::string err;
    // A refused change leaves "high" in place. An accepted one keeps it if the new provider knows
    // that level and otherwise leaves no value.
    std::optional<std::string> effort;  // the tab's effort afterwards
    const i18n::Messages* language = &i18n::English();
  };
  const Case cases[] = {
      {"[\"loop\"]", "", "model \"m\" is not available because provider \"other\" is not added", "high"},
      {"[\"loop\"]", "", "模型 \"m\" 不可用，因为服务商 \"other\" 尚未添加", "high",
       &i18n::SimplifiedChinese()},
      {"[\"loop\"]", "", "模型 \"m\" 無法使用，因為供應商 \"other\" 尚未新增", "high",
       &i18n::TraditionalChinese()},
      {"[]", "[\"low\", \"high\"]", "", "high"},
      {"[]", "", "", std::nullopt},  // the new provider takes no effort: dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access + c.other_efforts + c.err);
    // Has to stand until the end of the pass, so that the interface language is set both when the
    // change is refused and when the error's text is read.
    i18n::testing::ScopedInterface said(*c.language);
    WriteUserConfig(Efforts() + Other(c.other_efforts) + "[desktop]\nprovider_access = " + c.access + "\n");
    auto tab = Tab();
    auto first = tab->ctrl;
    // Gives the tab an effort of its own first, so that there is something for the model change to
    // carry over or drop.
    ASSERT_FALSE(tabs_->tab_agent_settings().SetEffortForTab(tab->id, "high"));
    EXPECT_NE(tab->ctrl, first) << "an effort change always rebuilds";
    EXPECT_EQ(tabs_->tab_agent_settings().EffortForTab(tab->id).current, "high");
    // Taken again because the effort change has already replaced the first controller; comparing
    // with that one would say nothing about the model change.
    auto before = tab->ctrl;
    std::vector<std::string> refs;
    for (const ModelInfo& m : tabs_->tab_agent_settings().ModelsForTab(tab->id)) refs.push_back(m.ref);
    // The list the page gets must agree with what the setter accepts: "other/m" is offered exactly
    // in the cases that expect no error.
    std::vector<std::string> offered{"loop/m"};
    if (c.err.empty()) offered.push_back("other/m");
    EXPECT_EQ(refs, offered);

    Error err = tabs_->tab_agent_settings().SetModelForTab(tab->id, "other/m");
    EXPECT_EQ(err.Text(), c.err);
    // Traced for the accepted cases: with levels low and high the other provider keeps "high";
    // without effort support the value is dropped, not left for a provider that would not take it.
    EXPECT_EQ(tab->settings.effort, c.effort);
    if (!c.err.empty()) {
      EXPECT_EQ(tab->ctrl, before);
      EXPECT_EQ(tab->settings.model, "loop/m");
      // After a refusal there is no new controller to question, so the remaining checks are for
      // the accepted changes.
      continue;
    }
    ASSERT_NE(tab->ctrl, before);
    EXPECT_EQ(tab->settings.model, "other/m");
    EXPECT_EQ(tab->label, tab->ctrl->Label());
    EXPECT_EQ(History(*tab), std::vector<std::string>{"remember the word heron"});
    // The conversation is carried over but the system prompt is not: the first message must differ
    // from the one in the stored transcript.
    EXPECT_NE(tab->ctrl->History()[0].content, "the old system prompt");
    // The new controller answers on the tab's session; the old one is closed.
    server_.Push(TextReply("heron"));
    tab->ctrl->Submit("which word?");
    // Three entries are the carried message, the question and the reply, so index 2 below is the
    // new answer.
    ASSERT_TRUE(WaitUntil([&] { return History(*tab).size() == 3; }));
    EXPECT_EQ(History(*tab)[2], "heron");
    // The new controller goes on writing to the session the tab names; a different path would
    // split the conversation over two files.
    EXPECT_EQ(tab->ctrl->SessionPath(), tab->session_path);
  }
}

// A token mode change rebuilds the controller from the configuration as it is now, so it can find
// that the tab's model has gone. It then takes the default model, stores it and tells the page.
TEST_F(TabSettingsTest, ATokenModeChangeFallsBackFromAVanishedModelAndSaysSo) {
  WriteUserConfig();
  auto tab = Tab();
  // Replaced after the tab was built: the tab still holds "loop/m" while the file now knows just
  // "fresh/m".
  boot::testing::WriteFile(home_.Join("config/config.toml"),
                           "default_model = \"fresh/m\"\n" + ProviderTable("fresh", "m"));
  // Cleared so that the exact comparison of the notices below sees those of the changes alone.
  island_->Clear();
  // "full" is the mode the tab has, so this returns before the model is looked at. Had it rebuilt,
  // the switch to fresh/m would have been announced here already.
  EXPECT_FALSE(tabs_->tab_agent_settings().SetTokenModeForTab(tab->id, "full")) << "unchanged";
  // The short form is accepted and stored under its full name: "eco" becomes "economy" in the tab
  // and in the session's record.
  EXPECT_FALSE(tabs_->tab_agent_settings().SetTokenModeForTab(tab->id, "eco"));
  EXPECT_EQ(tab->settings.model, "fresh/m");
  EXPECT_EQ(tab->settings.token_mode, "economy");
  EXPECT_EQ(island_->Notices(),
            std::vector<std::string>{"model \"loop/m\" is no longer available; switched to fresh/m"});
  // Read from disk straight after the setter returned, so the tabs file must have been written
  // within the call and not later.
  auto file = DecodeTabsFile(fileutil::testing::ReadFileOrDie(home_.Join("state/desktop-tabs.json")));
  ASSERT_EQ(file.tabs.size(), 1u);
  EXPECT_EQ(file.tabs[0].model, "fresh/m");
  // The session's own record already carries the new mode.
  EXPECT_EQ(LoadTabSessionState(tab->session_path, false, "standard").state.token_mode, "economy");
}

// Crosses three changes with three failures, nine passes in all. Whichever step fails, the setter
// must return an error and leave the tab with its old controller, sink and settings, still able to
// answer.
TEST_F(TabSettingsTest, AFailedBuildLeaseOrTabsFileLeavesTheOldControllerWorking) {
  WriteUserConfig(Efforts());
  struct Case {
    const char* name;
    std::function<Error(TabOwners&, const std::string& id)> change;
  };
  // The model is given as the bare "m", which resolves to the "loop/m" the tab has, and the change
  // is still expected to go as far as the failing step.
  const Case cases[] = {
      {"model", [](TabOwners& a, const std::string& id) { return a.tab_agent_settings().SetModelForTab(id, "m"); }},
      {"effort",
       [](TabOwners& a, const std::string& id) { return a.tab_agent_settings().SetEffortForTab(id, "low"); }},
      {"token mode",
       [](TabOwners& a, const std::string& id) {
         return a.tab_agent_settings().SetTokenModeForTab(id, "economy");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string why : {"build", "lease", "tabs file"}) {
      // Made anew for each failure and before the failure is set up, so that the tab itself is
      // built and saved normally.
      auto tab = Tab();
      auto ctrl = tab->ctrl;
      auto sink = tab->sink;
      std::unique_ptr<agent::SessionLease> other;
      if (why == "lease") {
        // The tab must let go first, or the attempt on the next line would find the session
        // already held.
        tab->session_lease.reset();  // another writer takes the session meanwhile
        auto held = agent::TryAcquireSessionLease(tab->session_path);
        ASSERT_TRUE(held);
        // Moved to the variable outside this block; otherwise the lease would be released at the
        // block's end and the change would find the session free.
        other = std::move(*held);
      } else if (why == "build") {
        // Points the build at a model no provider has, so it fails while the controller is being
        // made.
        WithOptions([](WorkspaceTab&, boot::Options& o) { o.Model = "nowhere/x"; });
      } else {
        // Here the build can succeed and the failure comes at saving, so the change has to be
        // taken back after a new controller exists.
        tabs_->tab_persistence().file().SetTabsFileWriter(
            [](const std::string&, std::string_view) { return Error::New("no space left on device"); });
      }
      Error err = c.change(*tabs_, tab->id);
      EXPECT_TRUE(err) << why;
      if (why == "tabs file") {
        // The setter puts the step it was at before the writer's own message.
        EXPECT_EQ(err.Text(), "save open tabs: no space left on device");
      }
      // Both hooks are cleared whichever one was set, since the next pass makes a tab that must
      // build and save without them.
      WithOptions(nullptr);
      tabs_->tab_persistence().file().SetTabsFileWriter(nullptr);
      EXPECT_EQ(tab->ctrl, ctrl);
      // The same sink must also still be attached: if it had been detached for the new controller,
      // the old one's events would no longer reach the page.
      EXPECT_EQ(tab->sink, sink);
      EXPECT_TRUE(sink->Attached());
      EXPECT_EQ(tab->settings.model, "loop/m");
      EXPECT_EQ(tab->settings.effort, std::nullopt);
      EXPECT_EQ(tab->settings.token_mode, "full");
      // Unchanged pointers do not prove a working controller, so a whole turn is run: the earlier
      // message, the question and the reply make three entries.
      server_.Push(TextReply("still here"));
      ctrl->Submit("are you there?");
      ASSERT_TRUE(WaitUntil([&] { return History(*tab).size() == 3; }));
      if (other) other->Release();
    }
  }
}

// A tab whose conversation cannot be saved keeps its model, effort and token mode, and
// the page's methods say why in the interface's language: the change named inside
// the sentence and the system's cause said too, its step and the file as the system
// gave them.
TEST_F(TabSettingsTest, AChangeRefusedBecauseTheConversationCannotBeSavedIsSaidInTheInterfacesLanguage) {
  WriteUserConfig(Efforts() + Other());
  // Stands in for a controller on a full disk. The error carries the operation, the file and the
  // system's code apart, which lets the operation and the cause be translated while the path stays
  // as it is.
  class Unsaved : public control::stub::StubSession {
   public:
    Error Snapshot() override { return fileutil::PathError("write", "/s/x.jsonl", ENOSPC); }
    std::string SessionPath() const override { return "/s/x.jsonl"; }
  };
  // Put together by hand, because the usual helper would give it a real controller whose snapshot
  // succeeds. Adding it to the registry lets the page's methods find it by its id.
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "tab_unsaved";
  tab->place.scope = "project";
  tab->place.workspace_root = work_.path();
  tab->settings.model = "loop/m";
  tab->ctrl = std::make_shared<Unsaved>();
  tabs_->tab_steps().AddTab(tab);
  struct Case {
    const i18n::Messages* language;
    const char* method;
    Json args;
    std::string want;
  };
  // Arguments go by position, as the page sends them: the tab's id, then the new value.
  const Json effort = Json::array({tab->id, "high"}), token = Json::array({tab->id, "economy"}),
             model = Json::array({tab->id, "other/m"});
  const Case cases[] = {
      {&i18n::English(), "SetEffortForTab", effort,
       "save current session before changing effort: write /s/x.jsonl: no space left on device"},
      {&i18n::SimplifiedChinese(), "SetEffortForTab", effort, "在更改推理强度之前保存当前会话：写入 /s/x.jsonl：设备上没有空间"},
      {&i18n::TraditionalChinese(), "SetEffortForTab", effort,
       "在變更推理強度之前儲存目前工作階段：寫入 /s/x.jsonl：裝置上已無空間"},
      {&i18n::SimplifiedChinese(), "SetTokenModeForTab", token,
       "在更改 token 模式之前保存当前会话：写入 /s/x.jsonl：设备上没有空间"},
      {&i18n::TraditionalChinese(), "SetTokenModeForTab", token,
       "在變更 token 模式之前儲存目前工作階段：寫入 /s/x.jsonl：裝置上已無空間"},
      {&i18n::TraditionalChinese(), "SetModelForTab", model, "在變更模型之前儲存目前工作階段：寫入 /s/x.jsonl：裝置上已無空間"},
  };
  // Fetched once, before a language is chosen, and used for all the cases; the wording must
  // therefore follow the language at the time of the call.
  shell::Methods m = tabs_->Methods();
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    i18n::testing::ScopedInterface said(*c.language);
    auto got = m[c.method](ctx, c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    // One tab serves all the cases, so a change that stuck in spite of its error would show here
    // and spoil the cases after it.
    EXPECT_EQ(tab->settings.model, "loop/m");
    EXPECT_EQ(tab->settings.effort, std::nullopt);
    EXPECT_EQ(tab->settings.token_mode, "full");
  }
}

// The command's outcome goes to the page as a notice, a wrong use included; the method itself
// returns no error in these cases.
TEST_F(TabSettingsTest, EffortCommandAnswersWithNotices) {
  struct Case {
    std::string provider_extra;
    std::string text;
    std::string notice;
    // A question, a usage error or a provider without levels leaves the tab without a value.
    // Setting a level gives it one, and "auto" counts as set too.
    std::optional<std::string> effort;
  };
  // The options in the notices come from the provider's levels. "/effort low high" names two valid
  // levels but takes one, so it is answered with the usage and neither is applied.
  const Case cases[] = {
      {Efforts(), "/effort", "effort for loop: auto (default: low; options: auto|low|high)", std::nullopt},
      {Efforts(), "/effort high", "effort for loop set to high", "high"},
      {Efforts(), "/effort auto", "effort for loop set to auto", ""},
      {Efforts(), "/effort low high", "usage: /effort auto|low|high", std::nullopt},
      {"", "/effort", "effort is not configurable for loop", std::nullopt},
      {"", "/effort high", "effort is not configurable for loop", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + c.provider_extra);
    WriteUserConfig(c.provider_extra);
    auto tab = Tab();
    // Drops what making the tab may have announced, so that a notice found afterwards comes from
    // the command.
    island_->Clear();
    EXPECT_FALSE(tabs_->tab_agent_settings().RunEffortCommandForTab(tab->id, c.text));
    auto notices = island_->Notices();
    ASSERT_FALSE(notices.empty());
    // The last notice is compared, which leaves room for others that a rebuild may send before the
    // command's answer.
    EXPECT_EQ(notices.back(), c.notice);
    EXPECT_EQ(tab->settings.effort, c.effort);
  }
}

// What the page is shown is worked out from the configuration and the tab's settings at the time
// of asking, and stays well formed when the model or the tab is unknown.
TEST_F(TabSettingsTest, EffortStateAndModelListFollowTheConfiguration) {
  WriteUserConfig(Efforts());
  auto tab = Tab("m");  // a bare model id the configuration resolves to loop/m
  EffortInfo info = tabs_->tab_agent_settings().EffortForTab(tab->id);
  EXPECT_TRUE(info.supported);
  EXPECT_EQ(info.current, "auto");
  EXPECT_EQ(info.levels, (std::vector<std::string>{"auto", "low", "high"}));
  auto models = tabs_->tab_agent_settings().ModelsForTab(tab->id);
  ASSERT_EQ(models.size(), 1u);
  // The tab's setting is "m" and the entry's ref is "loop/m", so the entry is matched by what the
  // setting resolves to and not by its text.
  EXPECT_TRUE(models[0].current);
  EXPECT_EQ(ToJson(models[0]),
            Json::parse(R"({"ref":"loop/m","provider":"loop","model":"m","current":true})"));

  // Unresolvable: no entry is current, and the effort is not known.
  tab->settings.model = "ghost/x";
  // Written without a default_model line in front of the table, so the file offers loop/m but has
  // nothing that ghost/x could resolve to.
  boot::testing::WriteFile(home_.Join("config/config.toml"), ProviderTable("loop", "m"));
  EXPECT_FALSE(tabs_->tab_agent_settings().ModelsForTab(tab->id).at(0).current);
  // An unknown tab is no error here: it gives the struct's initial values, so the page still gets
  // "auto" and an empty list of levels instead of null.
  info = tabs_->tab_agent_settings().EffortForTab("tab_missing");
  EXPECT_FALSE(info.supported);
  EXPECT_EQ(ToJson(info), Json::parse(R"({"supported":false,"current":"auto","default":"","levels":[]})"));
}

// An id that matches no tab is refused by all three setters. Calling the effort setter without a
// tab is a different request, which changes the provider in the user's configuration.
TEST_F(TabSettingsTest, EffortWithoutATabIsWrittenToTheConfiguration) {
  WriteUserConfig(Efforts());
  EXPECT_EQ(tabs_->tab_agent_settings().SetEffortForTab("tab_nope", "high").Text(),
            "tab \"tab_nope\" not found");
  EXPECT_EQ(tabs_->tab_agent_settings().SetTokenModeForTab("tab_nope", "eco").Text(),
            "tab \"tab_nope\" not found");
  EXPECT_EQ(tabs_->tab_agent_settings().SetModelForTab("tab_nope", "loop/m").Text(),
            "tab \"tab_nope\" not found");
  // The level is checked before anything is written: "extreme" is not among the provider's levels
  // and is refused.
  EXPECT_TRUE(tabs_->tab_agent_settings().SetEffortForTab("", "extreme"));
  ASSERT_FALSE(tabs_->tab_agent_settings().SetEffortForTab("", "high"));
  // Loaded afresh, so the check covers what was written to the file and that it still parses.
  auto cfg = config::LoadForRoot(work_.path());
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->providers.size(), 1u);
  EXPECT_EQ(cfg->providers[0].effort, "high");
}

// Providers may be several entries for one service, so an effort set without a tab has to go to
// all of them and leave entries for other services alone.
TEST_F(TabSettingsTest, EffortWithoutATabReachesEveryEntryOfTheOfficialDeepSeekService) {
  auto official = [](const std::string& name, const std::string& host) {
    return "[[providers]]\nname = \"" + name + "\"\nkind = \"openai\"\nbase_url = \"" + host +
           "\"\nmodel = \"deepseek-chat\"\napi_key_env = \"LOOP_KEY\"\n";
  };
  // Names and hosts are crossed on purpose: "deepseek-pro" sounds official but points to another
  // host, while "deepseek" has the official host with a version path. The address has to decide,
  // not the name.
  boot::testing::WriteFile(home_.Join("config/config.toml"),
                           "default_model = \"deepseek-flash/deepseek-chat\"\n" +
                               official("deepseek-flash", "https://api.deepseek.com") +
                               official("deepseek", "https://api.deepseek.com/v1") +
                               official("deepseek-pro", "https://elsewhere.example") +
                               ProviderTable("loop", "m"));
  // Without a tab the current entry is the one named by default_model, here "deepseek-flash".
  auto level = tabs_->tab_agent_settings().CurrentProviderEntryForTab("");
  ASSERT_TRUE(level) << level.error().Text();
  auto cap = config::EffortCapabilityForEntry(&*level);
  // Asserted before the levels are used, because taking the last element of an empty list would be
  // undefined.
  ASSERT_TRUE(cap.configurable);
  // Taken from the capability itself, so the test holds whatever levels the service is given.
  const std::string want = cap.levels.back();
  ASSERT_FALSE(tabs_->tab_agent_settings().SetEffortForTab("", want));
  auto cfg = config::LoadForRoot(work_.path());
  ASSERT_TRUE(cfg);
  std::map<std::string, std::string> efforts;
  for (const auto& p : cfg->providers) efforts[p.name] = p.effort;
  // The two entries on the official host get the level although one of them is the default and the
  // other is not; the remaining two keep no effort.
  EXPECT_EQ(efforts, (std::map<std::string, std::string>{
                         {"deepseek-flash", want}, {"deepseek", want}, {"deepseek-pro", ""}, {"loop", ""}}));
}

// The mode word joins two independent things, planning and automatic approval: normal, plan, yolo
// and plan-yolo. Setting a goal ends planning but keeps the approval, and changing the approval
// keeps planning.
TEST_F(TabSettingsTest, GoalAndApprovalComposeTheModeWord) {
  WriteUserConfig();
  struct Case {
    std::string mode, approval;
    std::function<void(TabOwners&, const std::string&)> act;
    std::string want_mode, want_approval;
    bool plan;
  };
  // Traced: "plan-yolo" with a goal loses the plan half and becomes "yolo"; "plan" with approval
  // "bypass" is stored as "yolo" approval and becomes "plan-yolo".
  const Case cases[] = {
      {"plan", "ask",
       [](TabOwners& a, const std::string& id) { a.tab_agent_settings().SetGoalForTab(id, "  ship it "); },
       "normal", "ask", false},
      {"plan-yolo", "yolo",
       [](TabOwners& a, const std::string& id) { a.tab_agent_settings().SetGoalForTab(id, "ship it"); }, "yolo",
       "yolo", false},
      {"plan", "ask", [](TabOwners& a, const std::string& id) { a.tab_agent_settings().SetGoalForTab(id, ""); },
       "plan", "ask", true},
      {"plan", "ask",
       [](TabOwners& a, const std::string& id) { a.tab_agent_settings().SetToolApprovalModeForTab(id, "bypass"); },
       "plan-yolo", "yolo", true},
      {"plan-yolo", "yolo",
       [](TabOwners& a, const std::string& id) { a.tab_agent_settings().SetToolApprovalModeForTab(id, "ask"); },
       "plan", "ask", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_mode + "/" + c.want_approval);
    auto tab = Tab("loop/m", c.approval);
    // The word is split into its two flags, so "plan-yolo" gives true and true. Controller and
    // settings are set up alike, since both are checked after the action.
    tab->ctrl->SetMode(TabModeHasPlan(c.mode), TabModeHasAutoApproveTools(c.mode));
    tab->ctrl->SetToolApprovalMode(c.approval);
    tab->settings.mode = c.mode;
    c.act(*tabs_, tab->id);
    EXPECT_EQ(tab->settings.mode, c.want_mode);
    EXPECT_EQ(tab->settings.tool_approval_mode, c.want_approval);
    EXPECT_EQ(tab->ctrl->PlanMode(), c.plan);
    EXPECT_EQ(tab->ctrl->ToolApprovalMode(), c.want_approval);
  }
  // Through the page's methods.
  auto tab = Tab();
  // The same setters by way of the page, where arguments come as JSON and a method with nothing to
  // return answers with null.
  shell::Methods m = tabs_->Methods();
  Context ctx;
  EXPECT_EQ(*m["SetGoalForTab"](ctx, Json::array({tab->id, " ship it "})), nullptr);
  // The goal is stored trimmed, and the tab and its controller must hold the same text.
  EXPECT_EQ(tab->settings.goal, "ship it");
  EXPECT_EQ(tab->ctrl->Goal(), "ship it");
  EXPECT_EQ(*m["ClearGoalForTab"](ctx, Json::array({tab->id})), nullptr);
  EXPECT_EQ(tab->ctrl->Goal(), "");
  // Positions in the message count from 1: the array has just the id, so the missing goal is
  // argument 2. The error is returned before any goal is set.
  EXPECT_EQ(m["SetGoalForTab"](ctx, Json::array({tab->id})).error().Text(), "argument 2 must be a text");
  EXPECT_EQ(m["SetTokenModeForTab"](ctx, Json::array({"tab_none", "eco"})).error().Text(),
            "tab \"tab_none\" not found");
  // Without the tab, what the configuration offers, none of it current.
  EXPECT_EQ(*m["ModelsForTab"](ctx, Json::array({"tab_none"})),
            Json::parse(R"([{"ref":"loop/m","provider":"loop","model":"m","current":false}])"));
}

}  // namespace
}  // namespace kestrune::desktop
