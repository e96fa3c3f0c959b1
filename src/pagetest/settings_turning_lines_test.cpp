// Lines that say a reply of the back end, drawn in one language and read again after
// the window turned to another while they show: a snapshot the page could not delete
// (and the list's time beside it), what an update check found, a sign-in the
// control-plane service refused and a session it ended. Each starts in a Simplified
// Chinese window at its smallest with the largest text, where it is walked, then
// turns to Traditional Chinese and to English: a settings page's line while the
// general page's change of language waits, the sign-in's as the settings window,
// opened over it, takes the language stored meanwhile. The settings window's headings
// and names, last, at the largest text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/env.h"
#include "desktop/account/control_plane_test.h"
#include "i18n/language.h"
#include "i18n/shown_texts.h"
#include "pagetest/live_app.h"
#include "pagetest/own_words.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/walk_check.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::frontend::testing {
namespace {

// A line in each language the window turns through.
struct TlSaid {
  std::string zh, tw, en;
};

// What the control-plane service does, for a line of the sign-in view.
enum class TlService { kNone, kRefusesSignIn, kEndsTheSession };

// One line: where it shows, how the page comes to say it, what it says in each
// language, and the box and the step of its walk.
struct TlLine {
  const char* name;
  // The steps that make the line on its page, in the language the window has.
  std::function<Json()> make;
  const char* shows;
  TlSaid said;
  const char* within;
  const char* step;
  // What else on the page turns with it: a check given the language's tag ("" for
  // English) that answers true.
  const char* also = nullptr;
  TlService service = TlService::kNone;
};

// The moment the service refuses to renew a sign-in: once the run has seen the
// workbench, or once the test ends.
struct TlEnding {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  void End() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended; });
  }
};

// A sign-in as the person makes it: the number and the password, and Enter.
Json TlSignIn() {
  return Steps({WaitFor("#signin input[type=password]"), Json{{"fill", {"#signin input[type=tel]", "13800000000"}}},
                Json{{"fill", {"#signin input[type=password]", "pw-secret"}}}, Press("#signin input[type=password]", "Enter")});
}

Json TlOnPage(const std::string& page) {
  return Steps({Click("#settings .settings-nav-item[data-page=" + page + "]"),
                WaitFor(".settings-page[data-page=" + page + "]")});
}

// A snapshot taken on the page and deleted elsewhere (another window's call), then
// deleted on the page: the back end refuses it as a snapshot it cannot find.
Json TlSnapshotGoneElsewhere() {
  return Steps({TlOnPage("snapshots"), WaitFor(".settings-snapshots .settings-actions .snapshot-create"),
                Eval(R"js(() => { for (const e of document.querySelectorAll(".snapshot")) e.dataset.before = ""; return "marked"; })js"),
                Click(".snapshot-create"), WaitFor(".snapshot:not([data-before])"),
                Eval(R"js(async () => {
                  const g = { kind: "global" };
                  const [summary, list] = await Promise.all([kestrune.call("SettingsSummary", g), kestrune.call("ListSettingsSnapshots", g)]);
                  for (const s of list) await kestrune.call("DeleteSettingsSnapshot", { scope: g, id: s.id, expectedRevision: summary.revision });
                  return "deleted elsewhere";
                })js"),
                Click(".snapshot:not([data-before]) .snapshot-delete"),
                WaitFor(".settings-page .settings-status.settings-status-failed")});
}

Json TlUpdateChecked() {
  return Steps({TlOnPage("updates"), WaitFor(".update-check"), Click(".update-check"),
                WaitFor(".update-found:not(:empty)"),
                Eval(R"js(async () => {
                  while (document.querySelector(".update-check").disabled) await new Promise((r) => requestAnimationFrame(r));
                  return "checked";
                })js")});
}

const TlLine kTlLines[] = {
    {"ASnapshotTheBackEndCannotFind", TlSnapshotGoneElsewhere, ".settings-page .settings-status",
     {std::string(i18n::text::kSettingsSnapshotNotFound.zh), std::string(i18n::text::kSettingsSnapshotNotFound.tw),
      std::string(i18n::text::kSettingsSnapshotNotFound.en)},
     ".settings-page[data-page=snapshots]", ".snapshot-create",
     // The time of each snapshot listed is written the new language's way.
     R"js((tag) => [...document.querySelectorAll(".snapshot-time")].every((e) =>
        e.textContent === new Date(e.dateTime).toLocaleString(tag || undefined)))js"},
    {"AnUpdateCheckOfABuildThatDoesNotLookForUpdates", TlUpdateChecked, ".settings-page .update-found",
     {"此版本不检查更新：它是在本机构建的，未在发布渠道上发布", "此版本不檢查更新：它是在本機建置的，未在發佈管道上發佈",
      "This build does not look for updates: it was built here, not published on a release channel"},
     ".settings-page[data-page=updates]", ".update-check"},
    {"ASignInTheServiceRefused", [] { return Steps({TlSignIn(), WaitFor("#signin .signin-message:not(:empty)")}); },
     "#signin .signin-message",
     {std::string(i18n::text::kAccountUnavailable.zh), std::string(i18n::text::kAccountUnavailable.tw),
      std::string(i18n::text::kAccountUnavailable.en)},
     "#signin", ".signin-submit", nullptr, TlService::kRefusesSignIn},
    // Signed in, then the service refuses to renew the sign-in: the workbench waits for
    // the next one, saying why.
    {"ASessionTheServiceEnded",
     [] {
       return Steps({TlSignIn(), WaitFor("#workbench:not([hidden])"), Json{{"fetch", "$END_SESSION"}},
                     WaitFor("#signin .signin-message:not(:empty)")});
     },
     "#signin .signin-message",
     {std::string(i18n::text::kAccountSessionEnded.zh), std::string(i18n::text::kAccountSessionEnded.tw),
      std::string(i18n::text::kAccountSessionEnded.en)},
     "#signin", ".signin-submit", nullptr, TlService::kEndsTheSession},
};

// The window's languages after the first, with the general page's select value, the
// settings header in it and the tag its times are written with.
struct TlTurn {
  const char* language;
  const char* settings;
  const char* tag;
};
const TlTurn kTlTurns[] = {{"zh-TW", "設定", "zh-TW"}, {"en", "Settings", ""}};

constexpr const char* kTlRead = "(s) => [...document.querySelectorAll(s)].map((e) => e.textContent)";

class TurningLines : public LiveApp, public ::testing::WithParamInterface<TlLine> {
 protected:
  void TearDown() override { i18n::DetectLanguage("en"); }
};

TEST_P(TurningLines, TheLineReadsInEachLanguageTheWindowTurnsTo) {
  REQUIRE_BROWSER();
  const TlLine& row = GetParam();
  const bool signin = row.service != TlService::kNone;
  WalkLanguageInConfig(dir_.Join("config") + "/config.toml", "zh");

  // The sign-in's service: it refuses a sign-in as unavailable, or signs the account
  // in and refuses to renew it once the run asks. Asked by the run, it opens the
  // settings as the program's menu does, once the person chose them there.
  std::function<void()> open_settings;
  for (const auto& menu : app_.Menu())
    for (const auto& item : menu.items)
      if (item.label == "Settings") open_settings = item.action;
  ASSERT_TRUE(open_settings) << "the menu has no Settings";
  std::atomic<int> signins{0};
  // Stopped before what its handlers use goes, once a handler waiting was let go.
  desktop::account::ControlPlane service;
  std::optional<ScopedEnv> control_plane;
  // Shared with the service's handler, which may still wait in it as the service stops;
  // the test's end lets it go first.
  auto ending = std::make_shared<TlEnding>();
  struct Ends {
    std::shared_ptr<TlEnding> ending;
    ~Ends() { ending->End(); }
  } ends{ending};
  if (signin) {
    keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
    if (keyring.error()) GTEST_SKIP() << "no keyring for the test: " << keyring.error().Text();
    ASSERT_FALSE(keyring.Reset());
    if (row.service == TlService::kRefusesSignIn)
      service.Route("/api/v1/auth/login", [&](const httplib::Request&, httplib::Response& res) {
        ++signins;
        res.status = 503;
      });
    // The renewal waits until the run has seen the workbench, then is refused for good.
    service.Route("/end-session", [ending](const httplib::Request&, httplib::Response& res) {
      ending->End();
      res.status = 204;
    });
    service.Route("/api/v1/auth/refresh", [ending](const httplib::Request&, httplib::Response& res) {
      ending->Wait();
      res.status = 401;
    });
    service.Route("/open-settings", [&](const httplib::Request&, httplib::Response& res) {
      open_settings();
      res.status = 204;
    });
    control_plane.emplace("KESTRUNE_CONTROL_PLANE_URL", service.URL());
    app_.Startup(window_);
    app_.BeginWorkingRuntime();
  } else {
    Start();
    page_.SetHeldCalls({"MutateSettings"});
    ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  }

  const Json lines = Eval(kTlRead, row.shows);
  Json steps = Steps({WalkWindow()});
  if (!signin) steps.push_back(WaitFor("#settings:not([hidden]) .settings-nav-item"));
  for (const Json& s : row.make()) {
    if (s.contains("fetch") && s["fetch"] == "$END_SESSION") {
      steps.push_back(Json{{"fetch", service.URL("/end-session")}});
      continue;
    }
    steps.push_back(s);
  }
  for (const Json& s : Steps({WaitText(row.shows, row.said.zh), lines,
                              WalkText({std::string("turning-") + row.name, row.shows, row.said.zh, row.within, row.step})}))
    steps.push_back(s);
  if (row.also) steps.push_back(Eval(row.also, "zh-CN"));
  int n = 0;
  for (const TlTurn& turn : kTlTurns) {
    ++n;
    Json turned = Json::array();
    if (signin) {
      // The language stored by its setter, as a restored snapshot or another window
      // stores it; the window takes it as the settings open over the sign-in, which
      // shows the same line once they close.
      turned = Steps({Eval("(l) => kestrune.call('SetDesktopLanguage', l)", turn.language),
                      Json{{"fetch", service.URL("/open-settings")}},
                      WaitText("#settings:not([hidden]) .settings-header h1", turn.settings),
                      Click("#settings .settings-back"), WaitFor("#settings[hidden]"), WaitFor("#signin:not([hidden])")});
    } else {
      // The change of language is held on the general page while the line's page
      // shows it again in the language of now; the window turns once it is let through.
      turned = Steps({Json{{"hold", "MutateSettings"}}, TlOnPage("general"),
                      WaitFor(".settings-general[data-revision] .settings-status:not([data-pending])"),
                      Json{{"select", {"[data-field=general-language]", turn.language}}}, WaitHeld("MutateSettings", n),
                      row.make(), Json{{"release", "MutateSettings"}},
                      WaitText("#settings .settings-header h1", turn.settings), WaitAnswered("SetDesktopLanguage", n)});
    }
    for (const Json& s : turned) steps.push_back(s);
    steps.push_back(lines);
    if (row.also) steps.push_back(Eval(row.also, turn.tag));
  }

  auto run = page_.Run(steps, 0, OutputPath(std::string("turning-") + row.name + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ExpectWalked(*run, 1);
  // The lines read, each right after it was made or turned.
  Json read = Json::array(), also = Json::array();
  for (const Json& r : run->results) {
    if (r.is_array() && !r.empty() && r[0].is_string()) read.push_back(r);
    if (r.is_boolean()) also.push_back(r);
  }
  const Json want = Json::array({Json::array({row.said.zh}), Json::array({row.said.tw}), Json::array({row.said.en})});
  EXPECT_EQ(read, want) << read.dump(1);
  if (row.also) {
    EXPECT_EQ(also, Json::array({true, true, true}));
  }
  if (row.service == TlService::kRefusesSignIn) {
    EXPECT_EQ(signins.load(), 1) << "sign-ins the service answered";
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, TurningLines, ::testing::ValuesIn(kTlLines),
                         [](const ::testing::TestParamInfo<TlLine>& info) { return std::string(info.param.name); });

// The updates page as it shows what the check found, read in each language: the
// version that runs, the check's finding and the button beside them, with the version
// asked of the back end, which the page names in each.
constexpr const char* kTlUpdatesRead = R"js(async () => ({
  version: document.querySelector(".update-version").textContent,
  found: document.querySelector(".update-found").textContent,
  check: document.querySelector(".update-check").textContent,
  runs: await kestrune.call("Version"),
}))js";

class UpdatesTurning : public LiveApp {
 protected:
  void TearDown() override { i18n::DetectLanguage("en"); }
};

// In a Simplified Chinese window at its smallest with the largest text, the updates
// page's box after a check is read whole with no English of the page's own in view;
// when the language changes while it shows, every line of the box turns.
TEST_F(UpdatesTurning, WhatTheCheckFoundTurnsWhileItShows) {
  REQUIRE_BROWSER();
  WalkLanguageInConfig(dir_.Join("config") + "/config.toml", "zh");
  Start();
  page_.SetHeldCalls({"MutateSettings"});
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  struct Said {
    const char* language;
    const char* settings;
    const char* version;  // with {v} for the version
    const char* found;
    const char* check;
  };
  const Said said[] = {
      {"zh", "设置", "当前版本为 {v}。", "此版本不检查更新：它是在本机构建的，未在发布渠道上发布", "立即检查"},
      {"zh-TW", "設定", "目前版本為 {v}。", "此版本不檢查更新：它是在本機建置的，未在發佈管道上發佈", "立即檢查"},
      {"en", "Settings", "This is version {v}.",
       "This build does not look for updates: it was built here, not published on a release channel", "Check now"},
  };
  const Json latin = Eval(kLatinWordsShown, Json::array());
  Json steps = Steps({WalkWindow(), WaitFor("#settings:not([hidden]) .settings-nav-item"), TlUpdateChecked(),
                      WaitText(".update-found", said[0].found),
                      WalkText({"updates-found-zh", ".settings-page .update-found", said[0].found,
                                ".settings-page[data-page=updates]", ".update-check"}),
                      latin, Eval(kTlUpdatesRead)});
  // The change of language is held on the general page while the updates page checks
  // again in the language of now; the window turns once it is let through.
  int n = 0;
  for (const Said& s : std::span(said).subspan(1)) {
    ++n;
    for (const Json& step :
         Steps({Json{{"hold", "MutateSettings"}}, TlOnPage("general"),
                WaitFor(".settings-general[data-revision] .settings-status:not([data-pending])"),
                Json{{"select", {"[data-field=general-language]", s.language}}}, WaitHeld("MutateSettings", n),
                TlUpdateChecked(), WaitText(".update-found", said[n - 1].found), Json{{"release", "MutateSettings"}},
                WaitText("#settings .settings-header h1", s.settings), WaitAnswered("SetDesktopLanguage", n),
                WaitText(".update-found", s.found), Eval(kTlUpdatesRead)}))
      steps.push_back(step);
  }
  auto run = page_.Run(steps, 0, OutputPath("updates-turning.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ExpectWalked(*run, 1);
  std::vector<Json> read;
  for (const Json& r : run->results) {
    if (r.is_array()) {
      EXPECT_EQ(r, Json::array()) << "English of the page's own in a Chinese window";
    }
    if (r.is_object() && r.contains("found")) read.push_back(r);
  }
  ASSERT_EQ(read.size(), std::size(said)) << run->results.dump(1);
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(said[i].language);
    std::string version = said[i].version;
    version.replace(version.find("{v}"), 3, read[i].value("runs", ""));
    EXPECT_EQ(read[i]["version"], version) << read[i];
    EXPECT_EQ(read[i]["found"], said[i].found) << read[i];
    EXPECT_EQ(read[i]["check"], said[i].check) << read[i];
  }
}

// The settings window's headings and the names of what its pages list, at the largest
// text: each grows with the text as the lines around it do, by its size beside the
// text of the page (the default scale's 16, 15 and 14 px beside 14).
constexpr const char* kTlSizes = R"js((selectors) => {
  const root = parseFloat(getComputedStyle(document.documentElement).fontSize);
  const out = { root };
  for (const s of selectors) {
    const e = document.querySelector(s);
    out[s] = e ? Math.round((parseFloat(getComputedStyle(e).fontSize) / root) * 1000) / 1000 : "missing";
  }
  return out;
})js";

class SettingsHeadings : public LiveApp {};

TEST_F(SettingsHeadings, GrowWithTheTextScale) {
  REQUIRE_BROWSER();
  const std::string config = dir_.Join("config") + "/config.toml";
  Write(config, Read(config) + "[bot]\n[[bot.connections]]\nid = \"qq-main\"\nprovider = \"qq\"\n");
  WalkLanguageInConfig(config, "zh");
  // A server of the project's own, held back in a workspace not trusted, is listed by
  // its name.
  const std::string project = dir_.Join("project");
  std::filesystem::create_directories(project);
  Write(project + "/.mcp.json", R"({"mcpServers": {"held": {"command": "python3", "args": ["server.py"]}}})");
  Start();
  auto opened = app_.tab_runtimes().opening().OpenProjectTab(project, "");
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_TRUE(desktop::testing::WaitUntil([&] { return Listed(opened->id).ready; })) << "the project tab did not start";
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  struct Sized {
    const char* page;
    const char* ready;
    std::vector<std::pair<std::string, double>> sizes;
  };
  const Sized pages[] = {
      {"general", ".settings-general[data-revision] h3",
       {{"#settings .settings-header h1", 1.143}, {".settings-page h2", 1.071}, {".settings-page h3", 1.0}}},
      {"mcp", ".mcp-server[data-server=held] .mcp-name", {{".mcp-name", 1.0}}},
      {"bots", ".bot-connection-name", {{".bot-connection-name", 1.0}, {".settings-page h3", 1.0}}},
      {"capabilities", ".capabilities-section h3", {{".capabilities-section h3", 1.0}}},
  };
  Json steps = Steps({WalkWindow(), WaitFor("#settings:not([hidden]) .settings-nav-item")});
  for (const Sized& p : pages) {
    Json selectors = Json::array();
    for (const auto& [selector, ratio] : p.sizes) selectors.push_back(selector);
    for (const Json& s : Steps({TlOnPage(p.page), WaitFor(p.ready), Eval(kTlSizes, selectors)})) steps.push_back(s);
  }
  auto run = page_.Run(steps, 0, OutputPath("settings-headings-largest.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), std::size(pages)) << run->results.dump(1);
  for (size_t i = 0; i < std::size(pages); ++i) {
    Json want = {{"root", 18}};
    for (const auto& [selector, ratio] : pages[i].sizes) want[selector] = ratio;
    EXPECT_EQ(run->results[i], want) << pages[i].page;
  }
}

}  // namespace
}  // namespace kestrune::frontend::testing
