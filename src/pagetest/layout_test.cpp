// The workbench's layout in Chromium against the started App: every view and panel
// with long content, long titles, many sessions, tabs and notices, at the smallest
// window, the default one and a large one, at the smallest and the largest text
// size, in light and dark. Each case is checked from the boxes the page laid out
// and kept as a picture in the test output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "desktop/account/control_plane_test.h"
#include "pagetest/layout_check.h"
#include "pagetest/page_scenarios.h"
#include "platform/keychain/test_keyring.h"
#include "proc/command.h"

namespace kestrune::frontend::testing {
namespace {

// Until the back end lists no tab running: the end of a turn reaches the page a
// moment before its tab stops running, and a new session waits for that.
constexpr const char* kIdle = R"js(async () => {
  for (;;) {
    const tabs = await kestrune.call("ListTabs");
    if (!tabs.some((t) => t.running)) return tabs.length;
    await new Promise((r) => setTimeout(r, 20));
  }
})js";

// Two frames: what the last step changed is laid out and painted.
constexpr const char* kPainted = "() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))";

struct Look {
  const char* name;
  const char* theme;
  const char* scale;
};

struct Size {
  int width, height;
};
constexpr Size kSizes[] = {{760, 480}, {1240, 720}, {1920, 1080}};

// The settings pages, each a view of its own.
constexpr const char* kSettingsPages[] = {"general",  "models",      "appearance",    "permissions",      "sandbox",
                                          "network",  "mcp",         "hooks",         "plugins",          "skills",
                                          "capabilities", "scheduled-prompts", "bots", "overview", "dynamic-island",
                                          "snapshots", "diagnostics", "updates"};

// A long topic title, a long unbroken line, a path: what a person meets in use.
const std::string kLongTitle = "Refactor the session restore path so that recovered branches keep their titles";
const std::string kUnbroken = "prepared-context:" + std::string(400, 'x') + "/and/then/a/very/long/path/without/spaces";

class Layouts : public LiveApp {
 protected:
  std::string Dir(const std::string& name) const {
    std::filesystem::create_directories(dir_.Join(name));
    return dir_.Join(name);
  }
  // git in dir with an identity of its own and none of the machine's settings.
  void Git(const std::string& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-c", "user.name=T Tester", "-c", "user.email=t@example.com", "-c",
                               "init.defaultBranch=main"});
    proc::Command cmd(Context::Background(), "/usr/bin/git", std::move(args));
    cmd.dir = dir;
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("config"), "GIT_CONFIG_NOSYSTEM=1"};
    auto r = cmd.CombinedOutput();
    EXPECT_FALSE(r.err) << r.output;
  }
  // The appearance the App starts with, as the appearance page saves it.
  void WriteLook(const Look& look) {
    const std::string path = dir_.Join("config") + "/config.toml";
    std::string text = Read(path);
    const std::string table = "[desktop]\n";
    const auto at = text.find(table);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + table.size(), std::string("theme = \"") + look.theme + "\"\nscale = \"" + look.scale + "\"\n");
    std::ofstream(path, std::ios::binary) << text;
  }

  // A repository with many files, every one changed since its last commit, under
  // long names.
  void ManyChangedFiles(const std::string& repo) {
    std::filesystem::create_directories(repo + "/src/a-rather-deep/folder-with-a-long-name");
    Git(repo, {"init", "-q"});
    for (int i = 0; i < 30; ++i)
      std::ofstream(repo + "/src/a-rather-deep/folder-with-a-long-name/changed_file_number_" + std::to_string(i) + ".txt")
          << "line one\nline two\n";
    Git(repo, {"add", "."});
    Git(repo, {"commit", "-qm", "files"});
    for (int i = 0; i < 30; ++i)
      std::ofstream(repo + "/src/a-rather-deep/folder-with-a-long-name/changed_file_number_" + std::to_string(i) + ".txt")
          << "line one\nline two, changed: " << kUnbroken << "\n";
  }

  // The steps that look at the view now shown at every size: laid out anew, its
  // faults read and its picture kept.
  Json AtEverySize(const std::string& look, const std::string& view) {
    Json steps = Json::array();
    for (const Size& s : kSizes) {
      const std::string at = look + "-" + view + "-" + std::to_string(s.width) + "x" + std::to_string(s.height);
      steps.push_back(Json{{"viewport", {s.width, s.height}}});
      steps.push_back(Eval(kPainted));
      steps.push_back(Eval(kLayoutFaults, at));
      steps.push_back(Json{{"screenshot", OutputPath("layout-" + at + ".png")}});
    }
    return steps;
  }
};

class LayoutLooks : public Layouts, public ::testing::WithParamInterface<Look> {};

TEST_P(LayoutLooks, EveryViewHoldsAtEverySize) {
  REQUIRE_BROWSER();
  const Look& look = GetParam();
  WriteLook(look);
  const std::string repo = Dir("repo");
  ManyChangedFiles(repo);
  for (int i = 0; i < 4; ++i) Dir("another-project-with-a-long-folder-name-" + std::to_string(i));
  // Warnings that stay until closed, more than the area shows at once.
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(page_.Emit("dynamic-island:notice", Json{{"code", "target_unavailable"}}));
  Start();
  // Every answer holds a long line, a wide code block and a wide table; there are
  // more than the turns take, as the topics' titler asks the model too.
  for (int i = 0; i < 12; ++i)
    model_.Push(Answer("", {"Here is the prepared context: " + kUnbroken + "\n\n```\n" + kUnbroken +
                                "\n```\n\n| path | state | detail |\n|---|---|---|\n| " + kUnbroken + " | changed | " +
                                kUnbroken + " |\n\nAnd a closing paragraph of ordinary words that wraps as text does."}));
  const std::string root = dir_.path();
  // Every topic in the tree takes the long title.
  constexpr const char* kRenameTopics = R"js(async (title) => {
    const ids = [...document.querySelectorAll("#project-tree .tree-topic[data-topic]")].map((e) => e.dataset.topic).filter(Boolean);
    for (const [i, id] of ids.entries()) await kestrune.call("RenameTopic", id, `${title} ${i}`);
    return ids.length;
  })js";
  Json steps = Steps({OpenProject(root + "/repo", 2)});
  for (int i = 0; i < 4; ++i)
    for (const Json& a : OpenProject(root + "/another-project-with-a-long-folder-name-" + std::to_string(i), 3 + i))
      steps.push_back(a);
  // Back to the repository's tab: the conversation, its sessions, its changes.
  steps.push_back(Click(".tab:nth-child(2)"));
  // Sessions one after another, each begun anew once the last turn is over; the
  // last one, shown, asks for the long content.
  steps.push_back(WaitText(".status-ready", "Ready"));
  for (int i = 0; i < 3; ++i)
    for (const Json& a : Steps({Type("Session " + std::to_string(i) + " about " + kLongTitle),
                                WaitCount(".conversation:not([hidden]) .turn-end", 1), Eval(kIdle), Control("New"),
                                WaitGone(".conversation:not([hidden]) .turn-end")}))
      steps.push_back(a);
  for (const Json& a : Steps({Type("Show me the prepared context of " + kUnbroken), WaitCount(".conversation:not([hidden]) .turn-end", 1)}))
    steps.push_back(a);
  for (const Json& a : Steps({Eval(kRenameTopics, kLongTitle), WaitText(".tree-label", kLongTitle),
                              Click("#session-sidebar > summary"), WaitFor(".session-list .session-row")}))
    steps.push_back(a);
  steps.push_back(AtEverySize(look.name, "conversation"));
  // The session's preview in the sidebar, whose message is the long unbroken line:
  // it wraps inside the message, as it does in the conversation.
  steps.push_back(Steps({Click(".session-list .session-row:first-child .session-preview-open"),
                         WaitText(".session-preview:not([hidden]) .preview-body .msg-user", "prepared-context:")}));
  steps.push_back(AtEverySize(look.name, "preview"));
  steps.push_back(Click(".session-preview .preview-close"));
  // Over a message, its "Save to knowledge" action shows, beside the text.
  steps.push_back(Json{{"hover", ".conversation:not([hidden]) .msg-user"}});
  steps.push_back(WaitFor(".knowledge-save-message:not([hidden])"));
  steps.push_back(AtEverySize(look.name, "save-to-knowledge"));
  steps.push_back(Steps({Control("Changes"), WaitCount(".change-file", 30)}));
  steps.push_back(AtEverySize(look.name, "changes"));
  steps.push_back(Steps({Click(".changes-review-open"), WaitFor(".review-panel[data-shown]"),
                         Select("'Review scope'", "workspace"), WaitCount(".review-panel[data-shown=workspace] .review-file", 30)}));
  steps.push_back(AtEverySize(look.name, "review"));
  steps.push_back(Steps({Control("Memory"), WaitFor(".remember-note")}));
  steps.push_back(AtEverySize(look.name, "memory"));
  // The repository's files, the context, the research, protected knowledge and adding to it.
  steps.push_back(Steps({Control("Files"), WaitFor("#side-pane .file-tree")}));
  steps.push_back(AtEverySize(look.name, "files"));
  steps.push_back(Steps({Control("Context"), WaitFor("#side-pane .panel-context")}));
  steps.push_back(AtEverySize(look.name, "context"));
  steps.push_back(Steps({Control("Research"), WaitFor("#side-pane .research-none")}));
  steps.push_back(AtEverySize(look.name, "research"));
  steps.push_back(Steps({Control("Protected"), WaitFor("#side-pane .protected-items")}));
  steps.push_back(AtEverySize(look.name, "protected"));
  steps.push_back(Steps({Control("Add to knowledge"), WaitFor("#side-pane .knowledge-add-tags")}));
  steps.push_back(AtEverySize(look.name, "add-to-knowledge"));
  steps.push_back(Steps({Control("Knowledge"), WaitFor(".knowledge-library-open")}));
  steps.push_back(AtEverySize(look.name, "knowledge"));
  steps.push_back(Steps({Click(".knowledge-library-open"), WaitFor("#knowledge-library:not([hidden]) .knowledge-library-back")}));
  steps.push_back(AtEverySize(look.name, "library"));
  steps.push_back(Steps({Click(".knowledge-library-back"), WaitFor("#stage:not([hidden])")}));
  // The session menu open: its items lie over nothing but the conversation.
  steps.push_back(Click("#session-controls .session-more > summary"));
  steps.push_back(AtEverySize(look.name, "menu"));
  steps.push_back(Key("Escape"));
  steps.push_back(Steps({Click(".open-settings"), WaitFor("#settings:not([hidden])")}));
  for (const char* p : kSettingsPages) {
    const std::string page = p;
    steps.push_back(Steps({Click(".settings-nav-item[data-page=" + page + "]"), WaitFor(".settings-page[data-page=" + page + "]")}));
    steps.push_back(AtEverySize(look.name, "settings-" + page));
  }
  // The dialog that adds a bot's connection, over the bots page.
  steps.push_back(Steps({Click(".settings-nav-item[data-page=bots]"), WaitFor(".bot-add-connection"), Click(".bot-add-connection"),
                         WaitFor(".bot-install .bot-install-body")}));
  steps.push_back(AtEverySize(look.name, "bot-install"));
  auto run = page_.Run(steps, 0, OutputPath(std::string("layout-") + look.name + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  Json faults = Json::array();
  for (const Json& r : run->results)
    if (r.is_array())
      for (const Json& f : r) faults.push_back(f);
  EXPECT_EQ(faults, Json::array()) << faults.dump(1);
  // The warnings stayed: none was closed, and none left by itself.
  EXPECT_EQ(run->observed["notices"].size(), 8u) << run->observed["notices"];
}

INSTANTIATE_TEST_SUITE_P(Workbench, LayoutLooks,
                         ::testing::Values(Look{"light-small", "light", "small"}, Look{"light-xxlarge", "light", "xxlarge"},
                                           Look{"dark-small", "dark", "small"}, Look{"dark-xxlarge", "dark", "xxlarge"}),
                         [](const ::testing::TestParamInfo<Look>& info) {
                           std::string n = info.param.name;
                           std::erase(n, '-');
                           return n;
                         });

// A new user's first view, the onboarding, with its errors and the service's models to
// choose from, at the smallest and the largest text size.
class FirstViewLooks : public Layouts, public ::testing::WithParamInterface<Look> {};

TEST_P(FirstViewLooks, TheOnboardingHoldsAtEverySize) {
  REQUIRE_BROWSER();
  const Look& look = GetParam();
  // No provider: the tab starts on the built-in default, which has no key.
  std::ofstream(dir_.Join("config") + "/config.toml", std::ios::binary)
      << "[desktop]\ntheme = \"" << look.theme << "\"\nscale = \"" << look.scale << "\"\n";
  Start();
  Json steps = Steps({WaitFor("#onboarding"), Json{{"fill", {"#onboarding input[aria-label='Base URL']", model_.url() + "/v1"}}},
                      Json{{"fill", {"#onboarding input[aria-label=Model]", "a-model-name-the-service-does-not-have-" + kUnbroken}}},
                      Click("#onboarding button:text-is('Connect service')"), WaitFor("#onboarding .onboarding-model-choice")});
  steps.push_back(AtEverySize(look.name, "onboarding"));
  auto run = page_.Run(steps, 0, OutputPath(std::string("layout-onboarding-") + look.name + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  Json faults = Json::array();
  for (const Json& r : run->results)
    if (r.is_array())
      for (const Json& f : r) faults.push_back(f);
  EXPECT_EQ(faults, Json::array()) << faults.dump(1);
}

// Where a control-plane service is configured the first view is the sign-in: with the
// service's refusal said above the form, in a long unbroken line.
TEST_P(FirstViewLooks, TheSignInHoldsAtEverySize) {
  REQUIRE_BROWSER();
  const Look& look = GetParam();
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  if (keyring.error()) GTEST_SKIP() << "no keyring for the test: " << keyring.error().Text();
  ASSERT_FALSE(keyring.Reset());
  WriteLook(look);
  desktop::account::ControlPlane service;
  service.Route("/api/v1/auth/login",
                desktop::account::ControlPlane::Answer(
                    401, Json{{"error", {{"userMessage", "The password is wrong for account " + kUnbroken}}}}.dump()));
  ScopedEnv control_plane("KESTRUNE_CONTROL_PLANE_URL", service.URL());
  app_.Startup(window_);
  app_.BeginWorkingRuntime();
  Json steps = Steps({WaitFor("#signin input[type=password]"), Json{{"fill", {"#signin input[type=tel]", "13800000000"}}},
                      Json{{"fill", {"#signin input[type=password]", "pw-secret"}}},
                      Press("#signin input[type=password]", "Enter"),
                      WaitText("#signin .signin-message", "prepared-context:")});
  steps.push_back(AtEverySize(look.name, "signin"));
  auto run = page_.Run(steps, 0, OutputPath(std::string("layout-signin-") + look.name + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  Json faults = Json::array();
  for (const Json& r : run->results)
    if (r.is_array())
      for (const Json& f : r) faults.push_back(f);
  EXPECT_EQ(faults, Json::array()) << faults.dump(1);
}

INSTANTIATE_TEST_SUITE_P(Workbench, FirstViewLooks,
                         ::testing::Values(Look{"light-small", "light", "small"}, Look{"dark-xxlarge", "dark", "xxlarge"}),
                         [](const ::testing::TestParamInfo<Look>& info) {
                           std::string n = info.param.name;
                           std::erase(n, '-');
                           return n;
                         });


// The pane a panel opens in: dragged by its edge it grows toward the conversation
// (beside it in a wide window, under it in a narrow one), and closed it gives the
// conversation its room back.
TEST_F(Layouts, ThePanelsPaneResizesByItsEdgeAndCloses) {
  REQUIRE_BROWSER();
  Start();
  constexpr const char* kBoxes = R"js(() => {
    const box = (s) => { const r = document.querySelector(s)?.getBoundingClientRect(); return r ? [Math.round(r.width), Math.round(r.height)] : null; };
    return { pane: document.querySelector("#side-pane").hidden ? null : box("#side-pane"), stage: box("#stage") };
  })js";
  auto run = page_.Run(Steps({WaitText(".status-ready", "Ready"), Control("Jobs"), WaitFor("#side-pane:not([hidden]) .panel-close"),
                              Eval(kPainted), Eval(kBoxes), Json{{"drag", {".pane-resizer", -120, 0}}}, Eval(kPainted),
                              Eval(kBoxes), Json{{"viewport", {760, 480}}}, Eval(kPainted), Eval(kBoxes),
                              Json{{"drag", {".pane-resizer", 0, -40}}}, Eval(kPainted), Eval(kBoxes),
                              Click(".panel-close"), WaitFor("#side-pane[hidden]"), Eval(kPainted), Eval(kBoxes)}),
                       0, OutputPath("layout-pane.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  std::vector<Json> boxes;
  for (const Json& r : run->results)
    if (r.is_object()) boxes.push_back(r);
  ASSERT_EQ(boxes.size(), 5u) << run->results;
  // Beside the conversation: wider by what the edge was dragged, the stage narrower.
  EXPECT_NEAR(boxes[1]["pane"][0].get<int>() - boxes[0]["pane"][0].get<int>(), 120, 4) << run->results;
  EXPECT_NEAR(boxes[0]["stage"][0].get<int>() - boxes[1]["stage"][0].get<int>(), 120, 4) << run->results;
  // Under it in the narrow window: as wide as the stage, and taller once dragged up.
  EXPECT_EQ(boxes[2]["pane"][0], boxes[2]["stage"][0]) << run->results;
  EXPECT_NEAR(boxes[3]["pane"][1].get<int>() - boxes[2]["pane"][1].get<int>(), 40, 4) << run->results;
  // Closed, the conversation has the pane's room again.
  EXPECT_EQ(boxes[4]["pane"], nullptr);
  EXPECT_GT(boxes[4]["stage"][1].get<int>(), boxes[3]["stage"][1].get<int>()) << run->results;
}

class Notices : public LiveApp {};

// While a turn runs the status row says so beside its other words, and still keeps
// to one line at every size, with the composer and the row in the window.
TEST_F(Layouts, TheStatusRowKeepsToOneLineWhileATurnRuns) {
  REQUIRE_BROWSER();
  model_.Push(HeldAnswer({"Working. "}, {"Done."}));
  Start();
  Json steps = Steps({Type("go on"), WaitText(".msg-assistant", "Working."), WaitFor(".status-working:not([hidden])")});
  steps.push_back(AtEverySize("default", "turn-running"));
  steps.push_back(Json{{"fetch", model_.release_url()}});
  steps.push_back(WaitCount(".turn-end", 1));
  auto run = page_.Run(steps, 0, OutputPath("layout-turn-running.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  Json faults = Json::array();
  for (const Json& r : run->results)
    if (r.is_array())
      for (const Json& f : r) faults.push_back(f);
  EXPECT_EQ(faults, Json::array()) << faults.dump(1);
  EXPECT_EQ(run->observed["notices"], Json::array());
}

// A notice of information leaves by itself; a warning stays until closed, unless
// what it is about passes: the settings window's refusal goes when the window closes.
TEST_F(Notices, InformationLeavesWarningsStayAndTheSettingsOnesGoWithTheirWindow) {
  REQUIRE_BROWSER();
  page_.SetNoticeLinger(100);
  Start();
  ASSERT_FALSE(page_.Emit("dynamic-island:notice", Json{{"code", "target_unavailable"}}));
  ASSERT_FALSE(page_.Emit("dynamic-island:focus-task", Json{{"tabId", GlobalTab()->id}, {"resumeKind", "retry_task"}}));
  auto run = page_.Run(
      Steps({WaitFor(".notice-info"), WaitGone(".notice-info"), WaitFor(".notice-warn"), Click(".open-settings"),
             Click("#settings .settings-nav-item[data-page=sandbox]"),
             WaitFor("#settings .settings-page[data-page=sandbox] [data-revision] > .settings-status"),
             Json{{"fill", {"[data-field=sandbox-bash]", "off off"}}}, Press("[data-field=sandbox-bash]", "Enter"),
             WaitCount("#notices > .notice-warn", 2), Eval("() => document.querySelector('#notices').textContent"),
             Click(".settings-back"), WaitGone("#notices > .notice:nth-child(2)"),
             Eval("() => [...document.querySelectorAll('#notices > .notice span')].map((n) => n.textContent)")}),
      0, OutputPath("layout-notices.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  // The refusal was said while the window was open, beside the warning that stays.
  const std::string said = run->results[run->results.size() - 2];
  EXPECT_NE(said.find("That task is no longer available."), std::string::npos) << said;
  EXPECT_NE(said.find("Saving the setting failed"), std::string::npos) << said;
  // Only the warning is left in the window; what left by itself was still said.
  EXPECT_EQ(run->results.back(), Json::array({"That task is no longer available."}));
  const Json& notices = run->observed["notices"];
  ASSERT_EQ(notices.size(), 3u) << notices;
  EXPECT_EQ(notices[0], "That task is no longer available.");
  EXPECT_EQ(notices[1], "This task failed. Send your message again to retry it.");
  EXPECT_TRUE(notices[2].get<std::string>().starts_with("Saving the setting failed")) << notices;
}

// A notice about a state that has passed goes with it: a refusal because a turn was
// running leaves when that turn ends, and what was said about a tab when the tab is
// closed, while another tab's notice stays for its own end.
TEST_F(Notices, ARefusalOfABusyTabGoesWithItsTurnAndATabsNoticesWithTheTab) {
  REQUIRE_BROWSER();
  // Both turns wait until the service lets them go; what the topics' titler asks
  // afterwards takes the rest.
  model_.Push(HeldAnswer({"Working. "}, {"Done."}));
  model_.Push(HeldAnswer({"Working too. "}, {"Done."}));
  for (int i = 0; i < 4; ++i) model_.Push(Answer("", {"A title"}));
  Start();
  // A busy tab refuses to go on in student mode.
  const Json kStudent = Json::array({Click("#session-controls .session-more > summary"), Click("#session-controls .session-switch"),
                                     Click("#session-controls .session-more > summary")});
  constexpr const char* kSaid = "() => [...document.querySelectorAll('#notices > .notice span')].map((n) => n.textContent)";
  const std::string project = dir_.Join("project");
  std::filesystem::create_directories(project);
  auto run = page_.Run(
      Steps({WaitText(".status-ready", "Ready"), OpenProject(project, 2), Click(".tab:nth-child(1)"),
             WaitText(".status-ready", "Ready"), Type("go on"), WaitText(".conversation:not([hidden]) .msg-assistant", "Working."),
             kStudent, WaitCount("#notices > .notice-warn", 1), Click(".tab:nth-child(2)"),
             WaitText(".status-ready", "Ready"), Type("go on too"),
             WaitText(".conversation:not([hidden]) .msg-assistant", "Working too."), kStudent,
             WaitCount("#notices > .notice-warn", 2), Eval(kSaid),
             // The busy project tab is closed: its refusal goes, the other tab's stays.
             Click(".tab:nth-child(2) .tab-close"), WaitGone(".tab:nth-child(2)"), WaitGone("#notices > .notice:nth-child(2)"),
             Eval(kSaid), Json{{"fetch", model_.release_url()}}, WaitCount(".conversation:not([hidden]) .turn-end", 1),
             WaitGone("#notices > .notice"), Eval(kSaid)}),
      0, OutputPath("layout-notices-passing.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  std::vector<Json> said;
  for (const Json& r : run->results)
    if (r.is_array()) said.push_back(r);
  ASSERT_EQ(said.size(), 3u) << run->results;
  ASSERT_EQ(said[0].size(), 2u) << said[0];
  for (const Json& n : said[0]) EXPECT_TRUE(n.get<std::string>().starts_with("Switching student mode failed")) << said[0];
  EXPECT_EQ(said[1], Json::array({said[0][0]}));
  EXPECT_EQ(said[2], Json::array());
  // Neither was closed by a person: both left by themselves, and were said.
  EXPECT_EQ(run->observed["notices"].size(), 2u) << run->observed["notices"];
}

}  // namespace
}  // namespace kestrune::frontend::testing
