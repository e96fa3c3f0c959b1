// The appearance page and the start-up settings in Chromium against the started App:
// a configuration with the dark theme starts the page dark; a theme applied on the
// page shows, is acknowledged and committed and lands in config.toml; a commit that
// meets config.toml changed by another writer puts the page back and says so; a font
// the back end refuses is said in words and nothing changes.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "netclient/serve_test.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

constexpr const char* kLookDark = "rgb(26, 26, 46)";
constexpr const char* kLookLight = "rgb(247, 247, 250)";
constexpr const char* kLookJournal = "/.kestrune-desktop-appearance.pending.json";

// What the page paints its background with (the root's, which the canvas takes),
// and the root's own style property.
// The workbench as the person first sees it: the page keeps its body invisible until
// the start-up look is on the document.
constexpr const char* kLookShown = "body:not([style*=hidden]) #workbench:not([hidden])";

constexpr const char* kLookBackground = R"js(() => ({
  root: getComputedStyle(document.documentElement).backgroundColor,
  property: document.documentElement.style.getPropertyValue("--bg"),
  scheme: getComputedStyle(document.documentElement).colorScheme,
}))js";

// The two font lists as the page offers them.
constexpr const char* kLookFonts = R"js(() => ["Interface font", "Code font"].map((name) =>
  [...document.querySelector(`select[aria-label="${name}"]`).options].map((o) => ({
    id: o.value, text: o.textContent, disabled: o.disabled }))))js";

// What the start-up settings set on the document besides the appearance.
constexpr const char* kLookDocument = R"js(() => ({
  lang: document.documentElement.lang,
  layout: document.documentElement.dataset.layoutStyle,
  statusBar: document.documentElement.dataset.statusBarStyle,
}))js";

// A change of the appearance opened past the page, straight through the bridge, as a
// second window of the same App would: the page's own change then finds it open.
constexpr const char* kLookOpenOther = R"js(async () => {
  const scope = { kind: "global" };
  const view = await kestrune.call("DesktopAppearance", scope);
  window.__other = await kestrune.call("BeginDesktopAppearance",
      { scope, expectedRevision: view.revision, appearance: { ...view.persisted, theme: "auto" } });
  return window.__other.status;
})js";
// Waits until the window shows the dark background, which the page sets once the
// begin answered.
constexpr const char* kLookShownDark = R"js(async () => {
  const bg = () => getComputedStyle(document.documentElement).backgroundColor;
  for (const end = Date.now() + 60000; Date.now() < end && bg() !== "rgb(26, 26, 46)";)
    await new Promise((r) => setTimeout(r, 25));
  return bg();
})js";
constexpr const char* kLookAbortOther =
    "() => kestrune.call('AbortDesktopAppearance', window.__other.token).then((r) => r.status)";

std::string LookConfigPath(const Scenarios& s) {
  return s.Dir("config") + "/config.toml";
}

std::string LookRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test's configuration with the theme set in its desktop table.
void LookWithTheme(const Scenarios& s, const std::string& theme) {
  std::string text = LookRead(LookConfigPath(s));
  const std::string table = "[desktop]\n";
  auto at = text.find(table);
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + table.size(), "theme = \"" + theme + "\"\n");
  std::ofstream(LookConfigPath(s), std::ios::binary) << text;
}

// The settings window open on the appearance page, its form drawn.
Json LookOpenPage() {
  return Steps({WaitFor(".settings-nav-item[data-page=appearance]"), Click(".settings-nav-item[data-page=appearance]"),
                WaitFor(".settings-page[data-page=appearance] .appearance-apply")});
}

void LookOpenSettings(Scenarios& s) {
  ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
}

// The theme and style the page's form holds.
constexpr const char* kLookThemeChoice = R"js(() => ({
  theme: document.querySelector("select[aria-label=Theme]").value,
  style: document.querySelector("select[aria-label=Style]").value,
}))js";
// Themes and styles no setter takes, sent through the page's bridge.
constexpr const char* kLookRefusedThemes = R"js(async () => {
  const said = (...args) => kestrune.call("SetDesktopAppearance", ...args).then(
      () => "accepted", (e) => (e instanceof Error ? e.message : String(e)));
  return { style: await said("dark", "neon"), theme: await said("sepia", "") };
})js";

std::vector<std::string> LookCalls(const BrowserRun& run, const std::string& prefix) {
  std::vector<std::string> out;
  for (const Json& c : run.calls)
    if (c.get<std::string>().find(prefix) != std::string::npos) out.push_back(c);
  return out;
}

const Scenario kLookRows[] = {
    {"ADarkConfigurationStartsThePageDark",
     [](Scenarios&) {},
     {Steps({WaitFor(kLookShown), Eval(kLookBackground), Eval(kLookDocument)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& bg = runs[0].results[0];
       EXPECT_EQ(bg["root"], kLookDark) << bg;
       EXPECT_EQ(bg["property"], kLookDark) << bg;
       EXPECT_EQ(bg["scheme"], "dark") << bg;
       EXPECT_EQ(LookCalls(runs[0], "DesktopStartupSettings").size(), 1u);
       EXPECT_EQ(runs[0].results[1], Json::parse(R"({"lang": "zh-TW", "layout": "classic", "statusBar": "text"})"));
     },
     nullptr,
     [](Scenarios& s) {
       LookWithTheme(s, "dark");
       std::string text = LookRead(LookConfigPath(s));
       text.insert(text.find("[desktop]\n") + 10, "language = \"zh-TW\"\n");
       std::ofstream(LookConfigPath(s), std::ios::binary) << text;
     }},
    {"TheDefaultConfigurationStartsThePageLight",
     [](Scenarios&) {},
     {Steps({WaitFor(kLookShown), Eval(kLookBackground)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0]["root"], kLookLight) << runs[0].results[0];
       EXPECT_EQ(runs[0].results[0]["scheme"], "light") << runs[0].results[0];
     }},
    {"ApplyingTheDarkThemeShowsItAndLandsInConfig",
     LookOpenSettings,
     {Steps({LookOpenPage(), Eval(kLookFonts), Eval(kLookBackground), Select("Theme", "dark"),
             Click(".appearance-apply"), WaitText(".settings-status", "Applied and saved."), Eval(kLookBackground),
             // The page was redrawn from the new view: the stored theme is chosen.
             Eval("() => document.querySelector('select[aria-label=Theme]').value")}),
      // A fresh load of the page starts dark from the saved file.
      Steps({WaitFor(kLookShown), Eval(kLookBackground)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& fonts = runs[0].results[0];
       ASSERT_EQ(fonts.size(), 2u);
       ASSERT_EQ(fonts[0].size(), 5u) << fonts;
       ASSERT_EQ(fonts[1].size(), 5u) << fonts;
       // Each choice names the installed family that draws it here; those the back
       // end does not offer cannot be chosen.
       EXPECT_EQ(fonts[0][1]["id"], "yahei");
       EXPECT_TRUE(fonts[0][1]["disabled"].get<bool>()) << fonts;
       EXPECT_EQ(fonts[0][2]["text"], "PingFang SC (Noto Sans CJK SC)") << fonts;
       EXPECT_EQ(fonts[0][3]["text"], "Noto Sans CJK SC (Noto Sans CJK SC)") << fonts;
       EXPECT_FALSE(fonts[0][3]["disabled"].get<bool>()) << fonts;
       EXPECT_EQ(fonts[1][0]["text"], "System monospace (DejaVu Sans Mono)") << fonts;
       EXPECT_EQ(fonts[1][1]["id"], "cascadia");
       EXPECT_TRUE(fonts[1][1]["disabled"].get<bool>()) << fonts;
       EXPECT_EQ(fonts[1][3]["text"], "SF Mono (DejaVu Sans Mono)") << fonts;
       EXPECT_EQ(runs[0].results[1]["root"], kLookLight);
       EXPECT_EQ(runs[0].results[2]["root"], kLookDark) << runs[0].results[2];
       EXPECT_EQ(runs[0].results[3], "dark");
       EXPECT_EQ(runs[1].results[0]["root"], kLookDark) << runs[1].results[0];
       // Begin, acknowledge, commit, in that order, and nothing aborted.
       std::vector<std::string> calls = LookCalls(runs[0], "DesktopAppearance");
       ASSERT_GE(calls.size(), 4u);
       EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
                 (std::vector<std::string>{"BeginDesktopAppearance", "AcknowledgeDesktopAppearance",
                                           "CommitDesktopAppearance", "DesktopAppearance"}));
       const std::string saved = LookRead(LookConfigPath(s));
       EXPECT_NE(saved.find("theme = \"dark\""), std::string::npos) << saved;
       EXPECT_FALSE(std::filesystem::exists(s.Dir("config") + kLookJournal));
     }},
    {"AFontTheBackEndRefusesIsSaidInWords",
     LookOpenSettings,
     {Steps({LookOpenPage(), Select("'Interface font'", "custom"), Json{{"fill", {"input[aria-label='Custom interface font']", "   "}}},
             Select("Theme", "dark"), Click(".appearance-apply"),
             WaitText(".settings-status-failed", "That font cannot be used"), Eval(kLookBackground)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       // The begin refused it: nothing was shown, acknowledged or saved.
       EXPECT_EQ(runs[0].results[0]["root"], kLookLight);
       EXPECT_TRUE(LookCalls(runs[0], "AcknowledgeDesktopAppearance").empty());
       EXPECT_TRUE(LookCalls(runs[0], "CommitDesktopAppearance").empty());
       EXPECT_EQ(LookRead(LookConfigPath(s)).find("theme"), std::string::npos);
       EXPECT_FALSE(std::filesystem::exists(s.Dir("config") + kLookJournal));
     }},
    {"AHostileCustomFontNameStaysOneFamilyName",
     LookOpenSettings,
     {Steps({LookOpenPage(), Select("'Interface font'", "custom"),
             Json{{"fill", {"input[aria-label='Custom interface font']", "Evil\\\", serif; } :root { --bg: red"}}},
             Click(".appearance-apply"), WaitText(".settings-status", "Applied and saved."), Eval(kLookBackground),
             Eval("() => getComputedStyle(document.documentElement).fontFamily")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0]["root"], kLookLight) << runs[0].results[0];
       const std::string family = runs[0].results[1];
       EXPECT_TRUE(family.starts_with("\"Evil")) << family;
       EXPECT_TRUE(family.ends_with("system-ui, sans-serif")) << family;
       EXPECT_NE(LookRead(LookConfigPath(s)).find("ui_font = \"custom\""), std::string::npos) << LookRead(LookConfigPath(s));
     }},
    {"AChangeOpenElsewhereIsSaidToBeBusy",
     LookOpenSettings,
     {Steps({LookOpenPage(), Eval(kLookOpenOther), Select("Theme", "dark"), Click(".appearance-apply"),
             WaitText(".settings-status-failed", "Another appearance change is in progress"), Eval(kLookBackground),
             Eval(kLookAbortOther)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], "pending");
       EXPECT_EQ(runs[0].results[1]["root"], kLookLight) << runs[0].results[1];
       EXPECT_EQ(runs[0].results[2], "aborted");
       EXPECT_TRUE(LookCalls(runs[0], "AcknowledgeDesktopAppearance").empty());
       EXPECT_EQ(LookRead(LookConfigPath(s)).find("theme"), std::string::npos);
     }},
    {"ASettingSavedSinceThePageReadItReloadsThePage",
     LookOpenSettings,
     {Steps({LookOpenPage(), Eval("() => kestrune.call('SetDesktopCheckUpdates', false)"), Select("Theme", "dark"),
             Click(".appearance-apply"), WaitText(".settings-status-failed", "The settings were changed elsewhere"),
             Eval(kLookBackground), Eval("() => document.querySelector('select[aria-label=Theme]').value"),
             // Made again on the reloaded page, the change goes through.
             Select("Theme", "dark"), Click(".appearance-apply"), WaitText(".settings-status", "Applied and saved."),
             Eval(kLookBackground)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[1]["root"], kLookLight) << runs[0].results[1];
       EXPECT_EQ(runs[0].results[2], "light");
       EXPECT_EQ(runs[0].results[3]["root"], kLookDark) << runs[0].results[3];
       const std::string saved = LookRead(LookConfigPath(s));
       EXPECT_NE(saved.find("check_updates = false"), std::string::npos) << saved;
       EXPECT_NE(saved.find("theme = \"dark\""), std::string::npos) << saved;
     }},
    {"TheDefaultThemeComesBackThroughItsSetterAndShowsAtOnce",
     LookOpenSettings,
     {Steps({LookOpenPage(), Eval(kLookBackground), Eval(kLookThemeChoice), Click(".appearance-restore"),
             WaitText(".appearance-page .settings-status", "Applied and saved."), Eval(kLookBackground),
             Eval(kLookThemeChoice), Eval(kLookRefusedThemes), Eval(kLookBackground)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const auto& r = runs[0].results;
       EXPECT_EQ(r[0]["root"], kLookDark) << r[0];
       EXPECT_EQ(r[1], (Json{{"theme", "dark"}, {"style", "amber"}}));
       // Shown without a reload, and the form drawn from the view read back.
       EXPECT_EQ(r[2]["root"], kLookLight) << r[2];
       EXPECT_EQ(r[3], (Json{{"theme", "light"}, {"style", "slate"}}));
       EXPECT_EQ(r[4], (Json{{"style", "desktop theme style \"neon\": must be graphite|aurora|slate|carbon|nocturne|amber"},
                             {"theme", "desktop theme \"sepia\": must be auto|dark|light"}}));
       EXPECT_EQ(r[5]["root"], kLookLight) << r[5];
       // The light theme saved, the cleared style saved as the default one; a refused
       // style kept even its theme out.
       const std::string saved = LookRead(LookConfigPath(s));
       EXPECT_NE(saved.find("theme = \"light\"\ntheme_style = \"slate\"\n"), std::string::npos) << saved;
       EXPECT_EQ(saved.find("dark"), std::string::npos) << saved;
       EXPECT_EQ(saved.find("sepia"), std::string::npos) << saved;
       EXPECT_FALSE(std::filesystem::exists(s.Dir("config") + kLookJournal));
     },
     nullptr,
     [](Scenarios& s) {
       std::string text = LookRead(LookConfigPath(s));
       text.insert(text.find("[desktop]\n") + 10, "theme = \"dark\"\ntheme_style = \"amber\"\n");
       std::ofstream(LookConfigPath(s), std::ios::binary) << text;
     }},
    {"APageReloadedInTheMiddleLeavesTheChangeToTheBackEnd",
     [](Scenarios& s) {
       LookOpenSettings(s);
       // The page stops between showing the change and acknowledging it.
       s.page_.SetHeldCalls({"AcknowledgeDesktopAppearance"});
     },
     {Steps({LookOpenPage(), Select("Theme", "dark"), Click(".appearance-apply"), Eval(kLookShownDark)}),
      // The page that loads next shows the file's appearance: nothing was saved.
      Steps({WaitFor(kLookShown), Eval(kLookBackground)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], kLookDark);
       EXPECT_EQ(runs[1].results[0]["root"], kLookLight) << runs[1].results[0];
       EXPECT_TRUE(LookCalls(runs[0], "CommitDesktopAppearance").empty());
       EXPECT_TRUE(LookCalls(runs[1], "BeginDesktopAppearance").empty());
       EXPECT_EQ(LookRead(LookConfigPath(s)).find("theme"), std::string::npos);
       // The transition is the back end's to close: still open, within its time.
       EXPECT_TRUE(std::filesystem::exists(s.Dir("config") + kLookJournal));
     }},
};

class AppearancePages : public Scenarios {};
TEST_P(AppearancePages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Settings, AppearancePages, ::testing::ValuesIn(kLookRows), RowName);

// Another program changing the configuration folder when asked: the page's runner
// asks it while a call of the page is held back.
class LookOtherWriter {
 public:
  explicit LookOtherWriter(std::function<void()> change) {
    server_.Get("/write", [change = std::move(change)](const httplib::Request&, httplib::Response& res) {
      change();
      res.set_content("written", "text/plain");
    });
    // Serving until it goes, even when the page never asks: a stop that came before
    // the loop began would leave it listening, and its join hanging.
    port_ = serving_.Start();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/write"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  testpeers::ServeThread serving_{server_};
};

class AppearanceConflict : public Scenarios {};

TEST_F(AppearanceConflict, ACommitThatMeetsAnotherWritersFilePutsThePageBack) {
  REQUIRE_BROWSER();
  Start();
  const std::string path = dir_.Join("config") + "/config.toml";
  const std::string other = LookRead(path) + "# changed by hand while the page applied its change\n";
  LookOtherWriter writer([&] { std::ofstream(path, std::ios::binary | std::ios::trunc) << other; });
  page_.SetHeldCalls({"CommitDesktopAppearance"});
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto run = page_.Run(
      Steps({LookOpenPage(), Select("Theme", "dark"), Click(".appearance-apply"),
             WaitAnswered("AcknowledgeDesktopAppearance", 1),
             // Shown before it is saved: the window shows the target while the commit waits.
             Eval(kLookBackground), Json{{"fetch", writer.URL()}}, Json{{"release", "CommitDesktopAppearance"}},
             WaitText(".settings-status-failed", "config.toml was changed by another program"),
             WaitAnswered("AbortDesktopAppearance", 1), Eval(kLookBackground),
             Eval("() => document.querySelector('select[aria-label=Theme]').value")}),
      0, OutputPath("settings-appearance-conflict.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->results[0]["root"], kLookDark) << run->results[0];
  // Put back: light again, the style property as it was before the change.
  EXPECT_EQ(run->results[1]["root"], kLookLight) << run->results[1];
  EXPECT_EQ(run->results[2], "light");
  // The other writer's file stays, and the transition is closed.
  EXPECT_EQ(LookRead(path), other);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("config") + "/.kestrune-desktop-appearance.pending.json"));
  EXPECT_EQ(run->observed["notices"], Json::array());
}

// An error on the way (here the transition's journal gone before the acknowledgement
// reaches the back end) puts the window back and aborts.
TEST_F(AppearanceConflict, AnErrorOnTheWayPutsThePageBackAndAborts) {
  REQUIRE_BROWSER();
  Start();
  const std::string path = dir_.Join("config") + "/config.toml";
  const std::string before = LookRead(path);
  LookOtherWriter writer([&] { std::filesystem::remove(dir_.Join("config") + kLookJournal); });
  page_.SetHeldCalls({"AcknowledgeDesktopAppearance"});
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto run = page_.Run(Steps({LookOpenPage(), Select("Theme", "dark"), Click(".appearance-apply"),
                              Eval(kLookShownDark), Json{{"fetch", writer.URL()}},
                              Json{{"release", "AcknowledgeDesktopAppearance"}},
                              WaitText(".settings-status-failed", "the window was put back"),
                              WaitAnswered("AbortDesktopAppearance", 1), Eval(kLookBackground)}),
                       0, OutputPath("settings-appearance-error.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->results[0], kLookDark);
  EXPECT_EQ(run->results[1]["root"], kLookLight) << run->results[1];
  EXPECT_TRUE(LookCalls(*run, "CommitDesktopAppearance").empty());
  EXPECT_EQ(LookRead(path), before);
  // The back end's refusal is said as it came.
  ASSERT_EQ(run->observed["notices"].size(), 1u) << run->observed["notices"];
  EXPECT_EQ(run->observed["notices"][0], "Changing the appearance failed: desktop appearance transition is unavailable");
}

// A journal others may read keeps the start-up gate closed: no tab is restored, the
// window says at once what to do, and the appearance page, reached from a project
// opened by hand, says the same.
class AppearanceRecovery : public LiveApp {};

TEST_F(AppearanceRecovery, AJournalOthersMayReadShowsWhatToDo) {
  REQUIRE_BROWSER();
  const std::string journal = dir_.Join("config") + "/.kestrune-desktop-appearance.pending.json";
  std::ofstream(journal, std::ios::binary) << "{}";
  std::filesystem::permissions(journal, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                            std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  app_.Startup(window_);
  app_.StartAuthenticatedRuntime();
  const std::string project = dir_.Join("by-hand");
  std::filesystem::create_directories(project);
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto run = page_.Run(Steps({WaitText(".notice", "desktop appearance recovery is required"),
                              Eval("() => document.querySelector('#settings .settings-page').textContent")}),
                       0, OutputPath("settings-appearance-recovery-notice.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  bool said = false;
  for (const Json& n : run->observed["notices"])
    said = said || n.get<std::string>().starts_with("desktop appearance recovery is required: an appearance change");
  EXPECT_TRUE(said) << run->observed["notices"];
  EXPECT_TRUE(app_.tab_registry().OrderedTabs().empty());

  auto opened = page_.Run(OpenProject(project, 1), 0, "");
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto shown = page_.Run(Steps({WaitFor(".settings-nav-item[data-page=appearance]"),
                                Click(".settings-nav-item[data-page=appearance]"), WaitFor(".appearance-recovery"),
                                Eval("() => document.querySelector('.appearance-recovery').textContent")}),
                         0, OutputPath("settings-appearance-recovery.png"));
  ASSERT_TRUE(shown) << shown.error().Text();
  ExpectOnlyBoundCalls(*shown);
  const std::string text = shown->results[0];
  EXPECT_TRUE(text.starts_with("desktop appearance recovery is required")) << text;
  EXPECT_NE(text.find(".kestrune-desktop-appearance.pending.json\" beside config.toml"), std::string::npos) << text;
  EXPECT_NE(text.find("Remove that file, or repair it, and start Kestrune again"), std::string::npos) << text;
  EXPECT_EQ(Read(journal), "{}");
}

}  // namespace
}  // namespace kestrune::frontend
