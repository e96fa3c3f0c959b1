// The one-setting changes of the settings window in Chromium against the started App:
// a permission rule or mode reaches the active tab at once, the floating status
// window's settings are saved against their revision and read back, the active tab
// switches to student mode from the skills page, project trust goes only to the
// project the hooks page shows, and a window that follows the system tells the back
// end its language.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/env.h"
#include "desktop/bound_services.h"
#include "desktop/island/island_files.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_snapshots.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "hook/trust.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "platform/shell/recording.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

// The environment a row's prepare set for the App; put back however the row ended.
std::unique_ptr<ScopedEnv> ss_env;

// The fixture of this file's rows: the window's recorded dialog is theirs to answer.
class SettersPages : public Scenarios {
 public:
  ~SettersPages() override { ss_env.reset(); }
  void Answering(const std::string& pressed) {
    shell::RecordingWindow::Answers a;
    a.pressed_button = pressed;
    window_.SetAnswers(a);
  }
  std::vector<shell::MessageDialogOptions> Dialogs() const { return window_.MessageDialogs(); }
};

SettersPages& SsFixture(Scenarios& s) {
  return static_cast<SettersPages&>(s);
}

Json SsOpen() {
  return WaitFor("#settings:not([hidden]) .settings-nav-item");
}
Json SsSettled() {
  return WaitFor("#settings .settings-status:not([data-pending])");
}
// Shows a domain page and waits until it has read its view.
Json SsPage(const std::string& id) {
  return Json::array({Click("#settings .settings-nav-item[data-page=" + id + "]"),
                      WaitFor("#settings .settings-page[data-page=" + id + "] [data-revision] > .settings-status"),
                      SsSettled()});
}
Json SsFill(const std::string& field, const std::string& value) {
  return Json{{"fill", {"[data-field=" + field + "]", value}}};
}
Json SsPick(const std::string& field, const std::string& value) {
  return Json{{"select", {"[data-field=" + field + "]", value}}};
}
std::string SsField(const std::string& field) {
  return "[data-field=" + field + "]";
}
void SsOpenSettings(Scenarios& s) {
  ASSERT_FALSE(s.page_.Emit("app:open-settings", Json()));
}
std::string SsState(Scenarios& s, const std::string& name) {
  return s.Dir("state") + "/" + name;
}
std::string SsConfig(Scenarios& s) {
  return s.Read(s.Dir("config") + "/config.toml");
}
void SsAppendConfig(Scenarios& s, const std::string& toml) {
  std::ofstream(s.Dir("config") + "/config.toml", std::ios::app) << toml;
}
size_t SsSnapshots(Scenarios& s) {
  auto snaps = s.app_.settings().pages().ListSettingsSnapshots(desktop::SettingsScope{"global", "", ""});
  EXPECT_TRUE(snaps) << snaps.error().Text();
  return snaps ? snaps->size() : 0;
}

constexpr const char* kSsRules = R"js(() => Object.fromEntries(["allow", "ask", "deny"].map((l) =>
    [l, [...document.querySelectorAll(`.settings-rules[data-list=${l}] li code`)].map((c) => c.textContent)])))js";
constexpr const char* kSsStatus =
    R"js(() => document.querySelector("#settings .settings-page .settings-status")?.textContent ?? "")js";
constexpr const char* kSsNav = R"js(() => [...document.querySelectorAll("#settings .settings-nav-item")]
    .map((b) => b.dataset.page))js";
// The island page's controls by their setting, its revision and status line.
constexpr const char* kSsIsland = R"js(() => {
  const q = (s) => document.querySelector(".island-settings " + s);
  return {
    enabled: q("[data-field=island-enabled]")?.checked ?? null,
    wake: q("[data-field=island-auto-wake]")?.checked ?? null,
    snap: q("[data-field=island-auto-snap]")?.checked ?? null,
    skin: q("[data-field=island-skin]")?.value ?? null,
    revision: document.querySelector(".island-settings")?.dataset.revision ?? "",
    status: q(".settings-status")?.textContent ?? "",
    failed: q(".settings-status")?.classList.contains("settings-status-failed") ?? false,
  };
})js";
// A page's labels, title and text, and the window's name for the island page.
constexpr const char* kSsTexts = R"js(() => ({
  title: document.querySelector(".settings-page h2")?.textContent ?? "",
  labels: [...document.querySelectorAll(".settings-page .settings-label")].map((e) => e.textContent.trim()),
  text: document.querySelector(".settings-page")?.innerText ?? "",
  nav: document.querySelector(".settings-nav-item[data-page=dynamic-island]")?.textContent ?? "",
}))js";
Json SsIslandPage() {
  return Json::array({Click("#settings .settings-nav-item[data-page=dynamic-island]"),
                      WaitFor(".island-settings[data-revision] [data-field=island-skin]"), SsSettled()});
}

const void* ss_controller_before = nullptr;

// A tab's controller, rebuilt since the row began and ready again.
void SsExpectRebuilt(Scenarios& s) {
  auto tab = s.GlobalTab();
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return s.Listed(tab->id).ready; }));
  EXPECT_NE(tab->ctrl.get(), ss_controller_before);
}

// A project whose own hook the hooks page shows, opened as the active tab.
std::string SsProjectWithHook(Scenarios& s, const std::string& name) {
  const std::string project = s.Dir(name);
  std::filesystem::create_directories(project + "/.kestrune");
  s.Write(project + "/.kestrune/settings.json",
          R"({"hooks": {"Stop": [{"command": "echo )" + name + R"( done"}]}})");
  auto opened = s.app_.tab_runtimes().opening().OpenProjectTab(project, "");
  if (!opened) {
    ADD_FAILURE() << opened.error().Text();
    return project;
  }
  EXPECT_TRUE(desktop::testing::WaitUntil([&] { return s.Listed(opened->id).ready; }));
  return project;
}

// A whole bot section, switched on, sent through the page's bridge: what the back end
// answered.
constexpr const char* kSsWholeBotSection = R"js(() => kestrune.call("SetBotSettings", {
    enabled: true, model: "", toolApprovalMode: "yolo", maxSteps: 5, debounceMs: 0, queueMode: "",
    queueCap: 0, queueDrop: "", ignoreSelfMessages: true, allowlist: [], connections: [] })
  .then(() => "accepted", (e) => (e instanceof Error ? e.message : String(e))))js";
// The settings file as the row found it.
std::string ss_config_before;

const Scenario kSettersRows[] = {
    // SetBotSettings: the page never calls it, the bots page saves through its own
    // form; sent anyway, it is refused whatever it carries and writes nothing, and a
    // student tab is refused the bot settings altogether.
    {"TheWholeBotSectionIsRefusedAndAStudentTabIsRefusedBotSettings",
     [](Scenarios& s) { ss_config_before = SsConfig(s); },
     {Steps({WaitText(".status-ready", "Ready"), Eval(kSsWholeBotSection)}),
      Steps({WaitText(".status-ready", "Ready"), Eval(kSsWholeBotSection)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], "legacy bot settings write is unavailable");
       EXPECT_EQ(runs[1].results[0], "bot settings unavailable");
       EXPECT_EQ(SsConfig(s), ss_config_before);
     },
     nullptr,
     nullptr,
     [](Scenarios& s, size_t) {
       ASSERT_FALSE(s.app_.tab_agent_settings().SetStudentModeForTab(s.GlobalID(), true));
       ASSERT_TRUE(desktop::testing::WaitUntil([&] { return s.Listed(s.GlobalID()).ready; }));
     }},
    // AddPermissionRule: the rule saved on the page governs the very next turn.
    {"AnAllowRuleAddedOnThePageLetsTheNextTurnRunItsCommandWithoutAReload",
     [](Scenarios& s) {
       ss_controller_before = s.GlobalTab()->ctrl.get();
       s.model_.Push(ToolCall("p1", "bash", Bash("mkdir ss-allowed")));
       s.model_.Push(Answer("", {"Made it."}));
       SsOpenSettings(s);
     },
     {Steps({SsOpen(), SsPage("permissions"), SsFill("permissions-allow-new", " Bash(mkdir:*) "),
             Click(SsField("permissions-allow-add")), WaitText(".settings-status", "The active tab now runs on it"),
             SsSettled(), Eval(kSsRules), Eval(kSsStatus), Click("#settings .settings-back"),
             WaitFor("#workbench:not([hidden])"), WaitText(".status-ready", "Ready"), Type("make the folder"),
             WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       EXPECT_EQ(r[0]["allow"], Json::array({"Bash(mkdir:*)"})) << r[0];
       EXPECT_EQ(r[1], "Saved. The active tab now runs on it.") << r[1];
       // Asked nothing: the tab was rebuilt on the rule, with no reload pressed.
       EXPECT_EQ(runs[0].observed["cards"], Json::array()) << runs[0].observed["cards"];
       EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/ss-allowed"));
       EXPECT_NE(runs[0].calls.dump().find("AddPermissionRule"), std::string::npos);
       EXPECT_EQ(runs[0].calls.dump().find("ReloadSettings"), std::string::npos);
       // Stored once, with the snapshot of the typed change before it.
       const std::string cfg = SsConfig(s);
       EXPECT_NE(cfg.find("allow = [\"Bash(mkdir:*)\"]"), std::string::npos) << cfg;
       EXPECT_EQ(SsSnapshots(s), 1u);
     }},
    // RemovePermissionRule and SetPermissionMode, each followed by the tab's rebuild.
    {"ARemovedRuleAndANewModeAreStoredAndTheTabIsRebuiltOnThem",
     [](Scenarios& s) {
       SsAppendConfig(s, "\n[permissions]\nmode = \"ask\"\ndeny = [\"Bash(rm:*)\", \"Bash(curl:*)\"]\n");
       ss_controller_before = s.GlobalTab()->ctrl.get();
       SsOpenSettings(s);
     },
     {Steps({SsOpen(), SsPage("permissions"),
             Click(".settings-rules[data-list=deny] li:has-text('Bash(rm:*)') .settings-rule-remove"),
             WaitText(".settings-status", "The active tab now runs on it"), SsSettled(), Eval(kSsRules),
             SsPick("permissions-mode", "deny"), WaitText(".settings-status", "The active tab now runs on it"),
             SsSettled(), Eval(kSsRules)}),
      // The page read again shows what the file holds.
      Steps({Click(".open-settings"), SsOpen(), SsPage("permissions"), Eval(kSsRules),
             Eval(R"js(() => document.querySelector("[data-field=permissions-mode]").value)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0]["deny"], Json::array({"Bash(curl:*)"})) << runs[0].results[0];
       EXPECT_EQ(runs[1].results[0]["deny"], Json::array({"Bash(curl:*)"})) << runs[1].results[0];
       EXPECT_EQ(runs[1].results[1], "deny");
       const std::string calls = runs[0].calls.dump();
       EXPECT_NE(calls.find("RemovePermissionRule"), std::string::npos) << calls;
       EXPECT_NE(calls.find("SetPermissionMode"), std::string::npos) << calls;
       const std::string cfg = SsConfig(s);
       EXPECT_TRUE(std::regex_search(cfg, std::regex(R"(\nmode\s*=\s*"deny")"))) << cfg;
       EXPECT_NE(cfg.find("deny = [\"Bash(curl:*)\"]"), std::string::npos) << cfg;
       EXPECT_EQ(cfg.find("Bash(rm:*)"), std::string::npos) << cfg;
       SsExpectRebuilt(s);
     }},
    // A list written by hand with a rule twice: the page removes one entry, and its
    // setter, which would remove the next equal one too, is not called.
    {"ARuleListedTwiceByHandLosesOnlyTheEntryRemoved",
     [](Scenarios& s) {
       SsAppendConfig(s, "\n[permissions]\nask = [\"Bash(ls)\", \"Bash(ls)\", \"Read\"]\n");
       ss_controller_before = s.GlobalTab()->ctrl.get();
       SsOpenSettings(s);
     },
     {Steps({SsOpen(), SsPage("permissions"), WaitCount(".settings-rules[data-list=ask] li", 3),
             Click(".settings-rules[data-list=ask] li:nth-child(1) .settings-rule-remove"),
             WaitText(".settings-status", "The active tab now runs on it"), SsSettled(), Eval(kSsRules)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0]["ask"], Json::array({"Bash(ls)", "Read"})) << runs[0].results[0];
       EXPECT_EQ(runs[0].calls.dump().find("RemovePermissionRule"), std::string::npos);
       EXPECT_NE(SsConfig(s).find("ask = [\"Bash(ls)\", \"Read\"]"), std::string::npos) << SsConfig(s);
       SsExpectRebuilt(s);
     }},
    // A tab busy with a turn keeps running on what it had: the rule is saved, the page
    // says the tab does not use it yet, and the reload applies it once the turn ended.
    {"ARuleAddedWhileATurnRunsIsSavedAndReachesTheTabAtTheReload",
     [](Scenarios& s) { s.model_.Push(HeldAnswer({"Working on it. "}, {"Finished."})); },
     {Steps({WaitText(".status-ready", "Ready"), Type("work"), WaitText(".msg-assistant", "Working on it."),
             Click(".open-settings"), SsOpen(), SsPage("permissions"), SsFill("permissions-deny-new", "Bash(curl:*)"),
             Click(SsField("permissions-deny-add")), WaitText(".settings-status", "does not use it yet"), SsSettled(),
             Eval(kSsStatus), Eval(kSsRules), Json{{"fetch", "$RELEASE"}}, Click("#settings .settings-back"), WaitCount(".turn-end", 1),
             WaitText(".status-ready", "Ready"), Click(".open-settings"), SsOpen(), SsPage("permissions"),
             Click(SsField("permissions-reload")), WaitText(".settings-status", "The active tab now runs"), SsSettled()})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const std::string said = runs[0].results[0];
       EXPECT_NE(said.find("finish or cancel the current turn"), std::string::npos) << said;
       EXPECT_EQ(runs[0].results[1]["deny"], Json::array({"Bash(curl:*)"})) << runs[0].results[1];
       EXPECT_NE(SsConfig(s).find("deny = [\"Bash(curl:*)\"]"), std::string::npos) << SsConfig(s);
       EXPECT_EQ(runs[0].observed["answers"], Json::array({"Working on it. Finished."}));
     }},
    // DynamicIslandSettings and SetDynamicIslandSettings: each switch is saved, with
    // its revision, and a later page load shows what the island's file holds.
    {"TheFloatingWindowsSettingsAreSavedAndShownAgainAfterAReload",
     SsOpenSettings,
     {Steps({SsOpen(), SsIslandPage(), Eval(kSsIsland), Click(SsField("island-auto-wake")), SsSettled(),
             Click(SsField("island-auto-snap")), SsSettled(), SsPick("island-skin", "vorl"), SsSettled(),
             Click(SsField("island-enabled")), SsSettled(), Eval(kSsIsland)}),
      Steps({Click(".open-settings"), SsOpen(), SsIslandPage(), Eval(kSsIsland)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const bool built = desktop::DynamicIslandEnabledInBuild();
       const Json& first = runs[0].results[0];
       EXPECT_EQ(first["wake"], true) << first;
       EXPECT_EQ(first["snap"], true) << first;
       EXPECT_EQ(first["skin"], "icy") << first;
       EXPECT_EQ(first["revision"], "1") << first;
       const Json& saved = runs[0].results[1];
       EXPECT_EQ(saved["revision"], "5") << saved;
       // A build with the window starts with it on, so the switch turns it off; a build
       // without it keeps it off and says why the switch went back.
       EXPECT_EQ(first["enabled"], built) << first;
       EXPECT_EQ(saved["enabled"], false) << saved;
       EXPECT_EQ(saved["status"], built ? "Saved." : "Saved, but this build of Kestrune has no floating status window, so it stays off.")
           << saved;
       const Json& again = runs[1].results[0];
       EXPECT_EQ(again["wake"], false) << again;
       EXPECT_EQ(again["snap"], false) << again;
       EXPECT_EQ(again["skin"], "vorl") << again;
       EXPECT_EQ(again["revision"], "5") << again;
       const Json file = Json::parse(s.Read(SsState(s, "dynamic-island/settings.json")));
       EXPECT_EQ(file["revision"], 5) << file;
       EXPECT_EQ(file["autoWake"], false) << file;
       EXPECT_EQ(file["autoSnap"], false) << file;
       EXPECT_EQ(file["skin"], "vorl") << file;
       EXPECT_EQ(file["enabled"], false) << file;
       EXPECT_EQ(std::filesystem::status(SsState(s, "dynamic-island/settings.json")).permissions() &
                     std::filesystem::perms::all,
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
     }},
    // Saved meanwhile from elsewhere: the page's change is refused, the page shows the
    // other change, and the change made again lands.
    {"AnIslandPageOutdatedByAnotherSaveIsToldAndShowsTheSavedSettings",
     SsOpenSettings,
     {Steps({SsOpen(), SsIslandPage(),
             Eval(R"js(() => kestrune.call("DynamicIslandSettings").then((v) =>
                 kestrune.call("SetDynamicIslandSettings", {...v, skin: "vorl"})))js"),
             Click(SsField("island-auto-snap")), WaitText(".island-settings .settings-status", "changed elsewhere"),
             SsSettled(), Eval(kSsIsland), Click(SsField("island-auto-snap")),
             WaitText(".island-settings .settings-status", "Saved."), SsSettled(), Eval(kSsIsland)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& told = runs[0].results[1];
       EXPECT_EQ(told["failed"], true) << told;
       EXPECT_EQ(told["skin"], "vorl") << told;
       EXPECT_EQ(told["snap"], true) << told;
       EXPECT_EQ(told["revision"], "2") << told;
       const Json& landed = runs[0].results[2];
       EXPECT_EQ(landed["snap"], false) << landed;
       const Json file = Json::parse(s.Read(SsState(s, "dynamic-island/settings.json")));
       EXPECT_EQ(file["skin"], "vorl") << file;
       EXPECT_EQ(file["autoSnap"], false) << file;
       EXPECT_EQ(file["revision"], 3) << file;
     }},
    // The same in a Simplified Chinese window, where the back end says the refusal in
    // Chinese: the page knows it by its kind, shows the other change and says so in
    // Chinese, with no notice of a failure; the change made again lands.
    {"AnIslandPageOutdatedInAChineseWindowIsToldInChinese",
     SsOpenSettings,
     {Steps({SsOpen(), SsIslandPage(),
             Eval(R"js(() => kestrune.call("DynamicIslandSettings").then((v) =>
                 kestrune.call("SetDynamicIslandSettings", {...v, skin: "vorl"})))js"),
             Click(SsField("island-auto-snap")), WaitText(".island-settings .settings-status", "已在别处被更改"),
             SsSettled(), Eval(kSsIsland), Click(SsField("island-auto-snap")),
             WaitText(".island-settings .settings-status", "已保存"), SsSettled(), Eval(kSsIsland)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& told = runs[0].results[1];
       EXPECT_EQ(told["status"], "这些设置已在别处被更改；页面现在显示当前的设置。请重新进行更改。") << told;
       EXPECT_EQ(told["failed"], true) << told;
       EXPECT_EQ(told["skin"], "vorl") << told;
       EXPECT_EQ(told["revision"], "2") << told;
       std::vector<Json> refused;
       for (const auto& c : runs[0].sent) {
         if (c["name"] != "SetDynamicIslandSettings") continue;
         Json answer = Json::parse(c.value("answer", "{}"), nullptr, false);
         if (answer.contains("error")) refused.push_back(std::move(answer));
       }
       ASSERT_EQ(refused.size(), 1u) << runs[0].sent.dump(1);
       EXPECT_EQ(refused[0].value("error", ""), "悬浮状态窗口的设置已被更改；请重新读取后再保存") << refused[0];
       EXPECT_EQ(refused[0].value("kind", ""), "island-settings-changed") << refused[0];
       EXPECT_EQ(runs[0].results[2]["snap"], false) << runs[0].results[2];
       const Json file = Json::parse(s.Read(SsState(s, "dynamic-island/settings.json")));
       EXPECT_EQ(file["autoSnap"], false) << file;
       EXPECT_EQ(file["revision"], 3) << file;
     },
     nullptr,
     [](Scenarios& s) {
       const std::string path = s.Dir("config") + "/config.toml";
       std::string text = s.Read(path);
       const auto at = text.find("[desktop]\n");
       ASSERT_NE(at, std::string::npos) << text;
       std::ofstream(path, std::ios::binary) << text.insert(at + 10, "language = \"zh\"\n");
     }},
    // The island's own "settings" action asks the main window for this page.
    {"TheIslandsSettingsActionOpensItsPage",
     [](Scenarios& s) { ASSERT_FALSE(s.page_.Emit("app:open-settings", Json{{"page", "dynamic-island"}})); },
     {Steps({WaitFor("#settings:not([hidden]) .settings-page[data-page=dynamic-island] .island-settings[data-revision]"),
             Eval(R"js(() => document.querySelector(".settings-nav-item.active")?.dataset.page ?? "")js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) { EXPECT_EQ(runs[0].results[0], "dynamic-island"); }},
    // SetStudentMode: the skills page switches the active tab, the window then offers
    // the student pages only, and the switch back offers them all again.
    {"TheSkillsPageSwitchesTheActiveTabIntoStudentModeAndBack",
     [](Scenarios& s) {
       ss_controller_before = s.GlobalTab()->ctrl.get();
       SsOpenSettings(s);
     },
     {Steps({SsOpen(), Click("#settings .settings-nav-item[data-page=skills]"), WaitFor(SsField("student-mode")),
             Click(SsField("student-mode")), WaitFor(".skills-student"), Eval(kSsNav),
             Eval(R"js(() => document.querySelector("[data-field=student-mode]").checked)js")}),
      Steps({Click(".open-settings"), SsOpen(), Click("#settings .settings-nav-item[data-page=skills]"),
             WaitFor(SsField("student-mode") + ":checked"), Click(SsField("student-mode")),
             WaitFor(".settings-nav-item[data-page=general]"), Eval(kSsNav)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto student = runs[0].results[0].get<std::vector<std::string>>();
       EXPECT_EQ(student, (std::vector<std::string>{"models", "skills"}));
       EXPECT_EQ(runs[0].results[1], true);
       const auto standard = runs[1].results[0].get<std::vector<std::string>>();
       EXPECT_NE(std::find(standard.begin(), standard.end(), "bots"), standard.end()) << runs[1].results[0];
       EXPECT_NE(runs[0].calls.dump().find("SetStudentMode\""), std::string::npos) << runs[0].calls;
       // Each switch built the tab anew, and the tabs file holds the mode that stands.
       auto tab = s.GlobalTab();
       EXPECT_FALSE(s.Listed(tab->id).student_mode);
       EXPECT_NE(tab->ctrl.get(), ss_controller_before);
       const Json tabs = Json::parse(s.Read(SsState(s, "desktop-tabs.json")));
       EXPECT_NE(tabs.dump().find("\"skillProfile\":\"standard\""), std::string::npos) << tabs;
     }},
    // A busy tab refuses the switch: the switch shows the mode that still holds and
    // the page says why.
    {"ABusyTabRefusesStudentModeAndTheSwitchShowsTheModeThatHolds",
     [](Scenarios& s) { s.model_.Push(HeldAnswer({"Working on it. "}, {"Finished."})); },
     {Steps({WaitText(".status-ready", "Ready"), Type("work"), WaitText(".msg-assistant", "Working on it."),
             Click(".open-settings"), SsOpen(), Click("#settings .settings-nav-item[data-page=skills]"),
             WaitFor(SsField("student-mode")), Click(SsField("student-mode")),
             WaitText(".skills-settings .settings-status", "finish or cancel"),
             WaitFor(SsField("student-mode") + ":not(:checked):not([disabled])"), Eval(kSsNav),
             Json{{"fetch", "$RELEASE"}}, Click("#settings .settings-back"), WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto nav = runs[0].results[0].get<std::vector<std::string>>();
       EXPECT_NE(std::find(nav.begin(), nav.end(), "general"), nav.end()) << runs[0].results[0];
       EXPECT_FALSE(s.Listed(s.GlobalID()).student_mode);
       EXPECT_EQ(s.Read(SsState(s, "desktop-tabs.json")).find("\"studentMode\":true"), std::string::npos);
     },
     "Switching student mode failed: finish or cancel the current turn"},
    // TrustProjectHooks: the trust goes to the active tab's project the page shows,
    // after the window's dialog listed its hook.
    {"TrustGoesToTheActiveProjectThePageShows",
     [](Scenarios& s) {
       SsProjectWithHook(s, "alpha");
       SsFixture(s).Answering("Trust");
       SsOpenSettings(s);
     },
     {Steps({SsOpen(), Click("#settings .settings-nav-item[data-page=hooks]"), WaitFor(".hooks-untrusted button"),
             Click(".hooks-untrusted button"), WaitFor(".hooks-trusted"),
             WaitText(".hooks-page .settings-status", "is trusted")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_NE(runs[0].calls.dump().find("TrustProjectHooks\""), std::string::npos) << runs[0].calls;
       EXPECT_TRUE(hook::IsTrusted(s.Dir("alpha"), ""));
       const auto dialogs = SsFixture(s).Dialogs();
       ASSERT_EQ(dialogs.size(), 1u);
       EXPECT_NE(dialogs[0].message.find("echo alpha done"), std::string::npos) << dialogs[0].message;
     }},
    // Another project became active after the page read its hooks: nothing is trusted,
    // and the page shows the project that is active now.
    {"TrustIsNotGivenToAProjectThePageDidNotShow",
     [](Scenarios& s) {
       SsProjectWithHook(s, "alpha");
       SsFixture(s).Answering("Trust");
       SsOpenSettings(s);
     },
     {Steps({SsOpen(), Click("#settings .settings-nav-item[data-page=hooks]"), WaitFor(".hooks-untrusted button"),
             Eval(R"js((p) => kestrune.call("OpenProjectTab", p, ""))js", "$ROOT/beta"),
             Click(".hooks-untrusted button"), WaitText(".hooks-page .settings-status", "another project"),
             Eval(R"js(() => document.querySelector(".hooks-path")?.textContent ?? "")js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_FALSE(hook::IsTrusted(s.Dir("alpha"), ""));
       EXPECT_FALSE(hook::IsTrusted(s.Dir("beta"), ""));
       EXPECT_TRUE(SsFixture(s).Dialogs().empty());
       EXPECT_NE(runs[0].results.back().get<std::string>().find("beta"), std::string::npos) << runs[0].results;
     },
     nullptr,
     [](Scenarios& s) { s.Dir("beta/.kestrune"); }},
    // The scope chosen twice, the first choice's read answered last: the page keeps the
    // hooks of the scope its control shows, which a save would write.
    {"AnEarlierScopesReadAnsweredLateLeavesTheHooksOfTheScopeChosenLast",
     [](Scenarios& s) {
       SsProjectWithHook(s, "alpha");
       s.page_.SetHeldAnswers({"HooksSettings"});
       SsOpenSettings(s);
     },
     {Steps({SsOpen(), Click("#settings .settings-nav-item[data-page=hooks]"), WaitText(".hooks-path", "alpha"),
             Json{{"hold", "HooksSettings"}}, Json{{"select", {".hooks-page select", "global"}}},
             WaitHeld("HooksSettings", 1), Json{{"pass", "HooksSettings"}},
             // The project's hooks drawn before the choice stay until its read answers:
             // the late answer is let go once the page handled that read.
             Eval(R"js(() => { window.__passedBefore = window.__handledAnswers.get("HooksSettings") ?? 0; return true; })js"),
             Json{{"select", {".hooks-page select", "project"}}},
             Eval(R"js(() => new Promise((done) => {
               const look = () => ((window.__handledAnswers.get("HooksSettings") ?? 0) > window.__passedBefore ? done(true) : setTimeout(look, 10));
               look();
             }))js"),
             WaitFor(".hooks-trusted, .hooks-untrusted"),
             Eval(R"js(() => { window.__lateBefore = window.__handledAnswers.get("HooksSettings") ?? 0; return true; })js"),
             Json{{"releaseFirst", "HooksSettings"}},
             Eval(R"js(() => new Promise((done) => {
               const look = () => ((window.__handledAnswers.get("HooksSettings") ?? 0) > window.__lateBefore ? done(true) : setTimeout(look, 10));
               look();
             }))js"),
             Eval(R"js(() => ({
               scope: document.querySelector(".hooks-page select").value,
               path: document.querySelector(".hooks-path")?.textContent ?? "",
               commands: [...document.querySelectorAll(".hook-row input")].map((i) => i.value).filter((v) => v.includes("done")),
             }))js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 5u) << r;
       EXPECT_EQ(r[4]["scope"], "project") << r[4];
       EXPECT_NE(r[4]["path"].get<std::string>().find(s.Dir("alpha")), std::string::npos) << r[4];
       EXPECT_EQ(r[4]["commands"], Json::array({"echo alpha done"})) << r[4];
       // The late answer was the global scope's.
       bool global = false;
       for (const Json& call : runs[0].sent)
         if (call.value("name", "") == "HooksSettings" && call.value("args", Json::array()) == Json::array({"global"}))
           global = true;
       EXPECT_TRUE(global) << "the global scope was never read";
     }},
    // SetTrayLocale: following the system, the back end speaks the window's language
    // rather than the one its environment names.
    {"AWindowFollowingTheSystemTellsTheBackEndItsLanguage",
     [](Scenarios& s) { SsOpenSettings(s); },
     {Steps({SsOpen(), SsPage("general"), SsPick("general-language", "en"), SsSettled(),
             SsPick("general-language", "auto"), SsSettled(),
             Eval("() => navigator.language")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const std::string window = runs[0].results[0];
       const bool chinese = window.rfind("zh", 0) == 0;
       EXPECT_NE(runs[0].calls.dump().find("SetTrayLocale"), std::string::npos) << runs[0].calls;
       // The environment says Chinese; a window in English has the back end in English.
       const std::string expected = chinese ? i18n::detail::SimplifiedChineseTexts().ArgModelCurrent
                                            : i18n::detail::EnglishTexts().ArgModelCurrent;
       EXPECT_EQ(i18n::Current().ArgModelCurrent, expected);
       EXPECT_NE(i18n::Current().ArgModelCurrent, i18n::detail::SimplifiedChineseTexts().ArgModelCurrent == expected
                                                        ? i18n::detail::EnglishTexts().ArgModelCurrent
                                                        : i18n::detail::SimplifiedChineseTexts().ArgModelCurrent);
       ss_env.reset();
       (void)i18n::DetectLanguage("en");
       EXPECT_NE(SsConfig(s).find("[desktop]"), std::string::npos);
     },
     nullptr,
     [](Scenarios&) { ss_env = std::make_unique<ScopedEnv>("KESTRUNE_LANG", "zh"); }},
    // The new controls speak the desktop language, as every page does; the back end's
    // words stay as they came.
    {"TheNewControlsFollowTheDesktopLanguage",
     SsOpenSettings,
     {Steps({SsOpen(), SsPage("general"), SsPick("general-language", "zh"),
             WaitText("#settings .settings-header h1", "设置"), SsSettled(),
             Click("#settings .settings-nav-item[data-page=dynamic-island]"),
             WaitFor(".island-settings[data-revision]"), Eval(kSsTexts),
             Click("#settings .settings-nav-item[data-page=skills]"), WaitFor(SsField("student-mode")),
             Eval(kSsTexts), SsPage("permissions"), Eval(kSsTexts)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       EXPECT_EQ(r[0]["title"], "悬浮状态窗口") << r[0];
       EXPECT_EQ(r[0]["labels"], Json::array({"显示悬浮状态窗口", "任务开始或需要你时唤醒它", "松开时贴靠到最近的屏幕边缘", "样式"}))
           << r[0];
       EXPECT_NE(r[1]["labels"].dump().find("此标签页的学生模式"), std::string::npos) << r[1];
       EXPECT_NE(r[2]["text"].get<std::string>().find("这里的更改会立即应用到当前标签页"), std::string::npos) << r[2];
       EXPECT_EQ(r[0]["nav"].get<std::string>(), "悬浮状态窗口");
       (void)i18n::DetectLanguage("en");
     }},
};

TEST_P(SettersPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Settings, SettersPages, ::testing::ValuesIn(kSettersRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
