// The model and agent defaults of the settings pages through the settings and the
// ends of tabs as the App composes them (without the App), started, with real
// controllers against a model service on loopback: what each setter writes to
// the user's file, what it refuses (leaving the file byte for byte as it was), and
// what reaches the open tabs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/env.h"
#include "config/accessors.h"
#include "config/load.h"
#include "control/session_api.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/settings/desktop_appearance_page.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_models.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_setters.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/app/settings_ends_test_util.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "i18n/language.h"
#include "i18n/shown.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using boot::testing::WriteFile;
using testing::SettingsEndsTest;
using testing::WaitUntil;

class SettersTest : public SettingsEndsTest {
 protected:
  void Start() { app_->Startup(window_); }
  SettingsSetters& Setters() { return app_->settings().setters(); }
  std::string UserPath() { return home_.Join("config/config.toml"); }
  std::string UserFile() {
    std::ifstream in(UserPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  config::Config Saved() {
    auto snap = LoadDesktopConfigSnapshot(UserPath());
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap ? snap->config : config::Config();
  }
  // The user file: "loop" (the default), "other" on the same service, and "bare",
  // whose key variable is never set.
  void WriteProviders(const std::string& extra = "") {
    WriteUserConfig(Other() + "[[providers]]\nname = \"bare\"\nkind = \"openai\"\n"
                    "base_url = \"https://bare.example/v1\"\nmodel = \"b\"\napi_key_env = \"SETTERS_ABSENT_KEY\"\n" + extra);
  }
  // A tab in plan mode whose turn waits for the plan's approval: work in flight.
  std::shared_ptr<WorkspaceTab> BusyTab() {
    auto tab = Tab();
    EXPECT_FALSE(app_->turns().modes().SetModeForTab(tab->id, "plan"));
    island_->Clear();
    server_.Push(TextReply("the plan"));
    tab->ctrl->Submit("plan it");
    EXPECT_TRUE(WaitUntil([&] { return island_->Saw(event::Kind::kApprovalRequest); }));
    EXPECT_TRUE(ControllerHasActiveRuntimeWork(tab->ctrl.get()));
    return tab;
  }
};

// What each model reference becomes, or the error it gives, with the access list
// and the provider keys as the user left them.
TEST_F(SettersTest, ModelReferencesAreMadeCanonicalAndCheckedAgainstTheAddedProviders) {
  struct Case {
    const char* name;
    std::string access;  // the desktop section's provider_access, "" for none
    std::string ref;
    std::string want;  // the stored planner model
    std::string err;
  };
  const Case cases[] = {
      {"no access list: any configured provider", "", "other/m", "other/m", ""},
      {"a provider name alone", "", "other", "other/m", ""},
      {"a model name some provider lists", "", "m", "loop/m", ""},
      {"an access list of blanks counts as none", "[\"  \"]", "other/m", "other/m", ""},
      {"the access list names the provider", "[\" other \"]", "other/m", "other/m", ""},
      {"the access list names another", "[\"loop\"]", "other/m", "",
       "model \"other/m\" is not available because provider \"other\" is not added"},
      {"an added provider without a key", "[\"bare\", \"loop\"]", "bare/b", "", "model \"bare/b\" is not available because provider \"bare\" has no key"},
      {"unknown, quoted as given", "", " nope/x ", "", "unknown model \" nope/x \""},
      {"blanks are not cleared", "", "  ", "", "unknown model \"  \""},
  };
  auto tab = Tab();
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteProviders(c.access.empty() ? "" : "[desktop]\nprovider_access = " + c.access + "\n");
    const std::string before = UserFile();
    Error err = Setters().SetPlannerModel(c.ref);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(UserFile(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Saved().agent.planner_model, c.want);
    EXPECT_NE(tab->ctrl, nullptr);
  }
  ASSERT_FALSE(Setters().SetPlannerModel(""));
  EXPECT_EQ(Saved().agent.planner_model, "");
}

TEST_F(SettersTest, TheDefaultModelMovesTheActiveTabAndIsPutBackOnAnyFailure) {
  WriteProviders("[desktop]\nprovider_access = [\"loop\", \"other\", \"bare\"]\n");
  {
    SCOPED_TRACE("no active tab");
    const std::string before = UserFile();
    EXPECT_EQ(Setters().SetDefaultModel("other/m").Text(), "no active tab");
    EXPECT_EQ(UserFile(), before);
  }
  auto tab = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  const std::string before = UserFile();
  struct Case {
    const char* ref;
    std::string err;
  } refused[] = {{"nope", "unknown model \"nope\""},
                 {"bare", "model \"bare\" is not available because provider \"bare\" has no key"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(Setters().SetDefaultModel(c.ref).Text(), c.err);
    EXPECT_EQ(tab->settings.model, "loop/m");
    EXPECT_EQ(UserFile(), before);
  }
  auto old = tab->ctrl;
  ASSERT_FALSE(Setters().SetDefaultModel("other"));
  EXPECT_EQ(Saved().default_model, "other/m");
  EXPECT_EQ(tab->settings.model, "other/m");
  ASSERT_NE(tab->ctrl, nullptr);
  EXPECT_NE(tab->ctrl, old);
  auto [first_model, approval] = app_->tab_persistence().restore().DesktopNewSessionDefaults();
  EXPECT_EQ(first_model, "other/m") << "the next tab starts on it";
}

TEST_F(SettersTest, SubagentModelEffortAndDepth) {
  // "other" takes efforts of its own; "loop" knows none.
  WriteUserConfig(Other("[\"low\", \"high\"]") + "[agent]\n");
  Tab();
  Start();
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::function<void(const config::AgentConfig&)> check;
    std::string err;
  };
  const Case cases[] = {
      {"a sub-agent model is trimmed and made canonical", [&] { return Setters().SetSubagentModel(" other "); },
       [](const config::AgentConfig& a) { EXPECT_EQ(a.subagent_model, "other/m"); }, ""},
      {"an effort the sub-agent model supports", [&] { return Setters().SetSubagentEffort(" high "); },
       [](const config::AgentConfig& a) { EXPECT_EQ(a.subagent_effort, "high"); }, ""},
      {"auto clears the effort", [&] { return Setters().SetSubagentEffort("auto"); },
       [](const config::AgentConfig& a) { EXPECT_EQ(a.subagent_effort, ""); }, ""},
      {"AUTO goes to the effort rules", [&] { return Setters().SetSubagentEffort("AUTO"); },
       [](const config::AgentConfig& a) { EXPECT_EQ(a.subagent_effort, ""); }, ""},
      {"an effort the model does not know", [&] { return Setters().SetSubagentEffort("extreme"); }, nullptr, "?"},
      {"blanks clear the sub-agent model", [&] { return Setters().SetSubagentModel("   "); },
       [](const config::AgentConfig& a) { EXPECT_EQ(a.subagent_model, ""); }, ""},
      {"depth 1", [&] { return Setters().SetMaxSubagentDepth(1); },
       [](const config::AgentConfig& a) { EXPECT_EQ(a.max_subagent_depth, 1); }, ""},
      {"depth 0", [&] { return Setters().SetMaxSubagentDepth(0); },
       [](const config::AgentConfig& a) { EXPECT_EQ(a.max_subagent_depth, 2); }, ""},
      {"depth -1", [&] { return Setters().SetMaxSubagentDepth(-1); },
       [](const config::AgentConfig& a) { EXPECT_EQ(a.max_subagent_depth, 2); }, ""},
      {"depth 7", [&] { return Setters().SetMaxSubagentDepth(7); },
       [](const config::AgentConfig& a) { EXPECT_EQ(a.max_subagent_depth, 2); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = UserFile();
    Error err = c.call();
    if (!c.err.empty()) {
      EXPECT_TRUE(err);
      EXPECT_EQ(UserFile(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    c.check(Saved().agent);
  }
  {
    SCOPED_TRACE("without a sub-agent model the default model's provider decides");
    WriteFile(UserPath(), "default_model = \"other/m\"\n" + ProviderTable("loop", "m") + Other("[\"low\"]") +
                              "[agent]\nsubagent_model = \"  \"\n");
    const std::string before = UserFile();
    EXPECT_EQ(Setters().SetSubagentEffort("high").Text(), "usage: /effort auto|low");
    EXPECT_EQ(UserFile(), before);
    ASSERT_FALSE(Setters().SetSubagentEffort("low"));
    EXPECT_EQ(Saved().agent.subagent_effort, "low");
    WriteFile(UserPath(), "default_model = \"gone/x\"\n" + ProviderTable("loop", "m"));
    EXPECT_EQ(Setters().SetSubagentEffort("high").Text(), "unknown subagent model \"gone/x\"");
  }
}

// A busy active tab refuses every setter that would rebuild it and the file stays as
// it was; a setter no running session reads saves all the same.
TEST_F(SettersTest, ABusyActiveTabRefusesEveryRebuildingSetter) {
  WriteProviders();
  auto tab = BusyTab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  const std::string busy =
      "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing settings";
  struct Case {
    const char* name;
    std::function<Error()> call;
  };
  const Case cases[] = {
      {"SetDefaultModel", [&] { return Setters().SetDefaultModel("other/m"); }},
      {"SetPlannerModel", [&] { return Setters().SetPlannerModel("other/m"); }},
      {"SetSubagentModel", [&] { return Setters().SetSubagentModel("other/m"); }},
      {"SetSubagentEffort", [&] { return Setters().SetSubagentEffort("high"); }},
      {"SetMaxSubagentDepth", [&] { return Setters().SetMaxSubagentDepth(1); }},
  };
  const std::string before = UserFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().Text(), busy);
    EXPECT_EQ(UserFile(), before);
    EXPECT_EQ(tab->settings.model, "loop/m");
  }
  EXPECT_EQ(Setters().SetAutoPlan("on").Text(),
            "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing "
            "auto-plan");
  EXPECT_EQ(UserFile(), before);
  ASSERT_FALSE(Setters().SetDefaultToolApprovalMode(" Full-Access "));
  EXPECT_EQ(Saved().desktop.default_tool_approval_mode, "yolo");
  EXPECT_EQ(Setters().SetDefaultToolApprovalMode("maybe").Text(),
            "default_tool_approval_mode \"maybe\": must be ask|auto|yolo");
}

// A controller seen through the live pushes, passing on to the real one.
class PushRecorder : public control::stub::StubSession {
 public:
  void SetAutoPlan(std::string_view v) override { auto_plan = std::string(v); }
  void SetMemoryCompilerEnabled(bool on) override { memory = on; }
  std::optional<std::string> auto_plan;
  std::optional<bool> memory;
};

TEST_F(SettersTest, AutoPlanAndTheMemoryCompilerReachEveryOpenTab) {
  WriteProviders();
  // A second workspace whose project file says "off" still gets the user's value.
  WriteFile(work_.Join("kestrune.toml"), "[agent]\nauto_plan = \"off\"\n");
  auto a = std::make_shared<PushRecorder>();
  auto b = std::make_shared<PushRecorder>();
  std::vector<std::shared_ptr<WorkspaceTab>> tabs;
  for (const auto& ctrl : {a, b}) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "push_" + std::to_string(tabs.size());
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->ctrl = ctrl;
    app_->tab_steps().AddTab(tab);
    tabs.push_back(tab);
  }
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tabs[0]->id));
  Start();
  ASSERT_FALSE(Setters().SetAutoPlan(" ASK "));
  EXPECT_EQ(Saved().agent.auto_plan, "on");
  EXPECT_EQ(a->auto_plan, "on");
  EXPECT_EQ(b->auto_plan, "on");
  EXPECT_EQ(Setters().SetAutoPlan("maybe").Text(), "auto_plan \"maybe\": must be off|on");
  ASSERT_FALSE(Setters().SetMemoryCompilerEnabled(false));
  EXPECT_EQ(a->memory, false);
  EXPECT_EQ(b->memory, false);
  EXPECT_EQ(Saved().agent.memory_compiler.enabled, false);
  for (const auto& tab : tabs) tab->ctrl = nullptr;
}

TEST_F(SettersTest, TheMemoryCompilerSwitchesATabInTheMiddleOfATurn) {
  WriteProviders("[agent.memory_compiler]\nenabled = false\n");
  auto busy = BusyTab();
  Start();
  ASSERT_FALSE(Setters().SetMemoryCompilerEnabled(true));
  EXPECT_EQ(Saved().agent.memory_compiler.enabled.value_or(true), true);
  EXPECT_TRUE(ControllerHasActiveRuntimeWork(busy->ctrl.get()));
}

TEST_F(SettersTest, AutoPlanWithAClassifierAlsoRebuildsTheActiveTab) {
  WriteProviders("[agent]\nauto_plan_classifier = \"loop/m\"\n");
  auto tab = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  auto old = tab->ctrl;
  ASSERT_FALSE(Setters().SetAutoPlan("off"));
  EXPECT_EQ(tab->ctrl, old) << "off rebuilds nothing";
  ASSERT_FALSE(Setters().SetAutoPlan("on"));
  ASSERT_NE(tab->ctrl, nullptr);
  EXPECT_NE(tab->ctrl, old);
}

// Every configuration-only general setter with what it stores and the exact text
// of a refusal, after which the file is byte for byte as it was.
TEST_F(SettersTest, GeneralSettersStoreTheCanonicalValueOrRefuseAndWriteNothing) {
  WriteProviders();
  Tab();
  Start();
  using Desk = config::DesktopConfig;
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::function<void(const config::Config&)> check;  // nullptr: refused
    std::string err;
  };
  auto desk = [](std::function<void(const Desk&)> f) { return [f](const config::Config& c) { f(c.desktop); }; };
  const Case cases[] = {
      {"close exit", [&] { return Setters().SetCloseBehavior(" Exit "); },
       desk([](const Desk& d) { EXPECT_EQ(d.close_behavior, "quit"); }), ""},
      {"close hide", [&] { return Setters().SetCloseBehavior("hide"); },
       desk([](const Desk& d) { EXPECT_EQ(d.close_behavior, "background"); }), ""},
      {"close other", [&] { return Setters().SetCloseBehavior("minimise"); }, nullptr,
       "close behavior \"minimise\": must be quit|background"},
      {"display minimal", [&] { return Setters().SetDisplayMode("MINIMAL"); },
       desk([](const Desk& d) { EXPECT_EQ(d.display_mode, "compact"); }), ""},
      {"display other", [&] { return Setters().SetDisplayMode("tiny"); }, nullptr,
       "display mode \"tiny\": must be standard|compact"},
      {"status bar icons", [&] { return Setters().SetStatusBarStyle("icons"); },
       desk([](const Desk& d) { EXPECT_EQ(d.status_bar_style, "icon"); }), ""},
      {"status bar other", [&] { return Setters().SetStatusBarStyle("emoji"); }, nullptr,
       "status bar style \"emoji\": must be icon|text"},
      {"status bar items empty", [&] { return Setters().SetStatusBarItems({}); },
       desk([](const Desk& d) { EXPECT_EQ(d.status_bar_items, config::Default().desktop.status_bar_items); }), ""},
      {"status bar item unknown", [&] { return Setters().SetStatusBarItems({"clock"}); }, nullptr,
       "status bar item \"clock\": unknown item"},
      {"theme dark with a palette", [&] { return Setters().SetDesktopAppearance("dark", "aurora"); },
       desk([](const Desk& d) {
         EXPECT_EQ(d.theme, "dark");
         EXPECT_EQ(d.theme_style, "aurora");
       }),
       ""},
      {"theme other", [&] { return Setters().SetDesktopAppearance("sepia", ""); }, nullptr,
       "desktop theme \"sepia\": must be auto|dark|light"},
      {"palette other", [&] { return Setters().SetDesktopAppearance("dark", "neon"); }, nullptr,
       "desktop theme style \"neon\": must be graphite|aurora|slate|carbon|nocturne|amber"},
      {"layout other", [&] { return Setters().SetDesktopLayoutStyle("grid"); }, nullptr,
       "desktop layout style \"grid\": must be classic|workbench|creation"},
      {"language other", [&] { return Setters().SetDesktopLanguage("fr"); }, nullptr,
       "desktop language \"fr\": must be auto|en|zh|zh-TW"},
      {"reasoning language other", [&] { return Setters().SetReasoningLanguage("klingon"); }, nullptr,
       "reasoning language \"klingon\": must be auto|zh|en"},
      {"reasoning language chinese", [&] { return Setters().SetReasoningLanguage(" Chinese "); },
       [](const config::Config& c) { EXPECT_EQ(c.agent.reasoning_language, "zh"); }, ""},
      {"check updates off", [&] { return Setters().SetDesktopCheckUpdates(false); },
       desk([](const Desk& d) { EXPECT_EQ(d.check_updates, std::optional<bool>(false)); }), ""},
      {"expand thinking", [&] { return Setters().SetExpandThinking(true); },
       [](const config::Config& c) { EXPECT_TRUE(c.desktop.expand_thinking); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = UserFile();
    Error err = c.call();
    if (!c.check) {
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(UserFile(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    c.check(Saved());
  }
  {
    SCOPED_TRACE("the tray's locale is never saved and never fails");
    const std::string before = UserFile();
    Setters().SetTrayLocale("zh-Hant");
    Setters().SetTrayLocale("fr");
    EXPECT_EQ(UserFile(), before);
  }
}

// A controller that keeps the languages pushed into it.
class LanguageRecorder : public control::stub::StubSession {
 public:
  void SetResponseLanguage(std::string_view v) override { response = std::string(v); }
  void SetReasoningLanguage(std::string_view v) override { reasoning = std::string(v); }
  std::optional<std::string> response, reasoning;
};

TEST_F(SettersTest, LanguagesReachEveryOpenTabUnlessItsWorkspaceSetsItsOwn) {
  WriteProviders();
  fileutil::testing::TempDir own;  // a workspace whose project file names a language
  WriteFile(own.Join("kestrune.toml"), "language = \"en\"\n[agent]\nreasoning_language = \"en\"\n");
  auto plain = std::make_shared<LanguageRecorder>();
  auto pinned = std::make_shared<LanguageRecorder>();
  std::vector<std::shared_ptr<WorkspaceTab>> tabs;
  for (const auto& [ctrl, root] : {std::pair{plain, work_.path()}, std::pair{pinned, own.path()}}) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "lang_" + std::to_string(tabs.size());
    tab->place.scope = "project";
    tab->place.workspace_root = root;
    tab->ctrl = ctrl;
    app_->tab_steps().AddTab(tab);
    tabs.push_back(tab);
  }
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tabs[0]->id));
  Start();
  struct Case {
    const char* language;
    std::string desktop, top, plain, pinned;
  } cases[] = {{"zh-TW", "zh-TW", "zh", "zh-TW", "en"},  // stored as Chinese, answered in its script
               {"zh_hant", "zh-TW", "zh", "zh-TW", "en"},
               {" ZH ", "zh", "zh", "zh", "en"},
               {"auto", "", "", "auto", "en"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    plain->response.reset();
    pinned->response.reset();
    ASSERT_FALSE(Setters().SetDesktopLanguage(c.language));
    config::Config saved = Saved();
    EXPECT_EQ(saved.desktop.language, c.desktop);
    EXPECT_EQ(saved.language, c.top);
    EXPECT_EQ(plain->response, c.plain);
    EXPECT_EQ(pinned->response, c.pinned);
  }
  ASSERT_FALSE(Setters().SetReasoningLanguage("zh"));
  EXPECT_EQ(plain->reasoning, "zh");
  EXPECT_EQ(pinned->reasoning, "en");
  for (const auto& tab : tabs) tab->ctrl = nullptr;
}

// The desktop language rewritten in the user file with an editor while the program
// runs (Simplified, then Traditional, then English): the page's next read that takes a
// language from the file (its start-up settings, the general page) brings the back end
// to it as the setter does, its messages and the open tab's answer language alike,
// once, and leaves the file as the person wrote it. A read that reports a language the
// file no longer holds (it loaded the file before a change saved since) leaves the
// back end in the file's.
TEST_F(SettersTest, ALanguageRewrittenInTheFileIsTakenOnceByThePagesNextRead) {
  const std::string head = "default_model = \"loop/m\"\nlanguage = \"zh\"\n" + ProviderTable("loop", "m");
  WriteFile(UserPath(), head + "[desktop]\nlanguage = \"zh\"\n");
  auto plain = std::make_shared<LanguageRecorder>();
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "lang_file";
  tab->place.scope = "project";
  tab->place.workspace_root = work_.path();
  tab->ctrl = plain;
  app_->tab_steps().AddTab(tab);
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  i18n::DetectLanguage("zh");  // as the program's start takes the file's language
  const SettingsScope global{"global", "", ""};
  const std::function<void()> reads[] = {
      [&] { (void)app_->settings().writes().DesktopStartupSettings(); },
      [&] { ASSERT_TRUE(app_->settings().pages().SettingsDomain(global, "general")); }};
  struct Edit {
    const char* written;
    size_t read;
    std::string active, response;
  } edits[] = {{"zh-TW", 0, "zh-TW", "zh-TW"}, {"en", 1, "en", "zh"}, {"zh", 0, "zh", "zh"}, {"zh-TW", 1, "zh-TW", "zh-TW"}};
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.written);
    const std::string text = head + "[desktop]\nlanguage = \"" + e.written + "\"\n";
    WriteFile(UserPath(), text);
    plain->response.reset();
    reads[e.read]();
    EXPECT_EQ(i18n::ActiveLanguage(), e.active);
    EXPECT_EQ(i18n::Say(i18n::text::kIslandWindowTitle),
              e.active == "en" ? "Kestrune floating window" : e.active == "zh" ? "Kestrune 灵动岛" : "Kestrune 靈動島");
    // The person's "language" beside it stays theirs: the tab answers in Chinese,
    // written in the script the interface now shows.
    EXPECT_EQ(plain->response, e.response);
    plain->response.reset();
    for (const auto& read : reads) read();
    EXPECT_EQ(plain->response, std::nullopt) << "taken once";
    EXPECT_EQ(UserFile(), text) << "a read writes nothing";
  }
  ASSERT_FALSE(Setters().SetDesktopLanguage("en"));
  Setters().FollowDesktopLanguage("zh-TW");  // a read that loaded the file before the save
  EXPECT_EQ(i18n::ActiveLanguage(), "en");
  (void)app_->settings().writes().DesktopStartupSettings();
  EXPECT_EQ(i18n::ActiveLanguage(), "en");
  tab->ctrl = nullptr;
  i18n::DetectLanguage("en");
}

// The interface's language on a system of each language, with the environment's
// other language variables unset.
struct SystemLanguage {
  const char* lang;  // LANG
  std::string code;  // the interface's language it names
};
const SystemLanguage kSystems[] = {
    {"en_US.UTF-8", "en"}, {"zh_CN.UTF-8", "zh"}, {"zh_TW.UTF-8", "zh-TW"}, {"C", "en"}};

std::string WindowTitleIn(std::string_view code) {
  return code == "zh" ? "Kestrune 灵动岛" : code == "zh-TW" ? "Kestrune 靈動島" : "Kestrune floating window";
}

// The desktop language edited by hand in the user file (the file as the setter left
// it after a choice of Simplified Chinese, with the general "language" beside it)
// while the program runs: the page's next read of the file brings the back end to
// what the file now means, the system's language where it names none of the three,
// whether the program's start chose Chinese before that read or the person edited
// the file before the first read after the start; and a start with the file so
// edited chooses the same. The messages (a native window's title among them) and the
// language the page is told follow; the file stays as the person wrote it.
TEST_F(SettersTest, ALanguageEditedByHandTurnsTheBackEndToTheFilesOrTheSystemsLanguage) {
  const std::string head = "default_model = \"loop/m\"\nlanguage = \"zh\"\n" + ProviderTable("loop", "m");
  const std::string chinese = head + "[desktop]\nlanguage = \"zh\"\nexpand_thinking = true\n";
  struct Edit {
    const char* name;
    std::string file;
    std::string named;  // the file's language, "" for the system's
  } edits[] = {
      {"the line removed", head + "[desktop]\nexpand_thinking = true\n", ""},
      {"the table removed", head, ""},
      {"emptied", head + "[desktop]\nlanguage = \"\"\n", ""},
      {"a language it has no texts for", head + "[desktop]\nlanguage = \"fr\"\n", ""},
      {"a word the setting does not take", head + "[desktop]\nlanguage = \"zh-CN\"\n", ""},
      {"Traditional", head + "[desktop]\nlanguage = \"zh-TW\"\n", "zh-TW"},
  };
  const SettingsScope global{"global", "", ""};
  const std::function<void()> reads[] = {
      [&] { (void)app_->settings().writes().DesktopStartupSettings(); },
      [&] { ASSERT_TRUE(app_->settings().pages().SettingsDomain(global, "general")); }};
  // A new program on the file as it is now: the start takes its language.
  auto restart = [&] {
    app_->tab_steps().WaitTabTasks();
    for (const auto& tab : app_->tab_registry().OrderedTabs()) {
      if (tab->sink) tab->sink->Detach();
      if (tab->ctrl) tab->ctrl->Close();
      kept_.push_back(tab);
    }
    MakeApp(Seams());
    Start();
    app_->tab_persistence().restore().RestoreOrBuildTabs();
  };
  auto expect_speaks = [&](const std::string& code) {
    EXPECT_EQ(i18n::ActiveLanguage(), code);
    EXPECT_EQ(i18n::Say(i18n::text::kIslandWindowTitle), WindowTitleIn(code));
  };
  for (const SystemLanguage& system : kSystems) {
    SCOPED_TRACE(system.lang);
    ScopedEnv env{{"KESTRUNE_LANG", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                  {"LANG", system.lang}};
    WriteFile(UserPath(), chinese);
    restart();
    expect_speaks("zh");
    for (size_t i = 0; i < std::size(edits); ++i) {
      const Edit& e = edits[i];
      SCOPED_TRACE(e.name);
      const std::string want = e.named.empty() ? system.code : e.named;
      {
        SCOPED_TRACE("edited after the page read the file");
        WriteFile(UserPath(), chinese);
        reads[i % 2]();
        expect_speaks("zh");
        WriteFile(UserPath(), e.file);
        reads[(i + 1) % 2]();
        expect_speaks(want);
        EXPECT_EQ(app_->settings().writes().DesktopStartupSettings().value("desktopLanguage", std::string()), e.named);
        EXPECT_EQ(UserFile(), e.file) << "a read writes nothing";
      }
      {
        SCOPED_TRACE("edited before the first read after the start");
        WriteFile(UserPath(), chinese);
        restart();
        expect_speaks("zh");
        WriteFile(UserPath(), e.file);
        reads[i % 2]();
        expect_speaks(want);
      }
      {
        SCOPED_TRACE("a start on the edited file");
        restart();
        expect_speaks(want);
        for (const auto& read : reads) read();
        expect_speaks(want);
      }
    }
  }
  i18n::DetectLanguage("en");
}

// A file that does not load (half edited by hand) names no language: the back end
// keeps the one it speaks, the page is told that one rather than the system's, and
// once the file loads again the language it names is taken. A start on such a file
// speaks the system's.
TEST_F(SettersTest, AFileThatDoesNotLoadKeepsTheLanguageUntilItLoadsAgain) {
  const std::string head = "default_model = \"loop/m\"\n" + ProviderTable("loop", "m");
  const std::string broken[] = {head + "[desktop\nlanguage = \"en\"\n", head + "[desktop]\nlanguage = 7\n"};
  ScopedEnv env{{"KESTRUNE_LANG", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                {"LANG", "en_US.UTF-8"}};
  const SettingsScope global{"global", "", ""};
  WriteFile(UserPath(), head + "[desktop]\nlanguage = \"zh-TW\"\n");
  Start();
  app_->tab_persistence().restore().RestoreOrBuildTabs();
  (void)app_->settings().writes().DesktopStartupSettings();
  for (const std::string& file : broken) {
    SCOPED_TRACE(file);
    WriteFile(UserPath(), file);
    Json view = app_->settings().writes().DesktopStartupSettings();
    EXPECT_EQ(view.value("desktopLanguage", std::string()), "zh-TW");
    EXPECT_FALSE(app_->settings().pages().SettingsDomain(global, "general"));
    EXPECT_EQ(i18n::ActiveLanguage(), "zh-TW");
    EXPECT_EQ(UserFile(), file);
  }
  WriteFile(UserPath(), head + "[desktop]\n");
  (void)app_->settings().writes().DesktopStartupSettings();
  EXPECT_EQ(i18n::ActiveLanguage(), "en");
  {
    ScopedEnv chinese("LANG", "zh_CN.UTF-8");
    WriteFile(UserPath(), broken[0]);
    app_->tab_persistence().restore().RestoreOrBuildTabs();
    EXPECT_EQ(i18n::ActiveLanguage(), "zh");
    EXPECT_EQ(app_->settings().writes().DesktopStartupSettings().value("desktopLanguage", std::string()), "zh");
  }
  i18n::DetectLanguage("en");
}

// An inactive busy tab refuses the reasoning language; every setter refuses while
// an appearance change is open, and without a configuration home.
TEST_F(SettersTest, RefusalsOfEveryWriteLeaveTheFileAsItWas) {
  WriteProviders();
  auto busy = BusyTab();
  auto idle = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(idle->id));
  Start();
  const std::string before = UserFile();
  EXPECT_EQ(Setters().SetReasoningLanguage("zh").Text(),
            "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing "
            "reasoning language");
  EXPECT_EQ(UserFile(), before);
  ASSERT_FALSE(Setters().SetPlannerModel("other/m")) << "the active tab is idle";
  const std::string saved = UserFile();
  const std::function<Error()> writes[] = {
      [&] { return Setters().SetDefaultModel("loop/m"); },   [&] { return Setters().SetPlannerModel(""); },
      [&] { return Setters().SetSubagentModel("other"); },    [&] { return Setters().SetSubagentEffort(""); },
      [&] { return Setters().SetMaxSubagentDepth(1); },       [&] { return Setters().SetAutoPlan("off"); },
      [&] { return Setters().SetDefaultToolApprovalMode("ask"); },
      [&] { return Setters().SetMemoryCompilerEnabled(true); },
      [&] { return Setters().SetCloseBehavior("quit"); },     [&] { return Setters().SetDisplayMode("compact"); },
      [&] { return Setters().SetStatusBarStyle("icon"); },    [&] { return Setters().SetStatusBarItems({}); },
      [&] { return Setters().SetDesktopLanguage("en"); },     [&] { return Setters().SetDesktopAppearance("dark", ""); },
      [&] { return Setters().SetDesktopLayoutStyle("classic"); }, [&] { return Setters().SetDesktopCheckUpdates(true); },
      [&] { return Setters().SetExpandThinking(true); },      [&] { return Setters().SetAgentParams(0.5, 3, 2, "p"); },
      [&] { return Setters().SetColdResumePrune(true); },     [&] { return Setters().SetReasoningLanguage("en"); },
  };
  app_->settings().appearance().SetAppearanceActiveToken("open-transition");
  for (const auto& write : writes) {
    EXPECT_EQ(write().Text(), "desktop appearance transition is active");
    EXPECT_EQ(UserFile(), saved);
  }
  app_->settings().appearance().SetAppearanceActiveToken("");
  ScopedEnv no_home({{"HOME", std::nullopt}, {"KESTRUNE_HOME", std::nullopt}});
  for (size_t i = 0; i < std::size(writes); ++i) {
    if (i == 0) continue;  // SetDefaultModel moves the tab first; its refusal is the same
    Error err = writes[i]();
    if (i == 5 || i == 19) {  // auto-plan and the reasoning language ask every tab first, and one is busy
      EXPECT_NE(err.Text().find("finish or cancel the current turn"), std::string::npos) << err.Text();
      continue;
    }
    EXPECT_EQ(err.Text(), "cannot resolve user config directory") << i;
  }
  EXPECT_EQ(Setters().SetDefaultModel("loop/m").Text(), "cannot resolve user config directory");
}

TEST_F(SettersTest, AgentParamsAreStoredAsPassedAndTheLayoutKeepsOneSurface) {
  WriteProviders("[desktop]\nexpand_thinking = true\n");
  auto first = Tab();
  auto second = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(second->id));
  Start();
  auto old = second->ctrl;
  ASSERT_FALSE(Setters().SetAgentParams(0.25, -3, 4, "You keep herons."));
  config::AgentConfig agent = Saved().agent;
  EXPECT_EQ(agent.temperature, 0.25);
  EXPECT_EQ(agent.max_steps, -3);
  EXPECT_EQ(agent.planner_max_steps, 4);
  EXPECT_EQ(agent.system_prompt, "You keep herons.");
  ASSERT_NE(second->ctrl, nullptr);
  EXPECT_NE(second->ctrl, old) << "the active tab is rebuilt";
  old = second->ctrl;
  ASSERT_FALSE(Setters().SetColdResumePrune(false));
  EXPECT_EQ(Saved().agent.cold_resume_prune, std::optional<bool>(false));
  EXPECT_NE(second->ctrl, old);

  ASSERT_FALSE(Setters().SetDesktopLayoutStyle("workspace"));
  EXPECT_EQ(config::DesktopLayoutStyle(Saved()), "workbench");
  std::vector<std::string> open;
  for (const auto& tab : app_->tab_registry().OrderedTabs()) open.push_back(tab->id);
  EXPECT_EQ(open, std::vector<std::string>{second->id});
}

// The execution-safety setters: what each stores and that it rebuilds the active
// tab; what each refuses, leaving the file byte for byte as it was and the tab's
// controller untouched.
TEST_F(SettersTest, SafetySettersStoreWhatGovernsTheNextTurnOrRefuseAndWriteNothing) {
  WriteProviders(
      "[network.proxy]\ntype = \"http\"\nserver = \"proxy.example\"\nport = 3128\nusername = \"u\"\n"
      "password = \"keep-me\"\n");
  auto tab = Tab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  auto network = [](std::string mode, std::string url, std::string password) {
    config::NetworkConfig n;
    n.proxy_mode = std::move(mode);
    n.proxy_url = std::move(url);
    n.no_proxy = " localhost ";
    n.proxy.type = " HTTP ";
    n.proxy.server = " proxy.example ";
    n.proxy.port = 3128;
    n.proxy.username = " u ";
    n.proxy.password = std::move(password);
    return n;
  };
  auto sandbox = [](std::string bash, std::string shell) {
    return SettingsSetters::SandboxSettings{
        std::move(bash), true, " /srv/work ", {"  ", "/tmp ", "/tmp"}, std::move(shell)};
  };
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::function<void(const config::Config&)> check;  // nullptr: refused
    std::string err;
  };
  const Case cases[] = {
      {"permission mode", [&] { return Setters().SetPermissionMode(" Deny "); },
       [](const config::Config& c) { EXPECT_EQ(c.permissions.mode, "deny"); }, ""},
      {"permission mode other", [&] { return Setters().SetPermissionMode("yolo"); }, nullptr,
       "permission mode \"yolo\": must be ask|allow|deny"},
      {"a rule into a list named with blanks and capitals",
       [&] { return Setters().AddPermissionRule(" Deny ", " Bash(rm *) "); },
       [](const config::Config& c) { EXPECT_EQ(c.permissions.deny, std::vector<std::string>{"Bash(rm *)"}); }, ""},
      {"the same rule again saves and rebuilds", [&] { return Setters().AddPermissionRule("deny", "Bash(rm *)"); },
       [](const config::Config& c) { EXPECT_EQ(c.permissions.deny, std::vector<std::string>{"Bash(rm *)"}); }, ""},
      {"an unknown list", [&] { return Setters().AddPermissionRule("maybe", "Bash"); }, nullptr,
       "unknown permission list \"maybe\" (want allow|ask|deny)"},
      {"a rule that does not parse", [&] { return Setters().AddPermissionRule("allow", "(src/**)"); }, nullptr,
       "invalid permission rule \"(src/**)\" (want \"ToolName\" or \"ToolName(glob)\")"},
      {"removing a rule not there", [&] { return Setters().RemovePermissionRule("ask", "Read"); },
       [](const config::Config& c) { EXPECT_TRUE(c.permissions.ask.empty()); }, ""},
      {"removing one from an unknown list", [&] { return Setters().RemovePermissionRule("nope", "Read"); }, nullptr,
       "unknown permission list \"nope\" (want allow|ask|deny)"},
      {"removing the rule", [&] { return Setters().RemovePermissionRule("deny", "Bash(rm *)"); },
       [](const config::Config& c) { EXPECT_TRUE(c.permissions.deny.empty()); }, ""},
      {"sandbox, values trimmed", [&] { return Setters().SetSandbox(sandbox(" Enforce ", " BASH ")); },
       [](const config::Config& c) {
         EXPECT_EQ(c.sandbox.bash, "enforce");
         EXPECT_TRUE(c.sandbox.network);
         EXPECT_EQ(c.sandbox.workspace_root, "/srv/work");
         EXPECT_EQ(c.sandbox.allow_write, (std::vector<std::string>{"/tmp", "/tmp"}));
         EXPECT_EQ(c.tools.shell.prefer, "bash");
       },
       ""},
      {"sandbox off", [&] { return Setters().SetSandbox(sandbox("off", "auto")); },
       [](const config::Config& c) { EXPECT_EQ(c.sandbox.bash, "off"); }, ""},
      {"a bash mode that would read as off", [&] { return Setters().SetSandbox(sandbox("enable", "auto")); }, nullptr,
       "sandbox bash mode is invalid"},
      {"a blank bash mode", [&] { return Setters().SetSandbox(sandbox("", "auto")); }, nullptr,
       "sandbox bash mode is invalid"},
      {"an unknown shell", [&] { return Setters().SetSandbox(sandbox("enforce", "zsh")); }, nullptr,
       "sandbox shell is invalid"},
      {"network, a blank password keeps the stored one", [&] { return Setters().SetNetwork(network("custom", "", "")); },
       [](const config::Config& c) {
         EXPECT_EQ(c.network.proxy_mode, "custom");
         EXPECT_EQ(c.network.no_proxy, "localhost");
         EXPECT_EQ(c.network.proxy.type, "http");
         EXPECT_EQ(c.network.proxy.server, "proxy.example");
         EXPECT_EQ(c.network.proxy.username, "u");
         EXPECT_EQ(c.network.proxy.password, "keep-me");
       },
       ""},
      {"network, a new password", [&] { return Setters().SetNetwork(network("custom", "", "n3w-secret")); },
       [](const config::Config& c) { EXPECT_EQ(c.network.proxy.password, "n3w-secret"); }, ""},
      {"network, a URL with a password in it", [&] { return Setters().SetNetwork(network("custom", "http://pu:url-pass@proxy.example:8080", "")); },
       [](const config::Config& c) { EXPECT_EQ(c.network.proxy_url, "http://pu:url-pass@proxy.example:8080"); }, ""},
      {"network, that URL sent back as the view shows it keeps its password",
       [&] { return Setters().SetNetwork(network("custom", "http://pu@proxy.example:8080", "")); },
       [](const config::Config& c) {
         EXPECT_EQ(c.network.proxy_url, "http://pu:url-pass@proxy.example:8080");
         EXPECT_EQ(c.network.proxy.password, "n3w-secret");
       },
       ""},
      {"network, another URL replaces it", [&] { return Setters().SetNetwork(network("custom", "http://proxy.example:8081", "")); },
       [](const config::Config& c) { EXPECT_EQ(c.network.proxy_url, "http://proxy.example:8081"); }, ""},
      {"network, the password cleared alone", [&] { return Setters().ClearNetworkPassword(); },
       [](const config::Config& c) {
         EXPECT_EQ(c.network.proxy.password, "");
         EXPECT_EQ(c.network.proxy.username, "u");
         EXPECT_EQ(c.network.proxy_url, "http://proxy.example:8081");
       },
       ""},
      {"a proxy URL no proxy can be built from",
       [&] { return Setters().SetNetwork(network("custom", "ftp://proxy.example:21", "x")); }, nullptr,
       "network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = UserFile();
    auto old = tab->ctrl;
    Error err = c.call();
    if (!c.check) {
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(UserFile(), before);
      EXPECT_EQ(tab->ctrl, old) << "a refusal rebuilds nothing";
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    c.check(Saved());
    ASSERT_NE(tab->ctrl, nullptr);
    EXPECT_NE(tab->ctrl, old) << "the active tab runs on the saved settings";
  }
  {
    SCOPED_TRACE("a reload rebuilds and writes nothing");
    const std::string before = UserFile();
    auto old = tab->ctrl;
    ASSERT_FALSE(Setters().ReloadSettings());
    EXPECT_NE(tab->ctrl, old);
    EXPECT_EQ(UserFile(), before);
  }
}

TEST_F(SettersTest, ABusyActiveTabRefusesEverySafetySetterAndTheReload) {
  WriteProviders();
  auto tab = BusyTab();
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  Start();
  const std::string before = UserFile();
  auto old = tab->ctrl;
  const std::function<Error()> calls[] = {
      [&] { return Setters().SetPermissionMode("deny"); },
      [&] { return Setters().AddPermissionRule("deny", "Bash"); },
      [&] { return Setters().RemovePermissionRule("deny", "Bash"); },
      [&] { return Setters().ReloadSettings(); },
      [&] { return Setters().SetSandbox({"enforce", false, "", {}, "auto"}); },
      [&] { return Setters().SetNetwork(config::NetworkConfig{}); },
      [&] { return Setters().SetAgentParams(0, 1, 1, ""); },
      [&] { return Setters().SetColdResumePrune(true); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call().Text(),
              "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing "
              "settings");
    EXPECT_EQ(UserFile(), before);
    EXPECT_EQ(tab->ctrl, old);
  }
}

TEST(SettingsModels, DepthAutoPlanModeAndTrimList) {
  struct Depth {
    int64_t in, want;
  } depths[] = {{1, 1}, {0, 2}, {-1, 2}, {2, 2}, {7, 2}};
  for (const auto& d : depths) EXPECT_EQ(DesktopMaxSubagentDepth(d.in), d.want) << d.in;
  struct Mode {
    const char* in;
    const char* want;
  } modes[] = {{"on", "on"}, {" ASK ", "on"}, {"off", "off"}, {"", "off"}, {"maybe", "off"}};
  for (const auto& m : modes) EXPECT_EQ(DesktopAutoPlanMode(m.in), m.want) << m.in;
  EXPECT_EQ(TrimList({"  ", "/tmp ", "/tmp", ""}), (std::vector<std::string>{"/tmp", "/tmp"}));
}

}  // namespace
}  // namespace kestrune::desktop
