// The network, snapshots, diagnostics and bots pages of the settings window against
// the started App: a proxy port change that is snapshotted and restored after the
// native confirmation, write-only secrets that never reach the page, a manual
// snapshot taken and deleted, the diagnostics' way to the page they name, hostile
// settings texts in a snapshot's change list that stay text, and a restored language
// that the window, the workbench and the back end take at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/credentials.h"
#include "config/load.h"
#include "desktop/island/island_language.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_snapshot_operations.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "i18n/language.h"
#include "i18n/shown.h"
#include "pagetest/page_scenarios.h"

namespace kestrune::frontend::testing {
namespace {

// The native dialogs are the window's; the rows set how they are answered.
class SnapPages : public Scenarios {
 public:
  using LiveApp::window_;
  using PrivateRootsTest::State;
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  void Append(const std::string& toml) { Write(ConfigPath(), Read(ConfigPath()) + toml); }
  // Puts lines at the top of the user file's desktop table.
  void IntoDesktop(const std::string& lines) {
    std::string text = Read(ConfigPath());
    const size_t at = text.find("[desktop]\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + 10, lines);
    Write(ConfigPath(), text);
  }
};

desktop::SettingsScope SnapGlobal() {
  desktop::SettingsScope global;
  global.kind = "global";
  return global;
}

SnapPages& SnapFixture(Scenarios& s) { return static_cast<SnapPages&>(s); }

void SnapOpenSettings(Scenarios& s) { ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object())); }

void SnapPressOnDialogs(Scenarios& s, const std::string& button) {
  shell::RecordingWindow::Answers answers;
  answers.pressed_button = button;
  SnapFixture(s).window_.SetAnswers(std::move(answers));
}

Json SnapPage(const std::string& id) {
  return Json::array({Click(".settings-nav-item[data-page=" + id + "]"), WaitFor(".settings-page[data-page=" + id + "]")});
}

constexpr const char* kSnapStatus = ".settings-page .settings-status";
constexpr const char* kSnapPort = ".settings-page input[aria-label='Proxy port']";
constexpr const char* kSnapProxySecret = "proxy-pass-5521";
constexpr const char* kSnapBotSecret = "bot-secret-8813";
// A reason no snapshot may carry, and markup if it were ever drawn as such.
constexpr const char* kSnapHostile = "<img src=x onerror=\"window.__pwned.push('reason')\">";

// What the page holds as text, in its inputs and in every answer of the views the
// pages read: where a secret must never be.
constexpr const char* kSnapEverything = R"js(async () => {
  const g = { kind: "global" };
  const answers = await Promise.all([
    kestrune.call("Settings"),
    kestrune.call("SettingsDomain", g, "network"),
    kestrune.call("ListSettingsSnapshots", g),
    kestrune.call("DesktopStartupSettings"),
  ]);
  const inputs = [...document.querySelectorAll("input")].map((i) => i.value + " " + i.placeholder);
  return document.documentElement.outerHTML + "\n" + inputs.join("\n") + "\n" + JSON.stringify(answers);
})js";

constexpr const char* kSnapList = R"js(() => [...document.querySelectorAll(".snapshot")].map((s) => ({
  reason: s.querySelector(".snapshot-reason").textContent,
  kind: s.querySelector(".snapshot-kind").textContent,
  changes: [...s.querySelectorAll(".snapshot-changes li")].map((c) => c.textContent),
})))js";

// A language as the window says its words: the file's value, and what the window,
// the snapshots page and the workbench read in it.
struct SnapLanguage {
  const char* stored;  // as the row starts: "" follows the system (English here)
  const char* chosen;  // as the general page's select names it
  const char* agents;  // the agents' answer language the setter keeps beside the stored one
  const char* tag;     // the window's language tag
  const char *settings, *nav, *take, *manual, *automatic, *restore, *restored, *hint, *ready;
};
const SnapLanguage kSnapEnglish = {"", "en", "", "en", "Settings", "Snapshots", "Take a snapshot now", "manual", "automatic",
                                   "Restore",
                                   "The settings were restored. Open tabs take the restored settings at their next build.",
                                   "Type your message first; the knowledge base is searched for its words.", "Ready"};
const SnapLanguage kSnapSimplified = {"zh", "zh", "zh", "zh-CN", "设置", "快照", "立即拍摄快照", "手动", "自动", "恢复",
                                      "设置已恢复。已打开的标签页将在下次构建时使用恢复后的设置。",
                                      "请先输入你的消息；知识库会按其中的词语查找。", "就绪"};

// What the window says of itself, the snapshots page and the notices; then the workbench.
constexpr const char* kSnapWords = R"js(() => {
  const q = (s) => document.querySelector(s)?.textContent ?? "";
  return {
    heading: q("#settings .settings-header h1"), nav: q("#settings .settings-nav-item[data-page=snapshots]"),
    title: q("#settings .settings-page h2"), take: q(".snapshot-create"), status: q(".settings-page .settings-status"),
    kinds: [...document.querySelectorAll(".snapshot .snapshot-kind")].map((k) => k.textContent),
    lang: document.querySelector("#settings").lang,
    notices: [...document.querySelectorAll("#notices .notice span")].map((n) => n.textContent),
  };
})js";
constexpr const char* kSnapWorkbench = R"js(() => ({
  ready: document.querySelector(".status-ready")?.textContent ?? "",
  notices: [...document.querySelectorAll("#notices .notice span")].map((n) => n.textContent),
}))js";

// A snapshot taken in one language, the language then changed on the general page,
// and the snapshot restored: the window, its notices, the workbench behind it and the
// back end speak the language restored, as they do after a change on the general page.
Scenario SnapRestoresLanguage(const char* name, SnapLanguage was, SnapLanguage then) {
  return {
      name,
      // The confirmation is asked in the language the window has then.
      [then](Scenarios& s) { SnapPressOnDialogs(s, then.restore); },
      {Steps({WaitFor("#workbench:not([hidden])"), WaitText(".status-ready", was.ready), Click("#composer .use-knowledge"),
              WaitText("#notices .notice", was.hint), Click(".open-settings"),
              WaitFor("#settings:not([hidden]) .settings-nav-item"), SnapPage("snapshots"), WaitFor(".snapshot-none"),
              Click(".snapshot-create"), WaitText(".snapshot .snapshot-kind", was.manual),
              SnapPage("general"), WaitFor(".settings-general[data-revision] .settings-status:not([data-pending])"),
              Json{{"select", {"[data-field=general-language]", then.chosen}}},
              WaitText("#settings .settings-header h1", then.settings), WaitAnswered("SetDesktopLanguage", 1),
              WaitFor(".settings-general .settings-status:not([data-pending])"),
              SnapPage("snapshots"), WaitText(".snapshot .snapshot-kind", then.manual), Eval(kSnapWords),
              Click(".snapshot .snapshot-restore"), WaitText(kSnapStatus, was.restored), Eval(kSnapWords),
              Click("#settings .settings-back"), WaitFor("#settings[hidden]"), WaitText(".status-ready", was.ready),
              Eval(kSnapWorkbench), Click("#notices .notice .notice-close")})},
      [was, then](Scenarios& s, const std::vector<BrowserRun>& runs) {
        const Json& r = runs[0].results;
        ASSERT_EQ(r.size(), 3u) << r;
        EXPECT_EQ(r[0]["heading"], then.settings) << r[0];
        EXPECT_EQ(r[0]["notices"], Json::array({then.hint})) << r[0];
        const Json& back = r[1];
        EXPECT_EQ(back["heading"], was.settings) << back;
        EXPECT_EQ(back["nav"], was.nav) << back;
        EXPECT_EQ(back["title"], was.nav) << back;
        EXPECT_EQ(back["take"], was.take) << back;
        EXPECT_EQ(back["status"], was.restored) << back;
        // The snapshot restored, and the one the restore took of the settings before it.
        EXPECT_EQ(back["kinds"], Json::array({was.automatic, was.manual})) << back;
        EXPECT_EQ(back["lang"], was.tag) << back;
        EXPECT_EQ(back["notices"], Json::array({was.hint})) << back;
        EXPECT_EQ(r[2], (Json{{"ready", was.ready}, {"notices", Json::array({was.hint})}})) << "the workbench";
        // The back end's catalogue, the agents' answer language beside the desktop's,
        // and the language the floating window reads from the file.
        EXPECT_EQ(i18n::ActiveLanguage(), was.tag == std::string("en") ? "en" : was.stored);
        auto cfg = config::LoadForRoot(s.Root());
        ASSERT_TRUE(cfg) << cfg.error().Text();
        EXPECT_EQ(cfg->desktop.language, was.stored);
        EXPECT_EQ(cfg->language, was.agents);
        EXPECT_EQ(desktop::IslandDesktopLanguage(SnapFixture(s).ConfigPath()), was.stored);
        int set = 0;
        for (const auto& c : runs[0].calls) set += c == "SetDesktopLanguage";
        EXPECT_EQ(set, 2) << "the general page's change, then the restore's";
      },
      nullptr,
      [was](Scenarios& s) {
        if (was.stored[0]) SnapFixture(s).IntoDesktop(std::string("language = \"") + was.stored + "\"\n");
      }};
}

const Scenario kSnapRows[] = {
    {"APortChangeIsSnapshottedAndRestoredAfterTheConfirmation",
     [](Scenarios& s) {
       SnapPressOnDialogs(s, "Restore");
       SnapOpenSettings(s);
     },
     {Steps({SnapPage("network"), WaitFor(kSnapPort), Eval("() => document.querySelector(\".settings-page input[aria-label='Proxy port']\").value"),
             Json{{"fill", {kSnapPort, "3128"}}}, Press(kSnapPort, "Tab"),
             WaitText(kSnapStatus, "Restart the program for this change to take effect."),
             WaitText(kSnapStatus, "A snapshot of the settings was taken before the change"),
             SnapPage("snapshots"), WaitText(".snapshot-list .snapshot", "Before a network change"), Eval(kSnapList),
             Click(".snapshot:first-child .snapshot-restore"),
             WaitText(kSnapStatus, "Open tabs take the restored settings at their next build."), Eval(kSnapList),
             SnapPage("network"), WaitFor(kSnapPort),
             Eval("() => document.querySelector(\".settings-page input[aria-label='Proxy port']\").value")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0], "1080");
       ASSERT_EQ(r[1].size(), 1u) << r[1];
       EXPECT_EQ(r[1][0]["reason"], "Before a network change");
       EXPECT_EQ(r[1][0]["kind"], "automatic");
       EXPECT_EQ(r[1][0]["changes"], Json::array({"network › port: now “3128”, restored “1080”"}));
       // The restore took its own snapshot first, listed newest.
       ASSERT_EQ(r[2].size(), 2u) << r[2];
       EXPECT_EQ(r[2][0]["reason"], "Before a snapshot was restored");
       EXPECT_EQ(r[3], "1080");
       EXPECT_NE(s.Read(SnapFixture(s).ConfigPath()).find("port = 1080"), std::string::npos);
       // The confirmation the user answered showed what the restore changes.
       auto dialogs = SnapFixture(s).window_.MessageDialogs();
       ASSERT_EQ(dialogs.size(), 1u);
       EXPECT_NE(dialogs[0].message.find("network › port"), std::string::npos) << dialogs[0].message;
     },
     nullptr,
     [](Scenarios& s) { SnapFixture(s).Append("[network.proxy]\nport = 1080\n"); }},

    {"ADeclinedRestoreSendsNothing",
     [](Scenarios& s) {
       SnapPressOnDialogs(s, "Cancel");
       SnapOpenSettings(s);
     },
     {Steps({SnapPage("network"), WaitFor(kSnapPort), Json{{"fill", {kSnapPort, "3128"}}}, Press(kSnapPort, "Tab"),
             WaitText(kSnapStatus, "Restart the program"), SnapPage("snapshots"),
             WaitText(".snapshot-list .snapshot", "Before a network change"),
             Click(".snapshot:first-child .snapshot-restore"), WaitAnswered("ConfirmAction", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       for (const auto& c : runs[0].calls) EXPECT_NE(c, "RestoreSettingsSnapshot");
       EXPECT_NE(s.Read(SnapFixture(s).ConfigPath()).find("port = 3128"), std::string::npos);
     }},

    {"TheProxyPasswordIsWriteOnly",
     SnapOpenSettings,
     {Steps({SnapPage("network"), WaitText(".settings-secret-state", "No proxy password is set."),
             Json{{"fill", {".settings-page input[aria-label='Proxy password']", kSnapProxySecret}}},
             Click("button:text-is('Save proxy address')"), WaitText(kSnapStatus, "Saved."),
             WaitText(".settings-secret-state", "A proxy password is set."), Eval(kSnapEverything),
             Click("button:text-is('Clear password')"),
             WaitText(".settings-secret-state", "No proxy password is set."),
             WaitText(kSnapStatus, "The proxy password was cleared.")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const std::string everything = runs[0].results[0];
       EXPECT_EQ(everything.find(kSnapProxySecret), std::string::npos);
       EXPECT_NE(everything.find("A proxy password is set."), std::string::npos);
       // Cleared from where the program kept it.
       EXPECT_EQ(s.Read(SnapFixture(s).ConfigPath()).find(kSnapProxySecret), std::string::npos);
     }},

    {"ABotSecretIsSetWithoutEverReachingThePage",
     SnapOpenSettings,
     {Steps({SnapPage("bots"), WaitFor(".bot-secret[data-env=QQ_BOT_APP_SECRET] .bot-secret-state:text-is('not set')"),
             // The runtime's state, read from the App: the section turns no bot on.
             WaitText(".bot-runtime-state", "Stopped: the bots are turned off"),
             Select("'Tool approval of qq-main'", "auto"), WaitText(kSnapStatus, "A running connection uses it at once."),
             Json{{"fill", {".settings-page input[aria-label='QQ app secret']", kSnapBotSecret}}},
             Click("button:text-is('Set QQ app secret')"),
             WaitFor(".bot-secret[data-env=QQ_BOT_APP_SECRET] .bot-secret-state:text-is('set')"), Eval(kSnapEverything)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const std::string everything = runs[0].results[0];
       EXPECT_EQ(everything.find(kSnapBotSecret), std::string::npos);
       const std::string toml = s.Read(SnapFixture(s).ConfigPath());
       EXPECT_EQ(toml.find(kSnapBotSecret), std::string::npos);
       EXPECT_NE(toml.find("tool_approval_mode = \"auto\""), std::string::npos) << toml;
       EXPECT_TRUE(config::CredentialStored("QQ_BOT_APP_SECRET"));
     },
     nullptr,
     [](Scenarios& s) {
       SnapFixture(s).Append("[bot]\n[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\ntool_approval_mode = \"ask\"\n");
     }},

    {"TheBotsPageSaysTheRefusalOfAStudentTab",
     SnapOpenSettings,
     {Steps({SnapPage("bots"), WaitFor(".settings-page select[aria-label='Tool approval of qq-main']"),
             Eval("() => kestrune.call('SetStudentModeForTab', '', true)"),
             Select("'Tool approval of qq-main'", "yolo"), WaitText(kSnapStatus, "bot settings unavailable")})},
     [](Scenarios& s, const std::vector<BrowserRun>&) {
       EXPECT_NE(s.Read(SnapFixture(s).ConfigPath()).find("tool_approval_mode = \"ask\""), std::string::npos);
     },
     "Saving the tool approval failed: bot settings unavailable",
     [](Scenarios& s) {
       SnapFixture(s).Append("[bot]\n[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\ntool_approval_mode = \"ask\"\n");
     }},

    {"AManualSnapshotIsTakenAndDeleted",
     SnapOpenSettings,
     {Steps({SnapPage("snapshots"), WaitFor(".snapshot-none"), Click(".snapshot-create"),
             WaitText(".snapshot .snapshot-kind", "manual"), WaitText(".snapshot .snapshot-reason", "Taken by hand"),
             WaitText(".snapshot", "Same as the current settings."), Click(".snapshot .snapshot-delete"),
             WaitFor(".snapshot-none"), WaitText(kSnapStatus, "The snapshot was deleted.")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       int created = 0, deleted = 0;
       for (const auto& c : runs[0].calls) {
         created += c == "CreateSettingsSnapshot";
         deleted += c == "DeleteSettingsSnapshot";
       }
       EXPECT_EQ(created, 1);
       EXPECT_EQ(deleted, 1);
       auto listed = s.app_.settings().pages().ListSettingsSnapshots(SnapGlobal());
       ASSERT_TRUE(listed) << listed.error().Text();
       EXPECT_TRUE(listed->empty());
     }},

    // A snapshot taken twice, the list read after the first answered last: both
    // snapshots stay listed.
    {"AnEarlierReadAnsweredLateLeavesBothSnapshotsTakenListed",
     [](Scenarios& s) {
       s.page_.SetHeldAnswers({"ListSettingsSnapshots"});
       SnapOpenSettings(s);
     },
     {Steps({SnapPage("snapshots"), WaitFor(".snapshot-none"), Json{{"hold", "ListSettingsSnapshots"}},
             Click(".snapshot-create"), WaitHeld("ListSettingsSnapshots", 1), Json{{"pass", "ListSettingsSnapshots"}},
             Click(".snapshot-create"), WaitCount(".snapshot", 2),
             Eval(R"js(() => { window.__lateBefore = window.__handledAnswers.get("ListSettingsSnapshots") ?? 0; return true; })js"),
             Json{{"releaseFirst", "ListSettingsSnapshots"}},
             Eval(R"js(() => new Promise((done) => {
               const look = () => ((window.__handledAnswers.get("ListSettingsSnapshots") ?? 0) > window.__lateBefore ? done(true) : setTimeout(look, 10));
               look();
             }))js"),
             Eval(R"js(() => document.querySelectorAll(".snapshot").length)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       EXPECT_EQ(r[2], 2) << r;
       auto listed = s.app_.settings().pages().ListSettingsSnapshots(SnapGlobal());
       ASSERT_TRUE(listed) << listed.error().Text();
       EXPECT_EQ(listed->size(), 2u);
     }},

    {"TheDiagnosticsOpenThePageTheyName",
     SnapOpenSettings,
     {Steps({SnapPage("diagnostics"), WaitFor(".diagnostic[data-code=snapshots_empty]"),
             WaitText(".snapshot-capacity", "0 of 20 snapshots kept"),
             Eval("() => [...document.querySelectorAll('.diagnostic')].map((d) => d.dataset.code)"),
             Click(".diagnostic[data-code=snapshots_empty] .diagnostic-action"),
             WaitFor(".settings-page[data-page=snapshots] .snapshot-none")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], Json::array({"config_healthy", "snapshots_empty", "recovery_coverage_ready"}));
     }},

    {"AChangeListSaysWhatARestoreWouldChange",
     [](Scenarios& s) {
       const desktop::SettingsScope global = SnapGlobal();
       auto summary = s.app_.settings().pages().SettingsSummary(global);
       ASSERT_TRUE(summary) << summary.error().Text();
       desktop::CreateSettingsSnapshotRequest req;
       req.scope = global;
       req.reason = "manual";
       req.expected_revision = summary->revision;
       auto made = s.app_.settings().pages().CreateSettingsSnapshot(req);
       ASSERT_TRUE(made) << made.error().Text();
       SnapFixture(s).IntoDesktop("close_behavior = \"quit\"\nexpand_thinking = true\n");
       SnapOpenSettings(s);
     },
     {Steps({SnapPage("snapshots"), WaitText(".snapshot-changes", "close behavior"), Eval(kSnapList)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& list = runs[0].results[0];
       ASSERT_EQ(list.size(), 1u) << list;
       EXPECT_EQ(list[0]["changes"], Json::array({"general › close behavior: now “quit”, restored “background”",
                                                  "general › expand thinking: now on, restored off"}));
     }},

    {"AHostileSnapshotDocumentIsRefusedAsItComes",
     [](Scenarios& s) {
       // A snapshot taken first makes the store's folder; the foreign document beside
       // it then makes every read of the store refuse.
       auto summary = s.app_.settings().pages().SettingsSummary(SnapGlobal());
       ASSERT_TRUE(summary) << summary.error().Text();
       desktop::CreateSettingsSnapshotRequest req;
       req.scope = SnapGlobal();
       req.reason = "manual";
       req.expected_revision = summary->revision;
       ASSERT_TRUE(s.app_.settings().pages().CreateSettingsSnapshot(req));
       std::vector<std::filesystem::path> dirs;
       for (const auto& e : std::filesystem::directory_iterator(SnapFixture(s).State("settings-snapshots")))
         dirs.push_back(e.path());
       ASSERT_EQ(dirs.size(), 1u);
       s.Write(dirs[0].string() + "/x.json", Json{{"reason", kSnapHostile}, {"automatic", false}}.dump());
       SnapOpenSettings(s);
     },
     {Steps({SnapPage("snapshots"), WaitFor(".settings-page .settings-status-failed"),
             Eval("() => ({ pwned: window.__pwned, imgs: document.querySelectorAll('img').length, status: document.querySelector('.settings-page .settings-status').textContent, snapshots: document.querySelectorAll('.snapshot').length })")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results[0];
       EXPECT_EQ(r["pwned"], Json::array());
       EXPECT_EQ(r["snapshots"], 0);
       EXPECT_TRUE(r["status"].get<std::string>().starts_with("settings snapshot")) << r;
     },
     "Reading the snapshots failed: settings snapshot"},

    SnapRestoresLanguage("ARestoredSnapshotBringsEnglishBack", kSnapEnglish, kSnapSimplified),
    SnapRestoresLanguage("ARestoredSnapshotBringsChineseBack", kSnapSimplified, kSnapEnglish),
};

class SnapshotPages : public SnapPages {
  // A row may leave the back end speaking Chinese; the next starts in English.
  void TearDown() override { i18n::DetectLanguage("en"); }
};
TEST_P(SnapshotPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Settings, SnapshotPages, ::testing::ValuesIn(kSnapRows), RowName);

}  // namespace
}  // namespace kestrune::frontend::testing
