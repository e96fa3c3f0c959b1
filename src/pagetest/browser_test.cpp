// The built page in Chromium against the real App through the loopback transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "agent/store/session_store.h"
#include "base/env.h"
#include "base/test_wait.h"
#include "desktop/account/control_plane_test.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_list_rows.h"
#include "desktop/app/session_pages.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/settings/media_route.h"
#include "desktop/settings/topic_operations.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/voice/fake_transcriber_test.h"
#include "desktop/window_controls.h"
#include "desktop/settings/workspace_files_test_util.h"
#include "event/event.h"
#include "pagetest/conversation_probe.h"
#include "pagetest/live_app.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/test_output.h"
#include "memory/docs.h"
#include "platform/keychain/test_keyring.h"
#include "platform/shell/assets.h"
#include "proc/command.h"

namespace kestrune::frontend {
namespace {

using testing::AgentEvent;
using testing::BrowserHarness;
using testing::BrowserRun;
using testing::Ev;
using testing::kTestTab;

// The App before its runtime starts: no tabs, so the page shows the events it is
// sent and nothing else; a usable provider keeps the onboarding away.
class Browser : public desktop::testing::PrivateRootsTest {
 protected:
  // No model service answers at this address: these tests send the page events.
  Browser() { testing::WriteUsableConfig(dir_, "http://127.0.0.1:9"); }
  void ExpectOnlyBoundCalls(const BrowserRun& run) const { testing::ExpectOnlyBoundCalls(methods_, run); }

  desktop::App app_{desktop::WithBoundServices(desktop::AppServices::StandIns())};
  shell::Methods methods_ = testing::WindowMethods(app_);
};

using StartedApp = testing::LiveApp;

// Scrolls the conversation through from the top, a frame at each step, as a reader
// does, so that every answer has been near the view; gives how many answers still
// wait as plain text (none should).
constexpr const char* kScrollThrough = R"js(async () => {
  const stage = document.querySelector("#stage");
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  for (let y = 0; y <= stage.scrollHeight; y += stage.clientHeight / 2) {
    stage.scrollTop = y;
    await frame();
    await frame();
  }
  return document.querySelectorAll(".msg-assistant.plain").length;
})js";

// The page offers exactly what the back end binds: a method bound later must be
// named in the page's list too, or the page keeps saying it is not available.
TEST_F(Browser, TheBoundListIsTheWindowsMethods) {
  std::ifstream in(KESTRUNE_FRONTEND_DIR "/src/api/bound-methods.json");
  Json listed = Json::parse(in);
  std::set<std::string> names;
  for (const auto& n : listed) names.insert(n.get<std::string>());
  EXPECT_EQ(names, testing::MethodNames(methods_));
}

// What a refusal names reaches the page's rejection as `values`: texts only, on a
// frozen object with no prototype, whatever names and texts the reply holds, so no
// name can reach the page's objects and no value is more than a text. The back end's
// own reply and a forged one (which no back end gives: numbers, an object under
// "__proto__") through the real bridge script.
TEST_F(Browser, WhatARefusalNamesReachesThePageAsTextsOnly) {
  REQUIRE_BROWSER();
  methods_["RefuseNaming"] = [](const Context&, const Json&) -> Result<Json> {
    return Fail(shell::WithReplyValues(shell::WithReplyKind(Error::New("refused"), "changed-since-compilation"),
                                       {{"id", "</script><img src=x onerror=\"window.__pwned.push(1)\">"},
                                        {"__proto__", "x"},
                                        {"constructor", "y"}}));
  };
  BrowserHarness page(methods_);
  constexpr const char* kRejected = R"js(async () => {
    const seen = (e) => ({
      error: e.message, kind: e.kind ?? null,
      values: e.values === undefined ? null : Object.keys(e.values).map((k) => [k, e.values[k]]),
      frozen: e.values === undefined ? null : Object.isFrozen(e.values),
      prototype: e.values === undefined ? null : Object.getPrototypeOf(e.values) === null,
      polluted: ({}).polluted === undefined && typeof ({}).constructor === "function" ? "no" : "yes",
    });
    const out = [];
    try { await kestrune.call("RefuseNaming"); } catch (e) { out.push(seen(e)); }
    const real = window.fetch;
    window.fetch = (url, init) => String(url).endsWith("/call") && JSON.parse(init.body).name === "Forged"
      ? Promise.resolve(new Response('{"error":"forged","values":{"a":1,"b":"ok","c":null,"d":["x"],"__proto__":{"polluted":true}}}'))
      : real(url, init);
    try { await kestrune.call("Forged"); } catch (e) { out.push(seen(e)); }
    window.fetch = (url, init) => String(url).endsWith("/call") && JSON.parse(init.body).name === "Forged"
      ? Promise.resolve(new Response('{"error":"forged","values":["x"]}'))
      : real(url, init);
    try { await kestrune.call("Forged"); } catch (e) { out.push(seen(e)); }
    window.fetch = real;
    return out;
  })js";
  auto run = page.Run(Json::array({Json{{"waitFor", "#workbench:not(.loading)"}}, Json{{"eval", {kRejected, nullptr}}}}));
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_EQ(run->results.size(), 1u) << run->results.dump();
  const Json& r = run->results[0];
  ASSERT_EQ(r.size(), 3u) << r.dump();
  EXPECT_EQ(r[0]["kind"], "changed-since-compilation") << r[0];
  EXPECT_EQ(r[0]["values"], Json::parse(R"([["__proto__", "x"], ["constructor", "y"],
                                            ["id", "</script><img src=x onerror=\"window.__pwned.push(1)\">"]])"))
      << r[0];
  EXPECT_EQ(r[1]["values"], Json::parse(R"([["b", "ok"]])")) << r[1];
  EXPECT_EQ(r[2]["values"], nullptr) << r[2];
  for (const Json& e : r) {
    EXPECT_EQ(e["polluted"], "no") << e;
    if (e["values"].is_null()) continue;
    EXPECT_EQ(e["frozen"], true) << e;
    EXPECT_EQ(e["prototype"], true) << e;
  }
  EXPECT_EQ(run->observed["pwned"], Json::array());
}

// The settings window's pages and the knowledge library come in chunks of their own,
// fetched when they first open. A chunk that cannot be fetched is said in words where
// its part would have shown, nothing of it is left half drawn, and the way back to
// the workbench still works.
TEST_F(Browser, APartLoadedOnFirstUseThatCannotBeFetchedSaysSo) {
  REQUIRE_BROWSER();
  BrowserHarness page(methods_);
  page.SetPage(
      [](const shell::Request& r, const shell::Handler& next) {
        const std::string name = r.path.substr(r.path.rfind('/') + 1);
        if (r.path.starts_with("/assets/") && (name.starts_with("pages-") || name.starts_with("library-")))
          return shell::TextResponse(404, "not found");
        return next(r);
      },
      "#workbench");
  constexpr const char* kSaid = R"js(() => ({
      settings: document.querySelector("#settings .settings-load-failed")?.textContent ?? "",
      pages: document.querySelectorAll("#settings .settings-nav-item").length,
      library: document.querySelector("#knowledge-library .knowledge-library-failed")?.textContent ?? "",
      retry: !!document.querySelector("#knowledge-library .knowledge-library-retry"),
      libraries: document.querySelectorAll("#knowledge-library").length}))js";
  Json actions = Json::array({
      Json{{"waitFor", "#workbench:not(.loading)"}},
      Json{{"click", ".open-settings"}},
      Json{{"waitFor", "#settings:not([hidden]) .settings-load-failed"}},
      Json{{"eval", {kSaid, nullptr}}},
      Json{{"click", "#settings .settings-back"}},
      Json{{"waitFor", "#workbench:not([hidden])"}},
      // What a knowledge panel's "Open the knowledge library" sends.
      Json{{"eval", {R"js(() => document.dispatchEvent(new CustomEvent("kestrune:open-knowledge-library")))js", nullptr}}},
      Json{{"waitFor", "#knowledge-library:not([hidden]) .knowledge-library-failed"}},
      Json{{"eval", {kSaid, nullptr}}},
      Json{{"click", "#knowledge-library .knowledge-library-back"}},
      Json{{"waitFor", "#stage:not([hidden])"}},
      Json{{"eval", {R"js(() => ({library: document.querySelector("#knowledge-library").hidden, composer: !document.querySelector("#composer").hidden}))js", nullptr}}},
  });
  auto run = page.Run(actions);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->errors, Json::array()) << run->errors.dump();
  ASSERT_EQ(run->results.size(), 4u) << run->results.dump();
  const Json& settings = run->results[0];
  EXPECT_TRUE(settings["settings"].get<std::string>().starts_with("The settings pages cannot be loaded: "))
      << settings.dump();
  EXPECT_EQ(settings["pages"], 0) << settings.dump();
  const Json& library = run->results[2];
  EXPECT_TRUE(library["library"].get<std::string>().starts_with("The knowledge library cannot be loaded: "))
      << library.dump();
  EXPECT_EQ(library["retry"], true) << library.dump();
  EXPECT_EQ(library["libraries"], 1) << library.dump();
  EXPECT_EQ(run->results[3], (Json{{"library", true}, {"composer", true}})) << run->results[3].dump();
}

// The session's knowledge panels come in a chunk of their own, fetched the first time
// one opens: the workbench's first load holds none of it. A fetch that fails is said
// in words in the pane, with a way to try again, and the try fetches it anew and
// opens the panel that was asked for.
TEST_F(StartedApp, TheKnowledgePanelsCodeComesOnFirstUseAndAFailedFetchIsSaidAndTriedAgain) {
  REQUIRE_BROWSER();
  Start();
  auto fetches = std::make_shared<std::atomic<int>>(0);
  page_.SetPage(
      [fetches](const shell::Request& r, const shell::Handler& next) {
        const std::string name = r.path.substr(r.path.rfind('/') + 1);
        if (r.path.starts_with("/assets/") && name.starts_with("session_panels-") && fetches->fetch_add(1) == 0)
          return shell::TextResponse(404, "not found");
        return next(r);
      },
      "#workbench");
  constexpr const char* kFetched = R"js(() => performance.getEntriesByType("resource")
      .filter((e) => e.name.includes("/assets/session_panels-")).length)js";
  constexpr const char* kPane = R"js(() => ({
      failed: document.querySelector(".session-panel .knowledge-panel-failed")?.textContent ?? "",
      retry: !!document.querySelector(".session-panel .knowledge-panel-retry"),
      loading: !!document.querySelector(".session-panel .knowledge-panel-loading"),
      panels: document.querySelectorAll(".session-panel .knowledge-panel").length}))js";
  Json actions = Json::array({
      Json{{"waitText", {".status-ready", "Ready"}}},
      Json{{"eval", {kFetched, nullptr}}},
      Json{{"click", "#session-controls .session-more > summary"}},
      Json{{"click", "#session-controls button:text-is('Knowledge')"}},
      Json{{"waitFor", ".session-panel .knowledge-panel-failed"}},
      Json{{"eval", {kPane, nullptr}}},
      Json{{"click", ".session-panel .knowledge-panel-retry"}},
      Json{{"waitFor", ".session-panel .knowledge-panel"}},
      Json{{"eval", {kPane, nullptr}}},
  });
  auto run = page_.Run(actions);
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_EQ(run->results.size(), 3u) << run->results.dump();
  EXPECT_EQ(run->results[0], 0) << "the first load fetched the knowledge panels' code";
  const Json& failed = run->results[1];
  EXPECT_TRUE(failed["failed"].get<std::string>().starts_with("The knowledge panel cannot be loaded: "))
      << failed.dump();
  EXPECT_EQ(failed["retry"], true) << failed.dump();
  EXPECT_EQ(failed["loading"], false) << failed.dump();
  const Json& opened = run->results[2];
  EXPECT_EQ(opened["panels"], 1) << opened.dump();
  EXPECT_EQ(opened["failed"], "") << opened.dump();
  EXPECT_EQ(opened["retry"], false) << opened.dump();
  EXPECT_EQ(fetches->load(), 2) << "the try did not fetch the chunk again";
}

// The page's controls reach the started App and its global tab's real controller:
// what each did is read back from the App, the disk and the page. File › Settings
// opens the settings window over the workbench, and its way back leaves the
// workbench as it was.
TEST_F(StartedApp, TheControlsReachTheRealApp) {
  REQUIRE_BROWSER();
  Start();
  model_.Push(testing::Answer("", {"Hello ", "from the model."}));
  const std::string project = dir_.Join("project");
  std::filesystem::create_directories(project);
  constexpr const char* kPanel = R"js(() => document.querySelector(".session-panel").textContent)js";
  auto panel = [&](const char* button, const char* text) {
    // The Model picker is on the toolbar; the others are in its menu.
    Json open = std::string(button) == "Model"
                    ? Json::array()
                    : Json::array({Json{{"click", "#session-controls .session-more > summary"}}});
    return Json::array({open, Json{{"click", std::string("#session-controls button:text-is('") + button + "')"}},
                        Json{{"waitText", {".session-panel", text}}}, Json{{"eval", {kPanel, nullptr}}}});
  };
  constexpr const char* kShown = R"js(() => ({
      settings: !document.querySelector("#settings").hidden,
      workbench: !document.querySelector("#workbench").hidden,
      pages: document.querySelectorAll("#settings .settings-nav-item").length}))js";
  Json actions = Json::array({
      // The menu's event, emitted before the page loaded, reaches it once it listens.
      Json{{"waitFor", "#settings:not([hidden]) .settings-nav-item"}},
      Json{{"eval", {kShown, nullptr}}},
      Json{{"click", "#settings .settings-back"}},
      Json{{"waitFor", "#workbench:not([hidden])"}},
      Json{{"eval", {kShown, nullptr}}},
      Json{{"fill", {"#composer textarea", "hello"}}},
      Json{{"press", {"#composer textarea", "Enter"}}},
      Json{{"waitText", {".msg-assistant", "from the model."}}},
      Json{{"waitFor", ".turn-end"}},
      Json{{"fill", {"#composer textarea", "!echo shell-ran"}}},
      Json{{"press", {"#composer textarea", "Enter"}}},
      Json{{"waitText", {".tool-output", "shell-ran"}}},
      Json{{"waitCount", {".turn-end", 2}}},
      Json{{"select", {"select[aria-label=Mode]", "plan"}}},
      Json{{"waitText", {".status-mode", "plan"}}},
      Json{{"eval", {R"js(() => document.querySelector("select[aria-label=Mode]").value)js", nullptr}}},
  });
  for (const auto& a : panel("Model", "loop/m")) actions.push_back(a);
  for (const auto& a : panel("Checkpoints", "hello")) actions.push_back(a);
  // The jobs panel lists what the App tracks (the shell command may be among them).
  actions.push_back(Json{{"click", "#session-controls .session-more > summary"}});
  actions.push_back(Json{{"click", "#session-controls button:text-is('Jobs')"}});
  actions.push_back(
      Json{{"waitFor", ".session-panel:has(.job), .session-panel:has-text('No background jobs.')"}});
  for (const Json& a : Json::array({
           Json{{"fill", {".open-path", project}}},
           Json{{"press", {".open-path", "Enter"}}},
           Json{{"waitFor", ".tab:nth-child(2)"}},
           Json{{"click", "button[title='Zoom in']"}},
           Json{{"waitText", {".zoom-label", "110%"}}},
           Json{{"press", {"body", "Control+="}}},
           Json{{"waitText", {".zoom-label", "120%"}}},
       }))
    actions.push_back(a);
  ASSERT_FALSE(page_.Emit("app:open-settings", Json::object()));
  auto run = page_.Run(actions, 0, testing::OutputPath("workbench-loopback.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->observed["platform"], "linux");
  // The model service had the typed message.
  EXPECT_NE(model_.Request(0).find("hello"), std::string::npos);
  EXPECT_EQ(run->observed["answers"], Json::array({"Hello from the model."}));
  EXPECT_EQ(Listed(GlobalTab()->id).mode, "plan");
  EXPECT_EQ(run->results[0]["settings"], true) << run->results[0];
  EXPECT_EQ(run->results[0]["workbench"], false) << run->results[0];
  EXPECT_GT(run->results[0]["pages"].get<int>(), 0) << run->results[0];
  EXPECT_EQ(run->results[1]["settings"], false) << run->results[1];
  EXPECT_EQ(run->results[1]["workbench"], true) << run->results[1];
  EXPECT_EQ(run->results[2], "plan");
  EXPECT_NE(run->results[3].get<std::string>().find("• loop/m"), std::string::npos) << run->results[3];
  EXPECT_NE(run->results[4].get<std::string>().find("hello"), std::string::npos) << run->results[4];
  // Opening and leaving the window raised no failure.
  EXPECT_EQ(run->observed["notices"], Json::array()) << run->observed["notices"];
  // The typed path opened a project tab, now the active one, which the pickers show.
  std::string opened;
  for (const auto& m : app_.tab_runtimes().opening().ListTabs())
    if (m.workspace_root == project && m.active) opened = m.id;
  EXPECT_NE(opened, "");
  EXPECT_EQ(run->observed["activeTab"], opened);
  EXPECT_EQ(run->observed["mode"], "normal");
  ASSERT_EQ(run->observed["tabs"].size(), 2u);
  // The zoom went through the real App into its state file.
  EXPECT_NEAR(app_.window_controls().GetDesktopZoomFactor(), 1.2, 1e-9);
  EXPECT_NE(Read(State("desktop-zoom.json")).find("1.2"), std::string::npos);
}

// The signed-in account's password is changed from the account chip: a mismatch and
// an unchanged password ask nothing of the service, the service's refusal is said in
// the window with the way to try again, and a change goes out with the typed
// passwords and leaves no field holding them.
TEST_F(StartedApp, TheAccountsPasswordIsChangedFromTheChip) {
  REQUIRE_BROWSER();
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  if (keyring.error()) GTEST_SKIP() << "no keyring for the test: " << keyring.error().Text();
  ASSERT_FALSE(keyring.Reset());
  desktop::account::ControlPlane service(SystemClock().Now().Add(std::chrono::hours(1)));
  std::atomic<int> changes{0};
  service.Route("/api/v1/auth/password/change", [&](const httplib::Request&, httplib::Response& res) {
    if (changes.fetch_add(1) == 0) {
      res.status = 400;
      res.set_content(R"({"error":{"userMessage":"The current password is wrong."}})", "application/json");
      return;
    }
    res.status = 200;
  });
  ScopedEnv control_plane("KESTRUNE_CONTROL_PLANE_URL", service.URL());
  app_.Startup(window_);
  app_.BeginWorkingRuntime();

  constexpr const char* kDialog = R"js(() => {
    const d = document.querySelector("dialog.account-password");
    return {
      open: !!d?.open,
      message: d?.querySelector(".account-password-message")?.textContent ?? "",
      held: [...document.querySelectorAll("dialog input")].filter((i) => i.value).length,
      notice: [...document.querySelectorAll(".notice")].map((n) => n.textContent).join("|"),
    };
  })js";
  const std::string d = "dialog.account-password ";
  auto fill = [&](const char* label, const char* value) {
    return Json{{"fill", {d + "[aria-label='" + label + "']", value}}};
  };
  auto run = page_.Run(Json::array({
                           Json{{"waitFor", "#signin input[type=password]"}},
                           Json{{"fill", {"#signin input[type=tel]", "13800000000"}}},
                           Json{{"fill", {"#signin input[type=password]", "pw-secret"}}},
                           Json{{"press", {"#signin input[type=password]", "Enter"}}},
                           Json{{"waitFor", "#workbench:not([hidden]) .account .account-password-open"}},
                           Json{{"click", ".account .account-password-open"}},
                           Json{{"waitFor", "dialog.account-password[open]"}},
                           fill("Current password", "old-secret"),
                           fill("New password", "new-secret"),
                           fill("Repeat the new password", "new-secret!"),
                           Json{{"click", d + ".account-password-save"}},
                           Json{{"waitText", {d + ".account-password-message", "differ"}}},
                           Json{{"eval", {kDialog, nullptr}}},
                           fill("Repeat the new password", "new-secret"),
                           Json{{"click", d + ".account-password-save"}},
                           Json{{"waitText", {d + ".account-password-message", "wrong"}}},
                           Json{{"eval", {kDialog, nullptr}}},
                           fill("Current password", "right-secret"),
                           Json{{"click", d + ".account-password-save"}},
                           Json{{"waitGone", "dialog.account-password"}},
                           Json{{"waitText", {".notice", "The password is changed"}}},
                           Json{{"eval", {kDialog, nullptr}}},
                       }),
                       0, testing::OutputPath("account-password.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->results[0]["message"], "The two new passwords differ. Nothing was changed.");
  EXPECT_EQ(run->results[0]["open"], true);
  EXPECT_EQ(run->results[1]["message"], "The password was not changed: The current password is wrong.");
  EXPECT_EQ(run->results[1]["held"], 2) << "the refused current password leaves its field";
  EXPECT_EQ(run->results[2]["open"], false);
  EXPECT_EQ(run->results[2]["held"], 0);
  std::vector<std::string> bodies;
  for (const auto& r : service.Seen())
    if (r.path.ends_with("/auth/password/change")) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"currentPassword":"old-secret","newPassword":"new-secret"})",
                                              R"({"currentPassword":"right-secret","newPassword":"new-secret"})"}));
}

// Where a control-plane service is configured the workbench is the signed-in user's:
// the page starts at the sign-in view, a password sign-in through the App's account
// session opens the workbench (the runtime starts and lists its tab), and when the
// service refuses the refresh that follows, the App's ended session brings the sign-in
// view back. The keyring is a real one on a private bus, so no test touches the
// user's own.
TEST_F(StartedApp, SigningInOpensTheWorkbenchAndAnEndedSessionClosesIt) {
  REQUIRE_BROWSER();
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  if (keyring.error()) GTEST_SKIP() << "no keyring for the test: " << keyring.error().Text();
  ASSERT_FALSE(keyring.Reset());
  // The refresh is due at once and waits at the service until the page has shown the
  // workbench; then the service refuses it.
  std::mutex mu;
  std::condition_variable shown;
  bool released = false;
  desktop::account::ControlPlane service(SystemClock().Now());
  service.Route("/api/v1/auth/refresh", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    shown.wait_for(lock, kTestEventWait, [&] { return released; });
    res.status = 401;
    res.set_content(R"({"error":{"userMessage":"refresh refused"}})", "application/json");
  });
  service.Route("/test/workbench-shown", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    shown.notify_all();
    res.status = 204;
  });
  ScopedEnv control_plane("KESTRUNE_CONTROL_PLANE_URL", service.URL());
  app_.Startup(window_);
  app_.BeginWorkingRuntime();  // waits for the account

  constexpr const char* kState = R"js(() => ({
    signin: !!document.querySelector("#signin"),
    workbench: !document.querySelector("#workbench").hidden,
    account: document.querySelector(".account:not([hidden]) .account-phone")?.textContent ?? "",
    message: document.querySelector(".signin-message")?.textContent ?? "",
    // The sign-in's fields; the knowledge library's passphrase fields are always in
    // the page, and only said when they hold anything.
    secrets: [...document.querySelectorAll("input[type=password]:not(#knowledge-library input)")].map((i) => i.value),
    held: [...document.querySelectorAll("#knowledge-library input[type=password]")].filter((i) => i.value).length,
    stored: localStorage.length + sessionStorage.length,
  }))js";
  auto run = page_.Run(Json::array({
                           Json{{"waitFor", "#signin input[type=password]"}},
                           Json{{"eval", {kState, nullptr}}},
                           Json{{"fill", {"#signin input[type=tel]", "13800000000"}}},
                           Json{{"fill", {"#signin input[type=password]", "pw-secret"}}},
                           Json{{"press", {"#signin input[type=password]", "Enter"}}},
                           Json{{"waitGone", "#signin"}},
                           Json{{"waitFor", "#workbench:not([hidden]) .tab"}},
                           Json{{"eval", {kState, nullptr}}},
                           Json{{"fetch", service.URL("/test/workbench-shown")}},
                           Json{{"waitText", {"#signin .signin-message", "You are signed out"}}},
                           Json{{"eval", {kState, nullptr}}},
                       }),
                       0, testing::OutputPath("workbench-signin.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->results[0], Json::parse(R"({"signin":true,"workbench":false,"account":"","message":"",
                                             "secrets":[""],"held":0,"stored":0})"));
  EXPECT_EQ(run->results[1], Json::parse(R"({"signin":false,"workbench":true,"account":"138****0000",
                                             "message":"","secrets":[],"held":0,"stored":0})"));
  EXPECT_EQ(run->results[2], Json::parse(R"({"signin":true,"workbench":false,"account":"",
                                             "message":"You are signed out; sign in again.","secrets":[""],
                                             "held":0,"stored":0})"));
  // The typed number and password reached the service, and the sign-in wrote the
  // managed provider before the runtime started.
  std::vector<std::string> paths = service.Paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "/api/v1/auth/login");
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/v1/auth/refresh"), paths.end());
  Json login = Json::parse(service.Seen().front().body);
  EXPECT_EQ(login["phone"], "13800000000");
  EXPECT_EQ(login["password"], "pw-secret");
  EXPECT_NE(Read(dir_.Join("config") + "/config.toml").find("kestrune-managed"), std::string::npos);
  EXPECT_FALSE(app_.tab_runtimes().opening().ListTabs().empty());
}

// The microphone records from Chromium's fake capture device, fed with speech that
// espeak-ng made, and the App sends the recording to the provider that transcribes;
// the transcript joins what was typed. Without such a provider there is no button.
TEST_F(Browser, TheMicrophoneDictatesIntoTheComposer) {
  REQUIRE_BROWSER();
  const std::string wav = dir_.Join("speech.wav");
  proc::Command speak(Context::Background(), "espeak-ng", {"-w", wav, "open the settings page"});
  if (Error err = speak.Run()) GTEST_SKIP() << "espeak-ng cannot run here: " << err.Text();
  desktop::voice::testing::FakeTranscriber service;
  service.Answer(200, R"({"text":"  open the settings page  "})");
  BrowserHarness page(methods_);
  page.SetChromiumArgs({"--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                        "--use-file-for-fake-audio-capture=" + wav});
  constexpr const char* kMic = R"js(() => [document.querySelector("#composer .mic").hidden,
                                           document.querySelector("#composer textarea").value])js";

  auto none = page.Run(
      Json::array({Json{{"waitFor", "#composer .mic[data-offered]"}}, Json{{"eval", {kMic, nullptr}}}}));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->results[0], Json::array({true, ""}));

  std::ofstream(dir_.Join("config") + "/config.toml", std::ios::app)
      << "[[providers]]\nname = \"asr\"\nkind = \"openai\"\nbase_url = \"" << service.URL("/v1")
      << "\"\nmodels = [\"whisper-1\"]\napi_key_env = \"LOOP_KEY\"\n";
  auto run = page.Run(Json::array({
                          // Typed once the page has set its composer up, which a slow
                          // machine may finish after the first input could be given.
                          Json{{"waitFor", "#composer .mic[data-offered=true]"}},
                          Json{{"fill", {"#composer textarea", "Please"}}},
                          Json{{"click", "#composer .mic"}},
                          // At least a second of speech.
                          Json{{"waitText", {"#composer .mic", "0:01"}}},
                          Json{{"click", "#composer .mic"}},
                          Json{{"waitValue", {"#composer textarea", "settings"}}},
                          Json{{"waitFor", "#composer .mic[data-state=idle]"}},
                          Json{{"eval", {kMic, nullptr}}},
                      }),
                      0, testing::OutputPath("workbench-voice.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->results[0], Json::array({false, "Please open the settings page"}));
  auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.path, "/v1/audio/transcriptions");
  EXPECT_EQ(desktop::voice::testing::PartValue(got, "model"), "whisper-1");
  EXPECT_EQ(desktop::voice::testing::PartValue(got, "language"), "en");
  ASSERT_EQ(got.parts.count("file"), 1u);
  const auto& file = got.parts.find("file")->second;
  EXPECT_TRUE(file.content_type.starts_with("audio/webm")) << file.content_type;
  // What MediaRecorder made: a WebM stream, holding more than its header.
  EXPECT_TRUE(file.content.starts_with("\x1A\x45\xDF\xA3")) << file.content.substr(0, 16);
  EXPECT_GT(file.content.size(), 4096u);
}

// A provider saved in the settings makes the tab anew, and each time the tab says it
// is ready the composer asks again whether a provider transcribes. The person saves
// a service that does not, then the OpenAI service, which does: the read asked after
// the first save, answered only once the microphone is offered after the second,
// leaves the microphone offered. The capabilities are read from the configuration
// alone; nothing is sent to either service.
TEST_F(StartedApp, AnEarlierCapabilitiesReadAnsweredLateLeavesTheMicrophoneOffered) {
  REQUIRE_BROWSER();
  ASSERT_NO_FATAL_FAILURE(Start());
  page_.SetChromiumArgs({"--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"});
  page_.SetHeldAnswers({"VoiceInputCapabilities"});
  // What the providers page's form sends on Save.
  constexpr const char* kSave = R"js(([name, baseUrl]) => kestrune.call("SaveProvider", {
    name, kind: "openai", baseUrl, modelsUrl: "", chatUrl: "", apiKeyEnv: "LOOP_KEY", models: ["gpt-x"], default: "",
    contextWindow: 0,
  }).then(() => true))js";
  constexpr const char* kMic = R"js(() => {
    const mic = document.querySelector("#composer .mic");
    return { hidden: mic.hidden, offered: mic.dataset.offered ?? null, title: mic.title };
  })js";
  const std::string method = "VoiceInputCapabilities";
  auto run = page_.Run(Json::array({
                           Json{{"waitFor", "#composer .mic[data-offered=false]"}},
                           Json{{"hold", method}},
                           Json{{"eval", {kSave, Json::array({"lan", "http://127.0.0.1:9/v1"})}}},
                           Json{{"waitHeld", {method, 1}}},
                           Json{{"pass", method}},
                           Json{{"eval", {kSave, Json::array({"openai-direct", "https://api.openai.com/v1"})}}},
                           Json{{"waitFor", "#composer .mic[data-offered=true]"}},
                           Json{{"eval", {kMic, nullptr}}},
                           testing::NoteHandled(method),
                           Json{{"releaseFirst", method}},
                           testing::WaitHandledSinceNoted(method),
                           Json{{"eval", {kMic, nullptr}}},
                       }),
                       0, testing::OutputPath("workbench-voice-late-read.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 6u) << r;
  const Json offered = {{"hidden", false}, {"offered", "true"}, {"title", "Dictate a message (openai-direct whisper-1)"}};
  EXPECT_EQ(r[2], offered);
  EXPECT_EQ(r[5], offered);
  // Besides the read as the page opened, the late one found no provider that transcribes.
  int without = 0;
  for (const Json& call : run->sent) {
    if (call.value("name", "") != method) continue;
    const Json answer = Json::parse(call.value("answer", "{}"), nullptr, false);
    if (answer.contains("result") && answer["result"].value("transcriptionConfigured", true) == false) ++without;
  }
  EXPECT_GE(without, 2) << run->sent;
}

TEST_F(Browser, AStreamedTurnShowsAsItArrives) {
  REQUIRE_BROWSER();
  BrowserHarness page(methods_);
  for (const Json& e : testing::ScriptedTurn()) ASSERT_FALSE(page.Emit("agent:event", e));

  auto run = page.Run(Json::array(), 1, testing::OutputPath("workbench-turn.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& o = run->observed;
  EXPECT_EQ(o["tabs"], Json::array({kTestTab}));
  EXPECT_EQ(o["reasoning"], Json::array({"Reading the file first."}));
  ASSERT_EQ(o["answers"].size(), 1u);
  EXPECT_EQ(o["strong"], Json::array({"fixed"}));
  EXPECT_NE(o["answers"][0].get<std::string>().find("The file is fixed now."), std::string::npos);
  ASSERT_EQ(o["tools"].size(), 1u);
  EXPECT_EQ(o["tools"][0]["name"], "write_file");
  EXPECT_EQ(o["tools"][0]["state"], "tool_result");
  EXPECT_EQ(o["tools"][0]["output"], "wrote a.txt");
  EXPECT_NE(o["tools"][0]["diff"].get<std::string>().find("+new"), std::string::npos);
  EXPECT_EQ(o["turnEnds"], Json::array({"Turn failed (provider_error): the model service went away"}));
}

// The window loaded the page again after its renderer ended and says so once the page
// is there: the page tells the person once, and the notice stays until closed (the
// window went empty a moment ago, and the person may be looking elsewhere).
TEST_F(Browser, APageLoadedAgainAfterItsRendererEndedSaysSoOnceUntilClosed) {
  REQUIRE_BROWSER();
  BrowserHarness page(methods_);
  ASSERT_FALSE(page.Emit("shell:view-reloaded", Json::object()));
  const std::string said = "The window's view had stopped and was loaded again. Nothing of your work was lost.";
  auto run = page.Run(Json::array({
                          Json{{"waitText", {".notice", said}}},
                          Json{{"waitRenderer", true}},
                          Json{{"eval", {"() => document.querySelector('.notice.notice-warn') !== null", nullptr}}},
                      }),
                      0, testing::OutputPath("view-reloaded.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->observed["notices"], Json::array({said}));
  EXPECT_EQ(run->results[0], true) << "the notice is not one that stays until closed";
}

// Approval and question cards show what the agent asks, with the answers the request
// allows (nothing to remember where the back end names no rule); an answer the App refuses (here: for a tab it does not have) says why.
TEST_F(Browser, ApprovalAndQuestionCardsOfferTheirAnswers) {
  REQUIRE_BROWSER();
  event::Event approve = Ev(event::Kind::kApprovalRequest);
  approve.approval = {"ap_1",     "bash", "rm -rf build", "deletes files", "bash(rm:*)", "bash(rm -rf build)",
                      "workspace"};
  event::Event once = Ev(event::Kind::kApprovalRequest);
  once.approval = {"ap_2", "bash", "curl example.com", "", "", "", ""};
  event::Event ask = Ev(event::Kind::kAskRequest);
  ask.ask = {"ask_1", {{"q1", "Colour", "Which colour?", {{"red", ""}, {"blue", "the sky"}}, false}}};
  BrowserHarness page(methods_);
  for (const auto& e : {Ev(event::Kind::kTurnStarted), approve, once, ask})
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(e)));
  constexpr const char* kCards = R"js(() => [...document.querySelectorAll(".card")].map((c) =>
    [c.querySelector(".card-title").textContent, c.querySelector(".card-subject")?.textContent ?? "",
     [...c.querySelectorAll("button")].map((b) => b.textContent)])
  )js";
  auto run = page.Run(Json::array({
                          Json{{"waitFor", ".card.question"}},
                          Json{{"eval", {kCards, nullptr}}},
                          Json{{"click", "[data-approval=ap_1] button:text-is('Always allow')"}},
                          Json{{"waitText", {".notice", "Answering the approval failed"}}},
                          Json{{"click", "[data-question=ask_1] button:text-is('blue')"}},
                          Json{{"click", "[data-question=ask_1] button:text-is('Answer')"}},
                          Json{{"waitText", {".notice", "Answering the question failed"}}},
                      }),
                      0, testing::OutputPath("workbench-cards.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->results[0], Json::parse(R"([
    ["Run this command?", "rm -rf build", ["Allow", "Allow for this session", "Always allow", "Deny"]],
    ["Run this command?", "curl example.com", ["Allow", "Deny"]],
    ["Colour", "", ["red", "blue", "Answer"]]])"));
  EXPECT_EQ(run->observed["notices"],
            Json::array({"Answering the approval failed: approval target is no longer available",
                         "Answering the question failed: question target is no longer available"}));
}

// While an answer streams, a code fence with blank lines in it stays one block: the
// part rendered once and kept never ends inside a fence.
TEST_F(Browser, AStreamingAnswerKeepsCodeFencesWhole) {
  REQUIRE_BROWSER();
  constexpr const char* kEachInItsFrame = R"js(async (events) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const seen = [];
    for (const e of events) {
      window.__kestruneDispatch([["agent:event", e]]);
      await frame();
      const answer = document.querySelector(".msg-assistant");
      seen.push(answer ? [...answer.querySelectorAll("pre")].map((p) => p.textContent) : []);
    }
    return seen;
  })js";
  Json events = Json::array({AgentEvent(Ev(event::Kind::kTurnStarted)),
                             AgentEvent(Ev(event::Kind::kText, "Intro.\n\n```js\nconst a = 1;\n\n")),
                             AgentEvent(Ev(event::Kind::kText, "const b = 2;\n```\n\nAfter.\n\n")),
                             AgentEvent(Ev(event::Kind::kTurnDone))});
  BrowserHarness page(methods_);
  auto run = page.Run(Json::array({Json{{"waitRenderer", true}}, Json{{"eval", {kEachInItsFrame, events}}}}));
  ASSERT_TRUE(run) << run.error().Text();
  const Json& seen = run->results[0];
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], Json::array({"const a = 1;\n"}));
  EXPECT_EQ(seen[2], Json::array({"const a = 1;\n\nconst b = 2;\n"}));
  EXPECT_EQ(seen[3], seen[2]);
}

// A streamed answer ends as exactly what the same text renders whole, wherever its
// pieces split it: blocks that only look finished (a loose list, a fence with blank
// lines, a link defined further down) are not left as they looked, and hostile text
// split across pieces runs nothing on its way. Each piece arrives in a frame of its
// own, so every split shows.
TEST_F(Browser, AStreamedAnswerEndsAsTheWholeTextRenders) {
  REQUIRE_BROWSER();
  constexpr const char* kStreamAndCompare = R"js(async ([texts, sizes, started, piece, done]) => {
    const send = (e) => window.__kestruneDispatch([["agent:event", e]]);
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    // The answer's own markup: the parts its complete blocks and an open fence's lines
    // were grouped in while it streamed are layout only.
    const last = () => {
      const el = [...document.querySelectorAll(".msg-assistant")].pop().cloneNode(true);
      el.querySelectorAll(".md-part, .code-part").forEach((p) => p.replaceWith(...p.childNodes));
      return el;
    };
    const out = [];
    for (const text of texts)
      for (const size of sizes) {
        send(started);
        for (let i = 0; i < text.length; i += size) {
          send({ ...piece, text: text.slice(i, i + size) });
          await frame();
        }
        send(done);
        await frame();
        await frame();
        const streamed = last().innerHTML;
        send(started);
        send({ ...piece, text });
        send(done);
        await frame();
        await frame();
        out.push({ size, streamed, whole: last().innerHTML });
      }
    return out;
  })js";
  std::vector<std::string> texts = {
      "Intro.\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\nAfter **bold**.",
      "1. one\n\n2. two\n\n   more of two\n\n3. three",
      "Title\n=====\n\npara\nline two\n\n| a | b |\n|---|---|\n| 1 | 2 |",
      "See [the docs][d].\n\nMore.\n\n[d]: https://example.com/docs",
      "~~~\n```\nstill code\n\n~~~\nafter",
      "````\nfour\n```\nstill four\n````\n\ndone",
      "```\nnever closed\n\nmore",
      // Open fences the answer ends in, whose last line may or may not close them.
      "```go\nif err != nil {\n\treturn err\n}\n``",
      "```\nclosed at the very end\n```",
      "~~~~\ntilde\n~~~\n\n\n",
      "Before.\n\n```\n  kept <b>as text</b> &amp;\n\n\n",
      "a\r\n\r\nb\r\n```\r\nc\r\n\r\n```\r\nend",
      "- item\n\n  ```\n  x\n\n  y\n  ```\n- next",
      "    indented code\n\n    still code\n\npara",
      "<img src=x onerror=\"__pwned.push('split-img')\">\n\n[a](javascript:__pwned.push('split-link'))",
      "```\n</code></pre><img src=x onerror=__pwned.push('fence-break')>\n```\n\n"
      "`<svg onload=__pwned.push('inline')>`",
      "```html\n<script>__pwned.push('open-fence')</script>\n\n<img src=x onerror=__pwned.push('open-img')>",
      "[x](java\nscript:__pwned.push('nl'))\n\n![i](data:image/svg+xml,<svg onload=__pwned.push('svg')>)",
      "<details open ontoggle=__pwned.push('details')>\n\ntext\n\n</details>\n\n[r]: javascript:__pwned.push('r')\n\n[go][r]",
  };
  // Enough complete blocks for more than one part.
  std::string long_answer;
  for (int i = 0; i < 40; ++i) long_answer += "Paragraph " + std::to_string(i) + " with *emphasis*.\n\n";
  texts.push_back(long_answer);
  // Code fences long enough to stream in more than one part, left open and closed.
  std::string long_fence = "```\n";
  for (int i = 0; i < 70; ++i) long_fence += "l" + std::to_string(i) + "\n";
  texts.push_back(long_fence + "\n\n");
  texts.push_back(long_fence + "```\n\nAfter.");
  Json args = Json::array({texts, Json::array({3, 11}), AgentEvent(Ev(event::Kind::kTurnStarted)),
                           AgentEvent(Ev(event::Kind::kText, "")), AgentEvent(Ev(event::Kind::kTurnDone))});
  BrowserHarness page(methods_);
  // Some two thousand frames: drawn back to back rather than sixty a second, so the
  // row waits for the page's work instead of the display's pace.
  page.SetChromiumArgs({"--disable-frame-rate-limit", "--disable-gpu-vsync"});
  auto run = page.Run(Json::array({Json{{"waitRenderer", true}}, Json{{"eval", {kStreamAndCompare, args}}}}));
  ASSERT_TRUE(run) << run.error().Text();
  const Json& got = run->results[0];
  ASSERT_EQ(got.size(), texts.size() * 2);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i]["streamed"], got[i]["whole"]) << texts[i / 2] << " in pieces of " << got[i]["size"];
  const Json& o = run->observed;
  EXPECT_EQ(o["pwned"], Json::array());
  EXPECT_EQ(o["handlers"], Json::array());
  EXPECT_EQ(o["active"], Json::array());
}

// A streamed answer ends as the whole text renders wherever one split falls: each text
// is sent in two pieces, in a frame each, split at every offset in turn (inside a line,
// at a line end, between a carriage return and its line feed, inside a fence's marks or
// its closing line, at a blank line between blocks), so every kind of boundary between
// what was shown and what comes is met, also for a fence that opens, closes and opens
// again after prose, where the answer's recent text is taken up from the whole again.
TEST_F(Browser, AStreamedAnswerSplitAnywhereEndsAsTheWholeTextRenders) {
  REQUIRE_BROWSER();
  constexpr const char* kSplitAndCompare = R"js(async ([texts, started, piece, done]) => {
    const send = (e) => window.__kestruneDispatch([["agent:event", e]]);
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const last = () => {
      const el = [...document.querySelectorAll(".msg-assistant")].pop().cloneNode(true);
      el.querySelectorAll(".md-part, .code-part").forEach((p) => p.replaceWith(...p.childNodes));
      return el.innerHTML;
    };
    // Only a few answers stay: the view is emptied between texts, so the last
    // answers' costs do not grow with all those before.
    const clear = () => document.querySelectorAll(".msg-assistant, .turn-end").forEach((n) => n.remove());
    const wrong = [];
    let runs = 0;
    for (const text of texts) {
      send(started);
      send({ ...piece, text });
      send(done);
      await frame();
      await frame();
      const whole = last();
      for (let at = 1; at < text.length; at++) {
        send(started);
        send({ ...piece, text: text.slice(0, at) });
        await frame();
        send({ ...piece, text: text.slice(at) });
        await frame();
        send(done);
        await frame();
        const streamed = last();
        runs++;
        if (streamed !== whole) wrong.push({ text, at, streamed, whole });
        if (runs % 40 === 0) clear();
      }
      clear();
    }
    return { runs, wrong: wrong.slice(0, 5), count: wrong.length };
  })js";
  const std::vector<std::string> texts = {
      "Intro.\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\nAfter **bold**.",
      "1. one\n\n2. two\n\n   more of two\n\n3. three",
      "Title\n=====\n\npara\nline two\n\n| a | b |\n|---|---|\n| 1 | 2 |",
      "See [the docs][d].\n\nMore.\n\n[d]: https://example.com/docs",
      "~~~\n```\nstill code\n\n~~~\nafter",
      "````\nfour\n```\nstill four\n````\n\ndone",
      "```go\nif err != nil {\n\treturn err\n}\n``",
      "a\r\n\r\nb\r\n```\r\nc\r\n\r\n```\r\nend",
      "- item\n\n  ```\n  x\n\n  y\n  ```\n- next",
      "    indented code\n\n    still code\n\npara",
      "para\n    not code\n\n> quote\nlazy\n\n---\n***",
      "One.\n\n```\nx\n\n\n```\nTwo.\n\n~~~py\ny\n~~~\n\nThree.\n\n```\nopen\n\n",
      "<div>\nraw <b>html</b>\n</div>\n\n- [ ] task\n- [x] done\n\n```\n<i>x</i>\n```",
  };
  Json args = Json::array({texts, AgentEvent(Ev(event::Kind::kTurnStarted)), AgentEvent(Ev(event::Kind::kText, "")),
                           AgentEvent(Ev(event::Kind::kTurnDone))});
  BrowserHarness page(methods_);
  page.SetChromiumArgs({"--disable-frame-rate-limit", "--disable-gpu-vsync"});
  auto run = page.Run(Json::array({Json{{"waitRenderer", true}}, Json{{"eval", {kSplitAndCompare, args}}}}));
  ASSERT_TRUE(run) << run.error().Text();
  const Json& got = run->results[0];
  size_t splits = 0;
  for (const auto& t : texts) splits += t.size() - 1;
  EXPECT_EQ(got["runs"], splits);
  EXPECT_EQ(got["count"], 0) << got["wrong"].dump(1);
}

// Events are applied once a frame however many arrive, in order: a burst changes
// nothing until the frame, and the frame shows all of it.
TEST_F(Browser, ABurstOfEventsIsAppliedInItsFrame) {
  REQUIRE_BROWSER();
  constexpr const char* kBurst = R"js(async ([started, piece, done]) => {
    const count = () => document.querySelectorAll(".msg-assistant").length;
    const before = count();
    window.__kestruneDispatch([["agent:event", started]]);
    for (let i = 0; i < 500; i++) window.__kestruneDispatch([["agent:event", { ...piece, text: `${i} ` }]]);
    window.__kestruneDispatch([["agent:event", done]]);
    const atOnce = count() - before;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const answer = [...document.querySelectorAll(".msg-assistant")].pop();
    return [atOnce, count() - before, answer.textContent.trim().split(" ").length, answer.textContent.trim().endsWith("499")];
  })js";
  Json args = Json::array({AgentEvent(Ev(event::Kind::kTurnStarted)), AgentEvent(Ev(event::Kind::kText, "")),
                           AgentEvent(Ev(event::Kind::kTurnDone))});
  BrowserHarness page(methods_);
  auto run = page.Run(Json::array({Json{{"waitRenderer", true}}, Json{{"eval", {kBurst, args}}}}));
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->results[0], Json::parse("[0, 1, 500, true]"));
}

// A long conversation renders the Markdown of what is near the view: answers far
// above it wait as their plain text, and each renders once it is scrolled to.
TEST_F(Browser, ALongConversationRendersWhatIsNearTheView) {
  REQUIRE_BROWSER();
  constexpr int kAnswers = 300;
  BrowserHarness page(methods_);
  for (int i = 0; i < kAnswers; ++i) {
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kTurnStarted))));
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kText, "Answer **" + std::to_string(i) + "**"))));
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kTurnDone))));
  }
  constexpr const char* kPlain = R"js(() => document.querySelectorAll(".msg-assistant.plain").length)js";
  auto run = page.Run(Json::array({Json{{"eval", {kPlain, nullptr}}}, Json{{"eval", {kScrollThrough, nullptr}}}}),
                      kAnswers);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_GT(run->results[0].get<int>(), 0) << "answers far from the view were rendered at once";
  EXPECT_EQ(run->results[1], 0);
  const Json& o = run->observed;
  ASSERT_EQ(o["strong"].size(), size_t(kAnswers));
  for (int i = 0; i < kAnswers; ++i) EXPECT_EQ(o["strong"][i], std::to_string(i));
}

// A frame painted (the task after the animation frame that paints it), and an idle
// moment, as the conversation's tests in Chromium wait for them.
constexpr std::string_view kChromiumFrames = R"js(
    const painted = () => new Promise((r) => requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = r;
      c.port2.postMessage(0);
    }));
    const idle = () => new Promise((r) => requestIdleCallback(r, { timeout: 2000 }));
)js";

// Jumps across a conversation of many sections (a dragged scroll bar) land where they
// were sent and stay there. What the view shows is read where a person sees it, by
// hit testing: in the frame that paints each jump, and again once the following frames
// and an idle moment laid out and rendered what is near. The answer at the top keeps its
// place, nothing in view shows its plain text, and the answers in view are consecutive.
// Steps of a wheel after them move what is shown by each step exactly. Every turn here
// began elsewhere, so each begins with the hidden place of its message. `setup` is
// script run on the conversation's box before the jumps.
void ExpectJumpsLandAndStay(const shell::Methods& methods, std::string_view setup) {
  constexpr int kAnswers = 1500;
  const std::string kJumps = testing::WithConversationProbe(R"js(async () => {
    const stage = document.querySelector("#stage");
)js" + std::string(setup) + std::string(kChromiumFrames), R"js(
    const frames = async () => { await painted(); await painted(); };
    const jumps = [];
    for (const at of [0.9, 0.1, 0.55, 0.3, 0.75, 0, 1, 0.42]) {
      const max = stage.scrollHeight - stage.clientHeight;
      stage.scrollTop = Math.round(max * at);
      // What comes into view is laid out a frame or two after the jump, a level of the
      // conversation's boxes at a time.
      let first = [];
      let waited = 0;
      while (waited < 12 && !first.length) {
        await painted();
        waited++;
        first = shown();
      }
      if (!first.length) {
        jumps.push({ at, blank: true });
        continue;
      }
      const top = first[0];
      const before = top.getBoundingClientRect().top;
      await idle();
      await frames();
      const later = shown();
      const numbers = later.map(number);
      jumps.push({
        at,
        waited,
        answers: first.length,
        moved: Math.round(top.getBoundingClientRect().top - before),
        sameTop: later[0] === top,
        plain: first.concat(later).filter((a) => a.classList.contains("plain")).length,
        consecutive: numbers.every((n, i) => i === 0 || n === numbers[i - 1] + 1),
        first: numbers[0],
        last: numbers[numbers.length - 1],
      });
    }
    // Then steps of a wheel from the middle: each moves what is shown by the step, not
    // less because something held it nor more because something above grew.
    stage.scrollTop = Math.round((stage.scrollHeight - stage.clientHeight) / 2);
    await frames();
    await idle();
    await frames();
    const steps = [];
    for (let k = 0; k < 12; k++) {
      const top = shown()[0];
      const before = top.getBoundingClientRect().top;
      stage.scrollTop += 60;
      await frames();
      await idle();
      await frames();
      steps.push(Math.round(before - top.getBoundingClientRect().top));
    }
    return { jumps, steps };
  })js");
  BrowserHarness page(methods);
  for (int i = 0; i < kAnswers; ++i) {
    const std::string n = std::to_string(i);
    // Three shapes of different heights, so that the estimates of what was never laid
    // out are wrong both ways.
    const std::string text = i % 3 == 0   ? "Answer " + n + " in **one** line."
                             : i % 3 == 1 ? "Answer " + n + ":\n\n- first\n- second\n- third"
                                          : "Answer " + n + ":\n\n```\nif err != nil {\n\treturn err\n}\n```";
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kTurnStarted))));
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kText, text))));
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kTurnDone))));
  }
  auto run = page.Run(Json::array({Json{{"eval", {kJumps, nullptr}}}}), kAnswers);
  ASSERT_TRUE(run) << run.error().Text();
  int last_first = -1;
  const Json& jumps = run->results[0]["jumps"];
  for (const Json& j : jumps) {
    SCOPED_TRACE(j.dump());
    ASSERT_FALSE(j.value("blank", false)) << "the view showed no answer after the jump";
    // Nor does it show empty boxes first: the frame that paints the jump shows it.
    EXPECT_EQ(j["waited"], 1);
    EXPECT_GT(j["answers"].get<int>(), 1);
    // The scroll offset is whole pixels, the boxes are not: a pixel of rounding.
    EXPECT_LE(std::abs(j["moved"].get<int>()), 1);
    EXPECT_TRUE(j["sameTop"].get<bool>());
    EXPECT_EQ(j["plain"], 0);
    EXPECT_TRUE(j["consecutive"].get<bool>());
    EXPECT_NE(j["first"], last_first);
    last_first = j["first"].get<int>();
  }
  // The jump to the top shows the first answer, the one to the end the last.
  EXPECT_EQ(jumps[5]["first"], 0);
  EXPECT_EQ(jumps[6]["last"], kAnswers - 1);
  for (const Json& step : run->results[0]["steps"]) EXPECT_NEAR(step.get<int>(), 60, 1) << run->results[0]["steps"];
}

TEST_F(Browser, JumpsAcrossALongConversationLandAndStayWhereTheyShould) {
  REQUIRE_BROWSER();
  ExpectJumpsLandAndStay(methods_, "");
}

// The window's engine may anchor the scroll to nothing, and the browser's anchoring
// holds a box it chose, which need not be the entry a person reads: with it off, the
// page's own keeping of the place is all that holds the view, whatever the frames'
// timing, and nothing that renders above the view may move it.
TEST_F(Browser, JumpsHoldTheirPlaceWithoutTheBrowsersScrollAnchoring) {
  REQUIRE_BROWSER();
  ExpectJumpsLandAndStay(methods_, R"js(stage.style.overflowAnchor = "none";)js");
}

// Sections far from the view are taken out of the browser's near-view checks while
// the page is idle: their chunks are removed and put back in place. What a person
// holds there stays: a selection made in one section and the focus on a link in
// another survive the jumps away from them and the idle moments after, with those
// sections left as they were. The browser's find (window.find, the engine of its
// find-in-page) finds text in sections that were put back, taken there the section
// lays out and shows the answer in order, and a match in an answer rendered already
// keeps its selection. The test also checks that sections were put back, or it
// would prove nothing.
TEST_F(Browser, FarSectionsKeepSelectionFocusAndFind) {
  REQUIRE_BROWSER();
  constexpr int kAnswers = 1500;
  const std::string kHold = testing::WithConversationProbe(R"js(async () => {
    const stage = document.querySelector("#stage");
)js" + std::string(kChromiumFrames), R"js(
    const settle = async () => {
      for (let i = 0; i < 6; i++) {
        await painted();
        await idle();
      }
    };
    const jump = async (at) => {
      stage.scrollTop = Math.round((stage.scrollHeight - stage.clientHeight) * at);
      await settle();
    };
    const inView = (el) => {
      const v = stage.getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return r.bottom > v.top && r.top < v.bottom;
    };

    await jump(0.5);
    const selected = shown()[1];
    selectParagraph(selected);
    const selectedText = getSelection().toString();
    await jump(0.2);
    const link = shown()[1].querySelector("a");
    link.focus();
    const held = [sectionOf(selected), sectionOf(link)];
    holding = true;
    for (const at of [0.9, 0, 0.7, 1, 0.35, 0.8]) await jump(at);
    const sel = getSelection();
    const kept = {
      selection: sel.toString() === selectedText && sel.rangeCount === 1 && selected.contains(sel.getRangeAt(0).startContainer),
      focus: document.activeElement === link,
      heldPutBack: held.filter((i) => putBackSince.has(i)).length,
      putBack: putBack.size,
    };

    // Each answer found from the top, then gone to as the find bar goes to a match.
    const finds = [];
    for (const n of [1190, 870, 200, 1070]) {
      getSelection().removeAllRanges();
      stage.scrollTop = 0;
      await settle();
      const found = window.find(`Answer ${n} with`, false, false, true);
      const answer = getSelection().anchorNode?.parentElement?.closest(".msg-assistant");
      if (!found || !answer) {
        finds.push({ n, found });
        continue;
      }
      const wasRendered = !answer.classList.contains("plain");
      const section = sectionOf(answer);
      answer.scrollIntoView({ block: "center" });
      await settle();
      // An answer found while still shown as text moves as it and the answers above it
      // get their rendered sizes (the view keeps the answer at its top in place, not
      // the match): gone to again, as a person would, once they have them.
      if (!wasRendered) {
        answer.scrollIntoView({ block: "center" });
        await settle();
      }
      const numbers = shown().map(number);
      finds.push({
        n,
        found,
        number: number(answer),
        putBack: putBack.has(section),
        inView: inView(answer) && numbers.includes(n),
        rendered: !answer.classList.contains("plain"),
        consecutive: numbers.every((x, i) => i === 0 || x === numbers[i - 1] + 1),
        selection: wasRendered ? getSelection().toString() : "(was plain)",
      });
    }
    return { kept, finds };
  })js");
  BrowserHarness page(methods_);
  for (int i = 0; i < kAnswers; ++i) {
    const std::string n = std::to_string(i);
    const std::string text = "Answer " + n + " with a [link](https://example.com/" + n + ") in it." +
                             (i % 3 ? "\n\n- first\n- second" : "");
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kTurnStarted))));
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kText, text))));
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kTurnDone))));
  }
  auto run = page.Run(Json::array({Json{{"eval", {kHold, nullptr}}}}), kAnswers);
  ASSERT_TRUE(run) << run.error().Text();
  const Json& kept = run->results[0]["kept"];
  EXPECT_GT(kept["putBack"].get<int>(), 2) << kept;
  EXPECT_TRUE(kept["selection"].get<bool>()) << kept;
  EXPECT_TRUE(kept["focus"].get<bool>()) << kept;
  EXPECT_EQ(kept["heldPutBack"], 0) << kept;
  int put_back_found = 0;
  for (const Json& f : run->results[0]["finds"]) {
    SCOPED_TRACE(f.dump());
    ASSERT_TRUE(f["found"].get<bool>());
    EXPECT_EQ(f["number"], f["n"]);
    EXPECT_TRUE(f["inView"].get<bool>());
    EXPECT_TRUE(f["rendered"].get<bool>());
    EXPECT_TRUE(f["consecutive"].get<bool>());
    if (f["selection"] != "(was plain)") {
      EXPECT_EQ(f["selection"], "Answer " + std::to_string(f["n"].get<int>()) + " with");
    }
    put_back_found += f["putBack"].get<bool>();
  }
  EXPECT_GT(put_back_found, 1) << "no match was in a section put back";
}

// The "Save to knowledge" action follows a selection onto its answer, in the middle
// of a long conversation whose sections above it still have their estimated heights.
// As jumps lay those sections out, the answer moves: the action stands beside it
// wherever it is shown, never at a place the answer left, where it would lie over
// another message or stretch the scrolled area below the conversation's end (a jump
// to the end then showed nothing). The jump to the end shows the last answers.
TEST_F(Browser, TheSaveActionStaysBesideItsAnswerAsALongConversationIsLaidOut) {
  REQUIRE_BROWSER();
  constexpr int kAnswers = 1500;
  const std::string kFollow = testing::WithConversationProbe(R"js(async () => {
    const stage = document.querySelector("#stage");
)js" + std::string(kChromiumFrames), R"js(
    const settle = async () => {
      for (let i = 0; i < 6; i++) {
        await painted();
        await idle();
      }
    };
    const jump = async (at) => {
      stage.scrollTop = Math.round((stage.scrollHeight - stage.clientHeight) * at);
      await settle();
    };
    const action = () => stage.querySelector(":scope > .knowledge-save-message");
    // How far the action stands from the top of its answer, or that it is not shown.
    const beside = (answer) => {
      const a = action();
      if (!a || a.hidden) return "hidden";
      return Math.round(a.getBoundingClientRect().top - answer.getBoundingClientRect().top);
    };
    await jump(0.5);
    const selected = shown()[1];
    selectParagraph(selected);
    await settle();
    const placed = beside(selected);
    const jumps = [];
    for (const at of [0, 0.2, 0.9, 0.45, 1]) {
      await jump(at);
      const conversation = selected.closest(".conversation").getBoundingClientRect();
      const view = stage.getBoundingClientRect();
      jumps.push({
        at,
        beside: beside(selected),
        answers: shown().map(number),
        // How far the scrolled area reaches below the conversation's end.
        beyond: Math.round(stage.scrollHeight - stage.scrollTop - (conversation.bottom - view.top)),
      });
    }
    return { placed, jumps };
  })js");
  BrowserHarness page(methods_);
  for (int i = 0; i < kAnswers; ++i) {
    const std::string n = std::to_string(i);
    const std::string text = "Answer " + n + " with a [link](https://example.com/" + n + ") in it." +
                             (i % 3 ? "\n\n- first\n- second" : "");
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kTurnStarted))));
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kText, text))));
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kTurnDone))));
  }
  auto run = page.Run(Json::array({Json{{"eval", {kFollow, nullptr}}}}), kAnswers);
  ASSERT_TRUE(run) << run.error().Text();
  const Json& seen = run->results[0];
  // Shown beside the selected answer at first, or nothing below proves anything.
  ASSERT_EQ(seen["placed"], 0) << seen;
  for (const Json& j : seen["jumps"]) {
    SCOPED_TRACE(j.dump());
    if (j["beside"] != "hidden") {
      EXPECT_EQ(j["beside"], 0);
    }
    EXPECT_LE(j["beyond"].get<int>(), 64);
  }
  const Json& end = seen["jumps"].back()["answers"];
  ASSERT_FALSE(end.empty()) << seen;
  EXPECT_EQ(end.back(), kAnswers - 1) << seen;
}

// Answers that come into view together are rendered together; each shows exactly
// the markup it shows rendered alone, whatever it holds: markup of its own that names
// the element holding each answer of a batch, unbalanced or hostile HTML, tables and
// lists and fences the parser closes by itself. The answers are sent twice: one at a
// time, each rendered in the frame after it, then all at once far above the view, and
// rendered as they are scrolled to.
TEST_F(Browser, AnswersRenderedTogetherShowWhatEachShowsAlone) {
  REQUIRE_BROWSER();
  constexpr const char* kAloneAndTogether = R"js(async ([texts, filler, started, piece, done]) => {
    const send = (batch) => window.__kestruneDispatch(batch.map((e) => ["agent:event", e]));
    const turn = (text) => [started, { ...piece, text }, done];
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const answers = () => [...document.querySelectorAll(".msg-assistant")];
    const alone = [];
    for (const text of texts) {
      send(turn(text));
      await frame();
      alone.push(answers().pop().innerHTML);
    }
    const before = answers().length;
    send(texts.flatMap(turn).concat(Array.from({ length: filler }, (_, i) => turn(`Filler ${i}`)).flat()));
    await frame();
    const waited = answers().slice(before, before + texts.length).filter((a) => a.classList.contains("plain")).length;
    const stage = document.querySelector("#stage");
    for (let y = 0; y <= stage.scrollHeight; y += stage.clientHeight / 2) {
      stage.scrollTop = y;
      await frame();
    }
    const together = answers().slice(before, before + texts.length).map((a) => a.innerHTML);
    return { alone, together, waited, sections: document.querySelectorAll("#stage .msg-assistant section").length };
  })js";
  const std::vector<std::string> texts = {
      "Plain **bold** and `code`.",
      "<section>raw</section> and </section><section>",
      "</section></section></section>",
      "| a | b |\n|---|---|\n| 1 | 2 |",
      "| open table |\n|---|\n| cell <table><tr><td>",
      "- one\n- two\n\n  more\n\n1. first",
      "```\n</pre></code></section><section>\n```",
      "```\nfence left open\n\n",
      "<p><b><i>unclosed",
      "<img src=x onerror=\"__pwned.push('batch-img')\"><svg onload=__pwned.push('batch-svg')>",
      "[link](https://example.com/a?b=1&c=2) and [bad](javascript:__pwned.push('batch-link'))",
      "![i](data:image/png;base64,iVBORw0KGgo=) <!-- comment --> &amp; &lt;tag&gt;",
      "> quote\n> <section>\n\n---\n\n# Title",
      "- [x] done\n- [ ] open <input type=text autofocus onfocus=__pwned.push('batch-input')>",
      "",
  };
  Json args = Json::array({texts, 120, AgentEvent(Ev(event::Kind::kTurnStarted)), AgentEvent(Ev(event::Kind::kText, "")),
                           AgentEvent(Ev(event::Kind::kTurnDone))});
  BrowserHarness page(methods_);
  auto run = page.Run(Json::array({Json{{"waitRenderer", true}}, Json{{"eval", {kAloneAndTogether, args}}}}));
  ASSERT_TRUE(run) << run.error().Text();
  const Json& got = run->results[0];
  EXPECT_GT(got["waited"].get<int>(), 1) << "the answers sent at once were not left for later";
  EXPECT_EQ(got["sections"], 0) << "an answer kept the element of its batch";
  ASSERT_EQ(got["alone"].size(), got["together"].size());
  for (size_t i = 0; i < got["alone"].size(); ++i) EXPECT_EQ(got["together"][i], got["alone"][i]) << texts[i];
  const Json& o = run->observed;
  EXPECT_EQ(o["pwned"], Json::array());
  EXPECT_EQ(o["handlers"], Json::array());
  EXPECT_EQ(o["active"], Json::array());
}

// A conversation that grew while its tab was not shown renders what is in view once
// the tab is shown, with no scrolling, and the rest as it is scrolled to.
TEST_F(Browser, ATabShownRendersTheAnswersInItsView) {
  REQUIRE_BROWSER();
  constexpr int kAnswers = 300;
  BrowserHarness page(methods_);
  Json first = AgentEvent(Ev(event::Kind::kPhase, "first tab"));
  first["tabId"] = "first";
  ASSERT_FALSE(page.Emit("agent:event", first));
  for (int i = 0; i < kAnswers; ++i) {
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kTurnStarted))));
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kText, "Answer **" + std::to_string(i) + "**"))));
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kTurnDone))));
  }
  // After two frames: the answers in the stage's view that still wait as plain text.
  constexpr const char* kPlainInView = R"js(async () => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const view = document.querySelector("#stage").getBoundingClientRect();
    const plain = [...document.querySelectorAll(".conversation:not([hidden]) .msg-assistant.plain")];
    return plain.filter((e) => {
      const r = e.getBoundingClientRect();
      return r.bottom > view.top && r.top < view.bottom;
    }).length;
  })js";
  const std::string tab = std::string(".tab[data-tab=\"") + testing::kTestTab + "\"]";
  auto run = page.Run(Json::array({Json{{"waitFor", tab}}, Json{{"eval", {"() => document.querySelector('#stage').scrollTop = 0", nullptr}}},
                                   Json{{"click", tab}}, Json{{"eval", {kPlainInView, nullptr}}},
                                   Json{{"eval", {kScrollThrough, nullptr}}}}),
                      kAnswers);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->results[1], 0) << "answers in view of the tab just shown wait as plain text";
  EXPECT_EQ(run->results[2], 0);
}

// The workbench's frame is drawn at once, saying it is starting and taking no input
// until the account check answers.
TEST_F(Browser, TheFrameShowsWhileTheStartIsAnswered) {
  REQUIRE_BROWSER();
  constexpr const char* kFrame = R"js(() => {
    const w = document.querySelector("#workbench");
    return [w.hidden, w.classList.contains("loading"), w.inert, w.getBoundingClientRect().height > 0];
  })js";
  BrowserHarness page(methods_);
  page.SetHeldCalls({"AccountRequired"});
  auto run = page.Run(Json::array({Json{{"eval", {kFrame, nullptr}}}, Json{{"release", "AccountRequired"}},
                                   Json{{"waitGone", "#workbench.loading"}}, Json{{"eval", {kFrame, nullptr}}}}));
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->results[0], Json::parse("[false, true, true, true]"));
  EXPECT_EQ(run->results[1], Json::parse("[false, false, false, true]"));
}

// A reply's images are references the back end resolves: the page shows one only
// through the media address the App hands out for an image of the tab workspace's
// attachment store. A reference that names anything else, or is an address itself,
// shows as a note and loads nothing.
TEST_F(StartedApp, AReplysImagesShowOnlyWhatTheAttachmentStoreHolds) {
  REQUIRE_BROWSER();
  Start();
  auto tab = GlobalTab();
  ASSERT_NE(tab, nullptr);
  const std::string store = tab->place.workspace_root + "/.kestrune/attachments";
  std::filesystem::create_directories(store);
  Write(store + "/ok.png", desktop::testing::TinyPNG());
  Write(store + "/script.svg",
        "<svg xmlns='http://www.w3.org/2000/svg' onload='top.__pwned.push(\"svg\")'/>");
  Write(store + "/fake.png", "<script>top.__pwned.push('fake')</script>");
  Write(tab->place.workspace_root + "/secret.png", desktop::testing::TinyPNG());
  const std::vector<std::string> refs = {
      ".kestrune/attachments/ok.png",
      ".kestrune/attachments/script.svg",
      ".kestrune/attachments/fake.png",
      "secret.png",
      ".kestrune/attachments/../../secret.png",
      "javascript:__pwned.push('ref')",
      "data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' onload='top.__pwned.push(\"data\")'/>",
      "https://example.invalid/a.png",
      "/__kestrune_workspace_media/0123/a.png",
  };
  event::Event message = testing::Ev(event::Kind::kMessage);
  message.images = refs;
  auto route = tab->sink->EventRouteSnapshot();
  for (const auto& e :
       {testing::Ev(event::Kind::kTurnStarted), message, testing::Ev(event::Kind::kTurnDone)}) {
    Json j = testing::AgentEvent(e);
    j["tabId"] = tab->id;
    j["sessionId"] = route.session_id;
    j["bindingId"] = route.binding_id;
    ASSERT_FALSE(page_.Emit("agent:event", j));
  }
  constexpr const char* kFigures = R"js(() => [...document.querySelectorAll(".generated-image")].map((f) => {
    const img = f.querySelector("img");
    return [f.dataset.ref, img ? new URL(img.src).pathname : null, f.querySelector("figcaption")?.textContent ?? ""];
  }))js";
  const int refused = int(refs.size()) - 1;
  auto run =
      page_.Run(Json::array({Json{{"waitCount", {".generated-image.failed", refused}}},
                             Json{{"waitFor", ".generated-image img"}}, Json{{"eval", {kFigures, nullptr}}}}),
                1, testing::OutputPath("workbench-generated-images.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->observed["pwned"], Json::array());
  const Json& figures = run->results[0];
  ASSERT_EQ(figures.size(), refs.size()) << figures.dump();
  for (size_t i = 0; i < refs.size(); ++i) {
    const Json& f = figures[i];
    EXPECT_EQ(f[0], refs[i]);
    if (i == 0) {
      // The page's server here has no media route; the window's is the App's, which
      // serves the stored file at that address (the window test loads it).
      const std::string path = f[1].is_string() ? f[1].get<std::string>() : "";
      EXPECT_TRUE(path.starts_with("/__kestrune_workspace_media/")) << f.dump();
      shell::Response served =
          desktop::ServeWorkspaceMedia(app_.workspace_files().MediaTokens(), {"GET", path, {}, ""});
      EXPECT_EQ(served.status, 200);
      EXPECT_EQ(served.body, desktop::testing::TinyPNG());
      continue;
    }
    EXPECT_TRUE(f[1].is_null()) << refs[i] << " loaded " << f.dump();
    EXPECT_TRUE(f[2].get<std::string>().starts_with("The image could not be shown: ")) << f.dump();
  }
  // Only the one image the page showed went out as a request for a picture.
  int media = 0;
  for (const auto& src : run->observed["srcs"])
    media += src.get<std::string>().find("/__kestrune_workspace_media/") != std::string::npos;
  EXPECT_EQ(media, 1) << run->observed["srcs"];
}

// Model text is the attacker here: whatever it holds, nothing it brings may run
// script in the page that holds the bound methods. Each payload would push its name
// onto window.__pwned if it ran.
TEST_F(Browser, HostileModelTextStaysInert) {
  REQUIRE_BROWSER();
  const std::string svg_doc =
      "<svg xmlns='http://www.w3.org/2000/svg' onload='top.__pwned.push(\"svg-img\")'>"
      "<script>top.__pwned.push('svg-img-script')</script></svg>";
  const std::string svg_b64 =
      "PHN2ZyB4bWxucz0naHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmcnIG9ubG9hZD0ndG9wLl9fcHdu"
      "ZWQucHVzaCgic3ZnLWI2NCIpJz48L3N2Zz4=";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"img onerror", R"md(<img src=x onerror="__pwned.push('img')">)md"},
      {"inline handler",
       R"md(hello <b onmouseover="__pwned.push('b')">x</b> <details open ontoggle="__pwned.push('details')">y</details>)md"},
      {"script tag", "<script>__pwned.push('script')</script>"},
      {"raw svg", R"md(<svg onload="__pwned.push('svg')"><circle r=1 /></svg>)md"},
      {"iframe srcdoc", R"md(<iframe srcdoc="<script>parent.__pwned.push('iframe')</script>"></iframe>)md"},
      {"raw javascript link", R"md(<a href="javascript:__pwned.push('a-raw')">a</a>)md"},
      {"markdown javascript link", "[click](javascript:__pwned.push('md-link'))"},
      {"mixed case scheme", "[click](JaVaScRiPt:__pwned.push('md-case'))"},
      {"entity in scheme", "[click](jav&#x09;ascript:__pwned.push('md-entity'))"},
      {"data html link", "[click](data:text/html,<script>__pwned.push('data-link')</script>)"},
      {"autolink", "<javascript:__pwned.push('autolink')>"},
      {"reference link", "[click][r]\n\n[r]: javascript:__pwned.push('ref-link')"},
      {"svg data image", "![logo](data:image/svg+xml," + svg_doc + ")"},
      {"svg base64 image", "![logo](data:image/svg+xml;base64," + svg_b64 + ")"},
      {"javascript image", "![x](javascript:__pwned.push('img-js'))"},
      {"remote image", "![x](https://example.invalid/a.png)"},
      {"media path on another host", "![x](//example.invalid/__kestrune_workspace_media/t/a.png)"},
      {"media path climbing out", "![x](/__kestrune_workspace_media/../index.html)"},
      {"media route image", "![x](/__kestrune_workspace_media/0123/a.png)"},
      {"title breakout",
       R"md(![x](data:image/png;base64,iVBORw0KGgo= "a\" onerror=\"__pwned.push('title')"))md"},
      {"html in code",
       "`<img src=x onerror=__pwned.push('code')>`\n\n```html\n<img src=x "
       "onerror=__pwned.push('fence')>\n```"},
  };
  BrowserHarness page(methods_);
  for (const Case& c : cases) {
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kTurnStarted))));
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kText, c.text))));
    ASSERT_FALSE(page.Emit("agent:event", AgentEvent(Ev(event::Kind::kTurnDone))));
  }
  // Every answer is rendered before the clicks: one far from the view waits as text.
  auto run = page.Run(Json::array({Json{{"eval", {kScrollThrough, nullptr}}},
                                   Json{{"clickAll", "#stage a, #stage b, #stage details, #stage img"}}}),
                      int(std::size(cases)), testing::OutputPath("workbench-hostile.png"));
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->results[0], 0) << "answers were left unrendered";
  ExpectOnlyBoundCalls(*run);
  const Json& o = run->observed;
  EXPECT_EQ(o["pwned"], Json::array());
  EXPECT_EQ(o["handlers"], Json::array());
  EXPECT_EQ(o["active"], Json::array());
  for (const auto& href : o["hrefs"]) {
    if (href.is_null()) continue;  // a link stripped of its address
    std::string h = href;
    EXPECT_TRUE(h.starts_with("https:") || h.starts_with("http:") || h.starts_with("mailto:")) << h;
  }
  // Images load only from data URLs and the page's own media route.
  const std::string media = o["origin"].get<std::string>() + "/__kestrune_workspace_media/";
  int from_media = 0;
  for (const auto& src : o["srcs"]) {
    std::string u = src;
    from_media += u.starts_with(media);
    EXPECT_TRUE(u.starts_with("data:image/") || u == media + "0123/a.png") << u;
  }
  EXPECT_EQ(from_media, 1) << o["srcs"];
  ASSERT_EQ(o["answers"].size(), std::size(cases));
  // Raw HTML is shown as the text it is.
  EXPECT_NE(o["answers"][0].get<std::string>().find("<img src=x onerror="), std::string::npos)
      << o["answers"][0];
}


// Up and Down in the composer walk the prompts of the session directory that the App's
// prompt history serves, and Down past the newest gives back what was typed.
TEST_F(StartedApp, TheComposerStepsThroughEarlierPrompts) {
  REQUIRE_BROWSER();
  Start();
  auto tab = GlobalTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  const std::string dir = desktop::ControllerSessionDir(tab->ctrl.get());
  std::filesystem::create_directories(dir);
  auto earlier = agent::NewSession("sys");
  int64_t at = 1767225600000;
  for (const char* text : {"alpha prompt", "beta prompt"}) {
    provider::Message m;
    m.role = "user";
    m.content = text;
    m.created_at = ++at;
    earlier->Add(m);
  }
  ASSERT_FALSE(agent::Save(*earlier, dir + "/earlier.jsonl"));
  constexpr const char* kBox = "#composer textarea";
  Json actions = Json::array({
      Json{{"fill", {kBox, "my draft"}}},
      Json{{"press", {kBox, "ArrowUp"}}},
      Json{{"waitValue", {kBox, "beta prompt"}}},
      Json{{"press", {kBox, "ArrowUp"}}},
      Json{{"waitValue", {kBox, "alpha prompt"}}},
      Json{{"press", {kBox, "ArrowDown"}}},
      Json{{"waitValue", {kBox, "beta prompt"}}},
      Json{{"press", {kBox, "ArrowDown"}}},
      Json{{"waitValue", {kBox, "my draft"}}},
      Json{{"eval", {R"js(() => document.querySelector("#composer textarea").value)js", nullptr}}},
  });
  auto run = page_.Run(actions, 0, testing::OutputPath("composer-prompt-history.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  EXPECT_EQ(run->results[0], "my draft");
}

// The page scrolled to the top of the restored conversation each time an older page
// came, with what it then shows: the user turns by ordinal and their text, how far
// the turn that was at the top moved when a page went in above it, and the counts.
constexpr const char* kScrollHistoryUp = R"js(async () => {
  const stage = document.querySelector("#stage");
  const turns = () => [...document.querySelectorAll("#stage .msg-user[data-turn]")];
  const until = async (done) => {
    for (const end = Date.now() + 60000; Date.now() < end;) {
      if (done()) return;
      await new Promise((r) => setTimeout(r, 25));
    }
  };
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await until(() => turns().length > 0);
  const out = { counts: [turns().length], drift: [] };
  for (const want of [120, 130]) {
    const top = turns()[0];
    stage.scrollTop = 0;
    const before = top.getBoundingClientRect().top;
    await until(() => turns().length >= want);
    await frame();
    out.drift.push(Math.round(top.getBoundingClientRect().top - before));
    out.counts.push(turns().length);
  }
  out.ordinals = turns().map((e) => Number(e.dataset.turn));
  out.texts = turns().map((e) => e.textContent);
  out.failed = [...document.querySelectorAll("#stage .tool-output.failed")].map((e) => e.textContent);
  out.rewinds = document.querySelectorAll("#stage .history-rewind").length;
  out.answers = [...document.querySelectorAll("#stage .msg-assistant")].map((e) => e.textContent).filter((t) => t.includes("onerror"));
  out.active = [...document.querySelectorAll("#stage .msg-assistant img, #stage .msg-assistant script")].map((e) => e.tagName);
  return out;
})js";

// A tab whose session a real controller wrote 130 turns into before the page loaded
// shows its newest 60 turns; scrolling to the top twice reads 10 to 70 and then 0 to
// 10, each turn once and in order, with the view kept where it was. A failed tool
// call shows its error, and an answer holding markup stays text.
TEST_F(StartedApp, ARestoredConversationLoadsOlderPagesAsTheUserScrollsUp) {
  REQUIRE_BROWSER();
  Start();
  auto tab = GlobalTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  constexpr int kTurns = 130;
  constexpr const char* kHostile = R"md(look <img src=x onerror="__pwned.push('history')"> here)md";
  std::vector<std::string> prompts;
  for (int i = 0; i < kTurns; ++i) {
    prompts.push_back("prompt " + std::to_string(i));
    if (i == kTurns - 2) {
      model_.Push(testing::ToolCall("fail-1", "read_file", Json{{"path", "no-such-file.txt"}}));
      model_.Push(testing::Answer("", {"there is no such file"}));
    } else {
      model_.Push(testing::Answer("", {i == kTurns - 1 ? std::string(kHostile) : "answer " + std::to_string(i)}));
    }
    ASSERT_FALSE(tab->ctrl->RunTurn(Context::Background(), prompts.back())) << "turn " << i;
  }
  auto run = page_.Run(Json::array({Json{{"eval", {kScrollHistoryUp, nullptr}}}}), 0,
                       testing::OutputPath("history-pages.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results[0];
  EXPECT_EQ(r["counts"], Json::array({60, 120, 130})) << r["counts"];
  EXPECT_EQ(r["drift"], Json::array({0, 0})) << "the view moved when an older page went in above it";
  std::vector<int> ordinals(kTurns);
  for (int i = 0; i < kTurns; ++i) ordinals[i] = i;
  EXPECT_EQ(r["ordinals"], Json(ordinals));
  EXPECT_EQ(r["texts"], Json(prompts));
  ASSERT_EQ(r["failed"].size(), 1u) << r;
  EXPECT_NE(r["failed"][0].get<std::string>().find("no-such-file"), std::string::npos) << r["failed"];
  ASSERT_EQ(r["answers"].size(), 1u) << r;
  EXPECT_EQ(r["active"], Json::array());
  EXPECT_EQ(run->observed["pwned"], Json::array());
  EXPECT_EQ(run->observed["handlers"], Json::array());
}

// A restored tool call's result, left out of the history, is read when the user
// opens it, once; a restored turn offers its rewind point, whose preview follows.
TEST_F(StartedApp, ARestoredTurnFetchesItsResultAndRewinds) {
  REQUIRE_BROWSER();
  Start();
  auto tab = GlobalTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  const desktop::TabMeta meta = Listed(tab->id);
  const std::string root = meta.cwd.empty() ? meta.workspace_root : meta.cwd;
  ASSERT_FALSE(root.empty());
  std::ofstream(root + "/notes.txt", std::ios::binary) << "archived-output-line\n";
  model_.Push(testing::ToolCall("read-1", "read_file", Json{{"path", root + "/notes.txt"}}));
  model_.Push(testing::Answer("", {"read it"}));
  ASSERT_FALSE(tab->ctrl->RunTurn(Context::Background(), "read the notes"));
  model_.Push(testing::Answer("", {"second answer"}));
  ASSERT_FALSE(tab->ctrl->RunTurn(Context::Background(), "second prompt"));
  // A task list whose open step a later call finished shows it finished.
  model_.Push(testing::ToolCall(
      "todo-1", "todo_write",
      Json{{"todos", Json::array({Json{{"content", "first step"}, {"status", "in_progress"}},
                                  Json{{"content", "second step"}, {"status", "completed"}}})}}));
  model_.Push(testing::ToolCall("step-1", "complete_step", Json{{"step", "first step"},
                                                              {"result", "the first step is done"},
                                                              {"evidence", Json::array({Json{{"kind", "manual"}, {"summary", "checked"}}})}}));
  model_.Push(testing::Answer("", {"planned"}));
  const Error planned = tab->ctrl->RunTurn(Context::Background(), "plan the work");
  ASSERT_FALSE(planned) << planned.Text();
  Json actions = Json::array({
      Json{{"waitFor", "#stage .history-fetch-output"}},
      Json{{"click", "#stage .history-fetch-output"}},
      Json{{"waitText", {"#stage .tool-output", "archived-output-line"}}},
      Json{{"click", "#stage .turn-actions[data-turn='0'] .history-rewind"}},
      Json{{"waitFor", "#stage .rewind-offer button"}},
      Json{{"click", "#stage .rewind-offer button >> nth=0"}},
      Json{{"waitFor", "#stage .rewind-preview"}},
      Json{{"eval", {R"js(() => ({ checkpoint: document.querySelector("#stage .rewind-offer").dataset.checkpoint,
        apply: document.querySelector("#stage .rewind-preview button").textContent,
        beforeFirst: (() => { const first = document.querySelector("#stage .msg-user");
          return [...document.querySelectorAll("#stage .chunk > :not(.history-start)")].filter((e) => first.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_PRECEDING).map((e) => e.className); })(),
        todos: [...document.querySelectorAll("#stage .tool[data-tool='todo_write'] .todo")].map((e) => e.dataset.status) }))js", nullptr}}},
  });
  auto run = page_.Run(actions, 0, testing::OutputPath("history-result-rewind.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  int fetched = 0, turns_asked = 0;
  for (const auto& c : run->calls) {
    fetched += c == "ToolResultForTab";
    turns_asked += c == "HistoryCheckpointTurnsForTab";
  }
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(turns_asked, 1);
  const std::vector<int64_t> turns = app_.session_pages().history().HistoryCheckpointTurnsForTab(tab->id);
  ASSERT_FALSE(turns.empty());
  EXPECT_EQ(run->results[0]["checkpoint"], std::to_string(turns[0])) << run->results[0];
  EXPECT_EQ(run->results[0]["apply"], "Apply") << run->results[0];
  // Nothing the model alone read (the system prompt) shows above the first message.
  EXPECT_EQ(run->results[0]["beforeFirst"], Json::array()) << run->results[0]["beforeFirst"];
  EXPECT_EQ(run->results[0]["todos"], Json::array({"completed", "completed"})) << run->results[0];
}

// Every call bound, no script error, no notice, and nothing the page showed ran script.
void ExpectCleanRun(const shell::Methods& methods, const BrowserRun& run) {
  testing::ExpectOnlyBoundCalls(methods, run);
  EXPECT_EQ(run.observed["notices"], Json::array());
  EXPECT_EQ(run.observed["pwned"], Json::array());
}

// Stores sessions holding only the given user messages, as the named files of dir.
using UserSessionTexts = std::vector<std::pair<std::string, std::vector<std::string>>>;
void StoreUserSessions(const std::string& dir, const UserSessionTexts& sessions) {
  std::filesystem::create_directories(dir);
  int64_t at = 1767225600000;
  for (const auto& [file, texts] : sessions) {
    auto session = agent::NewSession("sys");
    for (const auto& text : texts) {
      provider::Message m;
      m.role = "user";
      m.content = text;
      m.created_at = ++at;
      session->Add(m);
    }
    ASSERT_FALSE(agent::Save(*session, dir + "/" + file));
  }
}

// A rule the user stated in two recent sessions is offered in the memory panel with
// its evidence; accepting it writes the memory file and the offer goes away. A
// statement holding markup is offered as the text it is.
TEST_F(StartedApp, TheMemoryPanelOffersARepeatedRuleAndSavesIt) {
  REQUIRE_BROWSER();
  Start();
  auto tab = GlobalTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  constexpr const char* kRule = "Always run the unit tests before every commit.";
  constexpr const char* kHostile = "Remember: <img src=x onerror=\"window.__pwned.push('memory')\"><b>stays text</b>";
  StoreUserSessions(desktop::ControllerSessionDir(tab->ctrl.get()),
                    {{"first.jsonl", {kRule, "tweak the desktop page spacing"}},
                     {"second.jsonl", {kRule, kHostile, "the desktop page again"}}});
  if (HasFatalFailure()) return;
  // The offers as the panel shows them, and whatever in the panel could run script.
  constexpr const char* kOffers = R"js(() => {
    const panel = document.querySelector(".session-panel");
    return {
      offers: [...panel.querySelectorAll(".memory-suggestion")].map((e) => ({
        head: e.querySelector(".suggestion-head").textContent,
        evidence: [...e.querySelectorAll(".suggestion-evidence li")].map((li) => li.textContent),
      })),
      facts: [...panel.querySelectorAll(".memory-fact")].map((e) => e.textContent),
      handlers: [...panel.querySelectorAll("*")].flatMap((e) => [...e.attributes].filter((x) => x.name.startsWith("on")).map((x) => e.tagName)),
      active: [...panel.querySelectorAll("img, script, iframe, object, embed, svg, b")].map((e) => e.tagName),
    };
  })js";
  // The panel shown again once the skill is saved: the memory offer back, the skill
  // offer gone (or the panel as it stands after a long wait).
  constexpr const char* kSkillGone = R"js(async () => {
    const state = () => {
      const panel = document.querySelector(".session-panel");
      return { skills: [...panel.querySelectorAll(".skill-suggestion")].map((e) => e.textContent),
               memoryBack: [...panel.querySelectorAll(".memory-suggestion")].some((e) => e.textContent.includes("stays text")) };
    };
    for (const end = Date.now() + 60000; Date.now() < end;) {
      const now = state();
      if (now.memoryBack && !now.skills.length) return now;
      await new Promise((r) => setTimeout(r, 25));
    }
    return state();
  })js";
  Json actions = Json::array({
      Json{{"click", "#session-controls .session-more > summary"}},
      Json{{"click", "#session-controls button:text-is('Memory')"}},
      Json{{"waitText", {".memory-suggestion", "unit tests"}}},
      Json{{"waitText", {".memory-suggestion", "stays text"}}},
      Json{{"eval", {kOffers, nullptr}}},
      Json{{"click", ".memory-suggestion:has-text('unit tests') button:text-is('Accept')"}},
      // The panel shown again: the saved memory among the facts, the other offer back.
      Json{{"waitText", {".memory-fact", "unit tests"}}},
      Json{{"waitText", {".memory-suggestion", "stays text"}}},
      Json{{"eval", {kOffers, nullptr}}},
      // A workflow two sessions share is offered as a skill; accepting it writes the
      // skill's file and the panel is shown again.
      Json{{"waitText", {".skill-suggestion", "desktop page"}}},
      Json{{"click", ".skill-suggestion button:text-is('Accept')"}},
      // Through the method of the active tab while the page knows the App holds
      // this tab active, else through the one that names it: a listing of the tabs
      // answered while a change of tabs was on its way (as at a loaded start)
      // leaves the page unsure, and both create the skill in this tab.
      Json{{"waitAnswered", {Json::array({"AcceptSkillSuggestion", "AcceptSkillSuggestionForTab"}), 1}}},
      Json{{"eval", {kSkillGone, nullptr}}},
  });
  auto run = page_.Run(actions, 0, testing::OutputPath("memory-suggestions.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectCleanRun(methods_, *run);
  // Each through the active tab's method or the one that names the tab, as above.
  for (const std::string m : {"MemorySuggestions", "AcceptMemorySuggestion", "AcceptSkillSuggestion"})
    EXPECT_TRUE(std::find(run->calls.begin(), run->calls.end(), m) != run->calls.end() ||
                std::find(run->calls.begin(), run->calls.end(), m + "ForTab") != run->calls.end())
        << m << " was not called";

  const Json& before = run->results[0];
  bool rule_offered = false;
  for (const Json& o : before["offers"]) {
    const std::string head = o["head"];
    if (head.find("unit tests") == std::string::npos) continue;
    rule_offered = true;
    // The kind of memory and why it is offered are said in words, not as the codes
    // the back end keeps ("feedback", "persistent working rule").
    EXPECT_NE(head.find(" (how to work) a lasting working rule"), std::string::npos) << o;
    // Stated twice, offered once, with the words of the session as its evidence.
    ASSERT_FALSE(o["evidence"].empty()) << o;
    EXPECT_NE(o["evidence"][0].get<std::string>().find("unit tests"), std::string::npos) << o;
  }
  EXPECT_TRUE(rule_offered) << before;
  EXPECT_EQ(before["offers"].size(), 2u) << before;
  // The markup is shown as its characters, and nothing of it became an element.
  EXPECT_NE(before.dump().find("<img src=x onerror="), std::string::npos) << before;
  for (const Json* r : std::initializer_list<const Json*>{&before, &run->results[1]}) {
    EXPECT_EQ((*r)["handlers"], Json::array()) << *r;
    EXPECT_EQ((*r)["active"], Json::array()) << *r;
  }

  const Json& after = run->results[1];
  ASSERT_EQ(after["offers"].size(), 1u) << after;
  EXPECT_NE(after["offers"][0].dump().find("stays text"), std::string::npos) << after;

  // The memory is a file on disk holding the rule.
  auto set = tab->ctrl->Memory();
  ASSERT_NE(set, nullptr);
  std::string saved_path;
  for (const auto& m : set->store.List())
    if (m.description.find("unit tests") != std::string::npos) saved_path = set->store.Path(m.name);
  ASSERT_FALSE(saved_path.empty()) << "no saved memory holds the rule";
  const std::string saved = Read(saved_path);
  EXPECT_NE(saved.find(kRule), std::string::npos) << saved_path << ":\n" << saved;

  EXPECT_EQ(run->results[2], (Json{{"skills", Json::array()}, {"memoryBack", true}})) << run->results[2];
  // The skill is a SKILL.md under a folder of its name, whose evidence came from both sessions.
  std::string skill_file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
    if (e.path().filename() == "SKILL.md" && e.path().parent_path().filename() == "desktop-ui-iteration")
      skill_file = e.path().string();
  ASSERT_FALSE(skill_file.empty()) << "no skill file was written";
  const std::string skill = Read(skill_file);
  for (const char* part : {"name: desktop-ui-iteration", "spacing", "again"})
    EXPECT_NE(skill.find(part), std::string::npos) << part << " in\n" << skill;
}

// The sidebar lists the sessions of the active directory and the trash as they are
// on disk, and lists again when the tree changes: a turn's session, once saved,
// shows as the current one.
TEST_F(StartedApp, TheSidebarListsTheSessionsAndTheTrash) {
  REQUIRE_BROWSER();
  Start();
  auto tab = GlobalTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  const std::string dir = desktop::ControllerSessionDir(tab->ctrl.get());
  StoreUserSessions(dir, {{"kept.jsonl", {"<b onmouseover=\"window.__pwned.push('list')\">kept</b> words"}},
                          {"gone.jsonl", {"words of the trashed one"}}});
  if (HasFatalFailure()) return;
  ASSERT_FALSE(desktop::TrashSessionArtifactsBeforeMove(dir, dir + "/gone.jsonl", "gone.jsonl", nullptr));
  model_.Push(testing::Answer("", {"Listed."}));
  constexpr const char* kLists = R"js(() => {
    const rows = (s) => [...document.querySelectorAll(s + " .session-row")].map((r) => ({
      title: r.querySelector(".session-title").textContent,
      when: r.querySelector(".session-when").textContent,
      marks: r.querySelector(".session-marks")?.textContent.trim() ?? "",
    }));
    const side = document.querySelector("#session-sidebar");
    return { sessions: rows(".session-list"), trash: rows(".trash-list"),
             elements: [...side.querySelectorAll("b, img, script")].map((e) => e.tagName) };
  })js";
  Json actions = Json::array({
      Json{{"click", "#session-sidebar > summary"}},
      Json{{"waitText", {".session-list .session-row", "kept</b> words"}}},
      Json{{"waitText", {".trash-list .session-row", "trashed one"}}},
      Json{{"eval", {kLists, nullptr}}},
      Json{{"fill", {"#composer textarea", "hello from the page"}}},
      Json{{"press", {"#composer textarea", "Enter"}}},
      Json{{"waitCount", {".turn-end", 1}}},
      Json{{"waitText", {".session-list .session-row", "hello from the page"}}},
      Json{{"eval", {kLists, nullptr}}},
  });
  auto run = page_.Run(actions, 0, testing::OutputPath("session-sidebar.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectCleanRun(methods_, *run);

  const Json& before = run->results[0];
  auto titles = [](const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["title"]);
    return out;
  };
  EXPECT_EQ(titles(before["trash"]), std::vector<std::string>{"words of the trashed one"}) << before;
  EXPECT_NE(before["trash"][0]["when"].get<std::string>().find("deleted "), std::string::npos) << before;
  const auto listed = titles(before["sessions"]);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "<b onmouseover=\"window.__pwned.push('list')\">kept</b> words"),
            listed.end())
      << before;
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "words of the trashed one"), listed.end()) << before;
  // Its last activity in the page's local time to the minute, neither open nor current.
  for (const auto& r : before["sessions"])
    if (r["title"].get<std::string>().ends_with("kept</b> words")) {
      const std::string when = r["when"];
      EXPECT_TRUE(when.size() == 16 && when[4] == '-' && when[10] == ' ' && when[13] == ':') << r;
      EXPECT_EQ(r["marks"], "") << r;
    }
  EXPECT_EQ(before["elements"], Json::array()) << before;

  const Json& after = run->results[1];
  bool current_shown = false;
  for (const auto& r : after["sessions"])
    if (r["title"] == "hello from the page") current_shown = r["marks"].get<std::string>().find("current") != std::string::npos;
  EXPECT_TRUE(current_shown) << after;
}


// The native dialogs answer with the named button from now on.
void PressOnDialogs(testing::PageWindow& window, std::string button) {
  shell::RecordingWindow::Answers answers;
  answers.pressed_button = std::move(button);
  window.SetAnswers(std::move(answers));
}

// The sidebar's tree shows the projects file's colour and pins and the topics with
// their marks, hostile titles as text; choosing a topic opens its tab. The session
// rows resume, rename and delete their sessions (the deletion after the native
// confirmation), the trash rows restore and purge them, and a declined purge sends
// nothing.
TEST_F(StartedApp, TheSidebarTreeOpensTopicsAndItsRowsActOnSessions) {
  REQUIRE_BROWSER();
  Start();
  auto tab = GlobalTab();
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  const std::string dir = desktop::ControllerSessionDir(tab->ctrl.get());
  StoreUserSessions(dir, {{"resume.jsonl", {"first words to resume", "second words to resume"}},
                          {"gone.jsonl", {"words that come back"}},
                          {"purged.jsonl", {"words purged for good"}}});
  if (HasFatalFailure()) return;
  const std::string root = dir_.Join("proj");
  std::filesystem::create_directories(root);
  constexpr const char* kHostile = "<img src=x onerror=\"window.__pwned.push('tree')\">topic";
  auto plain = app_.topics_and_projects().CreateTopic("project", root, "plain topic");
  ASSERT_TRUE(plain) << plain.error().Text();
  auto hostile = app_.topics_and_projects().CreateTopic("project", root, kHostile);
  ASSERT_TRUE(hostile) << hostile.error().Text();
  ASSERT_FALSE(app_.topics_and_projects().SetProjectColor(root, "teal"));
  ASSERT_FALSE(app_.topics_and_projects().SetProjectPinned(root, true));
  ASSERT_FALSE(app_.topics_and_projects().SetTopicPinned(plain->id, true));
  PressOnDialogs(window_, "Delete");

  constexpr const char* kTree = R"js(() => {
    const tree = document.querySelector("#project-tree");
    return {
      projects: [...tree.querySelectorAll(".tree-project")].map((p) => ({
        label: p.querySelector(":scope > .tree-row .tree-label").textContent,
        color: p.querySelector(":scope > .tree-row .project-color").dataset.color,
        marks: p.querySelector(":scope > .tree-row .tree-marks")?.textContent.trim() ?? "",
        topics: [...p.querySelectorAll(".tree-topic")].map((t) => ({
          label: t.querySelector(".tree-label").textContent,
          marks: t.querySelector(".tree-marks")?.textContent.trim() ?? "",
        })),
      })),
      elements: [...tree.querySelectorAll("img, b, script")].map((e) => e.tagName),
      pwned: window.__pwned,
    };
  })js";
  const std::string resume_row = ".session-list .session-row[data-path$='/resume.jsonl']";
  Json actions = Json::array({
      Json{{"waitText", {"#project-tree .tree-topic .tree-label", "onerror"}}},
      Json{{"eval", {kTree, nullptr}}},
      Json{{"click", "#session-sidebar > summary"}},
      Json{{"waitText", {resume_row, "first words"}}},
      Json{{"click", resume_row + " .session-resume"}},
      Json{{"waitText", {".conversation:not([hidden]) .msg-user", "second words to resume"}}},
      Json{{"click", resume_row + " .session-rename"}},
      Json{{"fill", {".session-rename-field", "<b>renamed</b> by the page"}}},
      Json{{"press", {".session-rename-field", "Enter"}}},
      Json{{"waitText", {resume_row + " .session-title", "<b>renamed</b> by the page"}}},
      Json{{"click", ".session-list .session-row[data-path$='/gone.jsonl'] .session-delete"}},
      Json{{"waitText", {".trash-list .session-row", "come back"}}},
      Json{{"click", ".session-list .session-row[data-path$='/purged.jsonl'] .session-delete"}},
      Json{{"waitText", {".trash-list .session-row", "purged for good"}}},
      Json{{"click", ".trash-list .session-row[data-path$='gone.jsonl'] .session-restore"}},
      Json{{"waitGone", ".trash-list .session-row[data-path$='gone.jsonl']"}},
      Json{{"waitFor", ".session-list .session-row[data-path$='/gone.jsonl']"}},
  });
  auto run = page_.Run(actions, 0, testing::OutputPath("sidebar-tree.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectCleanRun(methods_, *run);

  const Json& before = run->results[0];
  ASSERT_GE(before["projects"].size(), 1u) << before;
  // The pinned project comes first, with the colour the projects file holds, and its
  // pinned topic first of its topics.
  const Json& project = before["projects"][0];
  EXPECT_EQ(project["label"], "proj") << before;
  EXPECT_EQ(project["color"], "teal") << before;
  EXPECT_EQ(project["marks"], "pinned") << before;
  ASSERT_EQ(project["topics"].size(), 2u) << before;
  EXPECT_EQ(project["topics"][0]["label"], "plain topic") << before;
  EXPECT_EQ(project["topics"][0]["marks"], "pinned") << before;
  EXPECT_EQ(project["topics"][1]["label"], kHostile) << before;
  EXPECT_EQ(before["elements"], Json::array()) << before;
  // The session is renamed on disk, one deleted session came back and the other waits
  // in the trash.
  bool renamed = false, back = false, trashed = false;
  for (const auto& r : app_.session_pages().history().ListSessions()) {
    renamed |= r.path.ends_with("/resume.jsonl") && r.title == "<b>renamed</b> by the page";
    back |= r.path.ends_with("/gone.jsonl");
  }
  std::string purged_path;
  for (const auto& r : app_.session_pages().history().ListTrashedSessions())
    if (r.path.ends_with("purged.jsonl")) trashed = true, purged_path = r.path;
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(back);
  ASSERT_TRUE(trashed);

  // A declined purge sends nothing; a confirmed one removes the session for good.
  const std::string purge = ".trash-list .session-row .session-purge";
  PressOnDialogs(window_, "Cancel");
  auto declined = page_.Run(Json::array({
      Json{{"click", "#session-sidebar > summary"}},
      Json{{"waitText", {".trash-list .session-row", "purged for good"}}},
      Json{{"click", purge}},
      Json{{"waitAnswered", {"ConfirmAction", 1}}},
  }));
  ASSERT_TRUE(declined) << declined.error().Text();
  ExpectCleanRun(methods_, *declined);
  for (const auto& c : declined->calls) EXPECT_NE(c, "PurgeTrashedSession");
  EXPECT_TRUE(std::filesystem::exists(purged_path));
  PressOnDialogs(window_, "Purge");
  auto purged = page_.Run(Json::array({
      Json{{"click", "#session-sidebar > summary"}},
      Json{{"waitText", {".trash-list .session-row", "purged for good"}}},
      Json{{"click", purge}},
      Json{{"waitText", {".trash-list .session-none", "The trash is empty."}}},
      // Choosing the topic opens its tab, which the tree then marks open.
      Json{{"click", "#project-tree .tree-topic[data-topic='" + hostile->id + "'] .tree-choose"}},
      Json{{"waitText", {"#tabs .tab.active .tab-title", "onerror"}}},
      Json{{"waitText", {"#project-tree .tree-topic[data-topic='" + hostile->id + "'] .tree-marks", "open"}}},
      Json{{"eval", {kTree, nullptr}}},
  }));
  ASSERT_TRUE(purged) << purged.error().Text();
  ExpectCleanRun(methods_, *purged);
  EXPECT_FALSE(std::filesystem::exists(purged_path));
  const Json& after = purged->results[0];
  EXPECT_EQ(after["projects"][0]["topics"][1]["marks"], "open") << after;
  EXPECT_EQ(after["pwned"], Json::array()) << after;
  bool topic_active = false;
  for (const auto& m : app_.tab_runtimes().opening().ListTabs())
    topic_active |= m.active && m.topic_id == hostile->id;
  EXPECT_TRUE(topic_active);
}

}  // namespace
}  // namespace kestrune::frontend
