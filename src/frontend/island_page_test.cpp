// The floating status window's page in Chromium, served as the island's process
// serves it (the flag put in by its page middleware) over the real bound object of
// that process, on a recording window, with the island's files under private roots:
// what it shows of the snapshot the main process wrote, the actions it files (read
// back from the action files), the window calls of a drag, a release, a right click
// and the native menu's events, and its texts shown as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/island_files.h"
#include "desktop/island_surface.h"
#include "desktop/page_api.h"
#include "desktop/state_test_util.h"
#include "desktop/tab_meta.h"
#include "event/event.h"
#include "frontend/browser_harness.h"
#include "frontend/embedded.h"
#include "frontend/live_app.h"
#include "frontend/scripted_turn.h"
#include "frontend/test_output.h"
#include "platform/shell/recording.h"

namespace kestrune::frontend {
namespace {

using desktop::DynamicIslandAction;
using desktop::DynamicIslandSnapshotView;

constexpr const char* kHostileTitle = "Fix <b>the</b> build<img src=x onerror=\"__pwned.push(1)\">";

Json Step(const char* kind, Json arg) { return Json{{kind, std::move(arg)}}; }
Json Answered(const char* method, int n) { return Step("waitAnswered", Json::array({method, n})); }
Json PageEvent(const std::string& name, const Json& detail) {
  return Step("eval", Json::array({"(d) => { window.dispatchEvent(new CustomEvent(d[0], {detail: d[1]})); return true; }",
                                   Json::array({name, detail})}));
}

// What the island shows, read from its page.
constexpr const char* kShown = R"js(() => {
  const text = (s) => document.querySelector("#island " + s)?.textContent ?? null;
  const box = document.querySelector("#island").getBoundingClientRect();
  return {
    form: document.querySelector("#island").dataset.form,
    skin: document.querySelector("#island").dataset.skin,
    badge: text(".island-badge"),
    label: text(".island-label"),
    project: text(".island-project"),
    title: text(".island-title"),
    activity: text(".island-activity"),
    stage: text(".island-stage"),
    waiting: text(".island-waiting"),
    buttons: [...document.querySelectorAll("#island button")].map((b) => b.textContent),
    markup: document.querySelectorAll("#island img, #island b, #island script").length,
    lang: document.documentElement.lang,
    workbench: !!document.querySelector("#workbench") ||
        performance.getEntriesByType("resource").some((r) => r.name.includes("workbench")),
    scripts: performance.getEntriesByType("resource").filter((r) => r.name.endsWith(".js")).length,
    size: [Math.ceil(box.width + 10), Math.ceil(box.height + 10)],
  };
})js";

// The island window's methods as its process binds them, each held to its row of
// island_methods.def.
shell::Methods IslandMethods(desktop::DynamicIslandWindow& island) {
  Result<shell::Methods> declared = desktop::page::Declared(desktop::page::IslandTable(), island.Methods());
  if (!declared) {
    ADD_FAILURE() << declared.error().Text();
    return {};
  }
  return std::move(*declared);
}

class IslandPage : public desktop::testing::PrivateRootsTest {
 protected:
  IslandPage() {
    EXPECT_FALSE(desktop::EnsurePrivateIslandDirs(paths_));
    island_.Startup(window_);
    page_.SetPage(desktop::DynamicIslandAssetMiddleware(Files()), "#island[data-generation]");
    Settings(true, "icy");
  }
  ~IslandPage() override { island_.Shutdown(); }

  void Settings(bool auto_snap, const std::string& skin) {
    Json s{{"revision", 1},          {"enabled", true}, {"autoWake", true},
           {"autoSnap", auto_snap}, {"skin", skin},    {"display", "primary"}};
    ASSERT_FALSE(desktop::WriteDynamicIslandJSON(paths_.settings_path, s));
  }
  void Show(const DynamicIslandSnapshotView& s) {
    ASSERT_FALSE(desktop::WriteDynamicIslandJSON(paths_.state_path, Json(s)));
  }
  // A turn of the tab "tab-1" that waits for the user's approval.
  static DynamicIslandSnapshotView Waiting() {
    DynamicIslandSnapshotView s = desktop::DefaultDynamicIslandSnapshot(desktop::DefaultDynamicIslandSettings(true));
    s.generation = 7;
    s.awake = true;
    s.state = "attention";
    s.badge = "!";
    s.task_id = "tab-1/b-1/3";
    s.tab_id = "tab-1";
    s.binding_id = "b-1";
    s.submission_id = "sub-9";
    s.run_generation = 3;
    s.project_name = "kestrune";
    s.task_title = kHostileTitle;
    s.lifecycle = "waiting";
    s.activity = "approval";
    s.stage = "attention";
    s.reached_stage = "execution";
    s.can_cancel = true;
    s.target_available = true;
    s.pending_kind = "approval";
    s.pending_id = "ap-1";
    return s;
  }

  // The action files the page filed, oldest first.
  std::vector<DynamicIslandAction> Actions() const {
    std::vector<DynamicIslandAction> got;
    for (const auto& e : std::filesystem::directory_iterator(paths_.actions_dir)) {
      std::ifstream in(e.path());
      DynamicIslandAction a;
      EXPECT_FALSE(desktop::FromJson(Json::parse(in), &a)) << e.path();
      got.push_back(a);
    }
    std::stable_sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.created_at < b.created_at; });
    return got;
  }
  static std::vector<std::string> Names(const std::vector<DynamicIslandAction>& actions) {
    std::vector<std::string> names;
    for (const auto& a : actions) names.push_back(a.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  // The arguments of each call of the method, in order.
  static std::vector<Json> Sent(const testing::BrowserRun& run, const std::string& method) {
    std::vector<Json> args;
    for (const auto& s : run.sent)
      if (s["name"] == method) args.push_back(s["args"]);
    return args;
  }
  static size_t FirstCall(const testing::BrowserRun& run, const std::string& method) {
    for (size_t i = 0; i < run.calls.size(); ++i)
      if (run.calls[i] == method) return i;
    return run.calls.size();
  }
  void ExpectOnlyIslandCalls(const testing::BrowserRun& run) { testing::ExpectOnlyBoundCalls(methods_, run); }

  desktop::DynamicIslandPaths paths_ = desktop::ResolveDynamicIslandPaths(dir_.Join("state"), "");
  shell::RecordingWindow window_;
  desktop::DynamicIslandWindow island_{paths_, 0};
  shell::Methods methods_ = IslandMethods(island_);
  testing::BrowserHarness page_{methods_};
};

TEST_F(IslandPage, TheIslandListIsTheIslandWindowsMethods) {
  std::ifstream in(KESTRUNE_FRONTEND_DIR "/src/api/island-bound-methods.json");
  Json listed = Json::parse(in);
  std::set<std::string> names;
  for (const auto& n : listed) names.insert(n.get<std::string>());
  EXPECT_EQ(names, testing::MethodNames(methods_));
}

// Every row of island_methods.def has its method in the island window and every
// method there its row; a name of no row, the workbench's among them, or a row left
// unbound keeps the island's methods from being made, naming each.
TEST_F(IslandPage, AnIslandMethodWithoutItsRowOrARowWithoutItsMethodIsRefused) {
  testing::ExpectRefusals(
      desktop::page::IslandTable(), [this] { return island_.Methods(); },
      {
          {"Platform", nullptr, "bound without a row in island_methods.def: Platform"},
          {nullptr, "Resize", "declared but not bound: Resize"},
          {"Zeta", "ShowContextMenu",
           "bound without a row in island_methods.def: Zeta; declared but not bound: ShowContextMenu"},
      });
}

// The island page's own calls with arguments of the wrong type, or left out, are
// refused with the declared error before the method runs (the refused move moves
// nothing); the task's ids and generations of an action still read as "" and 0 when
// they are not texts or whole numbers from 0, and the action is filed.
TEST_F(IslandPage, TheIslandPageGetsTheDeclaredErrorOfAMistypedArgument) {
  REQUIRE_BROWSER();
  DynamicIslandSnapshotView s = desktop::DefaultDynamicIslandSnapshot(desktop::DefaultDynamicIslandSettings(true));
  s.generation = 2;
  Show(s);
  const Json cases = Json::array({
      Json::array({"MoveBy", Json::array({"3", 0}), "argument 1 must be a whole number"}),
      Json::array({"MoveBy", Json::array({3, 0.5}), "argument 2 must be a whole number"}),
      Json::array({"SnapToEdge", Json::array(), "argument 1 must be a whole number"}),
      Json::array({"Resize", Json::array({200, nullptr}), "argument 2 must be a whole number"}),
      Json::array({"ShowContextMenu", Json::array({"menu"}), "argument 1 must be the menu's titles"}),
      Json::array({"ShowContextMenu", Json::array(), "argument 1 must be the menu's titles"}),
      Json::array({"Action", Json::array({5}), "argument 1 must be a text"}),
      Json::array({"Action", Json::array({"touch", 7, nullptr, Json::array({"x"}), -3, "9"}), "resolved"}),
      Json::array({"MoveBy", Json::array({3, 0}), "resolved"}),
  });
  constexpr const char* kCalls = R"js(async (cases) => {
    const said = (p) => p.then(() => "resolved", (e) => (e instanceof Error ? e.message : String(e)));
    const out = [];
    for (const [name, args] of cases) out.push(await said(kestrune.call(name, ...args)));
    return out;
  })js";
  auto run = page_.Run(Json::array({Step("waitFor", "#island[data-form=asleep] .island-pill"),
                                    Step("eval", Json::array({kCalls, cases}))}));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyIslandCalls(*run);
  Json expected = Json::array();
  for (const Json& c : cases) expected.push_back(c[2]);
  EXPECT_EQ(run->results[0], expected);
  // The window was placed once when the page first sized it, and moved once since: by
  // the well-typed move's 3 points.
  std::vector<std::pair<int, int>> moves;
  for (const std::string& c : window_.Calls()) {
    int x = 0, y = 0;
    if (std::sscanf(c.c_str(), "Move %d %d", &x, &y) == 2) moves.emplace_back(x, y);
  }
  ASSERT_EQ(moves.size(), 2u) << Json(window_.Calls());
  EXPECT_EQ(std::abs(moves[1].first - moves[0].first), 3) << Json(window_.Calls());
  EXPECT_EQ(moves[1].second, moves[0].second) << Json(window_.Calls());
  std::vector<DynamicIslandAction> filed = Actions();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].name, "touch");
  EXPECT_EQ(filed[0].task_id, "");
  EXPECT_EQ(filed[0].binding_id, "");
  EXPECT_EQ(filed[0].submission_id, "");
  EXPECT_EQ(filed[0].generation, 0u);
  EXPECT_EQ(filed[0].run_generation, 0u);
}

// A waiting task in the pill: "!" and its title as text; a click opens that task, a
// drag of 30 points moves the window by 30 and its release snaps (auto-snap on); the
// menu's entries are filed, but its reset re-places the window and files nothing.
TEST_F(IslandPage, ACompactIslandShowsItsWaitingTaskAndFilesWhatTheUserDoes) {
  REQUIRE_BROWSER();
  Show(Waiting());
  Json actions = Json::array({
      Step("waitFor", "#island[data-badge='!'] .island-label"),
      Step("eval", Json::array({kShown, nullptr})),
      Step("click", "#island .island-label"),
      Answered("Action", 1),
      Step("drag", Json::array({"#island .island-label", 30, 0})),
      Answered("SnapToEdge", 1),
      PageEvent("kestrune:dynamic-island-menu-action", Json{{"action", "disable-auto-snap"}}),
      Answered("Action", 2),
      PageEvent("kestrune:dynamic-island-menu-action", Json{{"action", "reset-position"}}),
      Answered("ResetPosition", 1),
      Step("rightClick", "#island .island-label"),
      Answered("ShowContextMenu", 1),
      Step("eval", Json::array({kShown, nullptr})),
  });
  auto run = page_.Run(actions, 0, testing::OutputPath("island-compact.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyIslandCalls(*run);

  // Its start-up settings and the window's transparency come before the first read.
  EXPECT_LT(FirstCall(*run, "StartupSettings"), FirstCall(*run, "EnsureTransparent")) << run->calls;
  EXPECT_LT(FirstCall(*run, "EnsureTransparent"), FirstCall(*run, "Snapshot")) << run->calls;

  const Json& shown = run->results[0];
  EXPECT_EQ(shown["form"], "compact") << shown;
  EXPECT_EQ(shown["badge"], "!") << shown;
  EXPECT_EQ(shown["label"], "kestrune · Fix <b>the</b> build<im…") << shown;
  EXPECT_EQ(shown["markup"], 0) << shown;
  EXPECT_EQ(run->observed["pwned"], Json::array());
  EXPECT_EQ(shown["workbench"], false) << "the island page loaded the workbench";
  EXPECT_GT(shown["scripts"], 0) << "the page's own scripts are not seen, so the check above proves nothing";

  // The click opened the task it showed, and the menu entry named it too.
  std::vector<DynamicIslandAction> filed = Actions();
  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(Names(filed), (std::vector<std::string>{"disable-auto-snap", "open"}));
  for (const auto& a : filed) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.task_id, "tab-1/b-1/3");
    EXPECT_EQ(a.binding_id, "b-1");
    EXPECT_EQ(a.submission_id, "sub-9");
    EXPECT_EQ(a.generation, 7u);
    EXPECT_EQ(a.run_generation, 3u);
  }

  // The drag's moves add up to the pointer's 30 points, in whole points; the release
  // snaps, after the last move, and is not also remembered as a plain release.
  int dx = 0, dy = 0;
  for (const Json& m : Sent(*run, "MoveBy")) {
    ASSERT_TRUE(m[0].is_number_integer() && m[1].is_number_integer()) << m;
    dx += m[0].get<int>();
    dy += m[1].get<int>();
  }
  EXPECT_EQ(dx, 30);
  EXPECT_EQ(dy, 0);
  ASSERT_EQ(Sent(*run, "SnapToEdge").size(), 1u);
  EXPECT_TRUE(Sent(*run, "SnapToEdge")[0][0].is_number_integer());
  // The one RememberPosition is the click's.
  EXPECT_EQ(Sent(*run, "RememberPosition").size(), 1u) << run->calls;

  // The menu in English, with the snapshot's two states; the window has no native
  // menu here, so none was shown.
  ASSERT_EQ(Sent(*run, "ShowContextMenu").size(), 1u);
  EXPECT_EQ(Sent(*run, "ShowContextMenu")[0][0],
            (Json{{"primary", "Open Kestrune"},
                  {"wake", "Wake"},
                  {"silence", "Put to sleep"},
                  {"autoSnap", "Snap to screen edges"},
                  {"reset", "Reset position"},
                  {"settings", "Island settings…"},
                  {"disable", "Turn the island off"},
                  {"awake", true},
                  {"autoSnapOn", true}}));

  // The window's size follows the content, 10 points larger.
  std::vector<Json> sizes = Sent(*run, "Resize");
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), run->results.back()["size"]) << run->results.back();
  EXPECT_EQ(std::ranges::count(window_.Calls(), "Move"), 0) << "no window moves before a pointer did";
}

// The card of a running task in Chinese: its project, whole title (as text), what it
// does and waits for, and a stop button; a release with auto-snap off only remembers
// the place; a press outside collapses the card.
TEST_F(IslandPage, AnExpandedIslandOffersItsTaskAndCollapsesOnAPressOutside) {
  REQUIRE_BROWSER();
  std::filesystem::create_directories(dir_.Join("config"));
  Write(dir_.Join("config") + "/config.toml", "[desktop]\nlanguage = \"zh\"\n");
  Settings(false, "vorl");
  DynamicIslandSnapshotView s = Waiting();
  s.expanded = true;
  Show(s);
  Json actions = Json::array({
      Step("waitFor", "#island[data-form=expanded] .island-card .island-title"),
      Step("eval", Json::array({kShown, nullptr})),
      Step("drag", Json::array({"#island .island-label", -12, 20})),
      Answered("RememberPosition", 1),
      Step("click", "#island .island-stop"),
      Answered("Action", 1),
      PageEvent("kestrune:dynamic-island-outside-pointer", Json::object()),
      Answered("Action", 2),
  });
  auto run = page_.Run(actions, 0, testing::OutputPath("island-expanded.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyIslandCalls(*run);

  const Json& shown = run->results[0];
  EXPECT_EQ(shown["lang"], "zh") << shown;
  EXPECT_EQ(shown["skin"], "vorl") << shown;
  EXPECT_EQ(shown["project"], "kestrune") << shown;
  EXPECT_EQ(shown["title"], kHostileTitle) << shown;
  EXPECT_EQ(shown["markup"], 0) << shown;
  EXPECT_EQ(shown["activity"], "需要你的批准") << shown;
  EXPECT_EQ(shown["waiting"], "需要你的批准") << shown;
  EXPECT_EQ(shown["buttons"], (Json::array({"打开", "停止"}))) << shown;
  EXPECT_EQ(run->observed["pwned"], Json::array());

  EXPECT_TRUE(Sent(*run, "SnapToEdge").empty()) << run->calls;
  int dx = 0, dy = 0;
  for (const Json& m : Sent(*run, "MoveBy")) dx += m[0].get<int>(), dy += m[1].get<int>();
  EXPECT_EQ(dx, -12);
  EXPECT_EQ(dy, 20);
  std::vector<DynamicIslandAction> filed = Actions();
  EXPECT_EQ(Names(filed), (std::vector<std::string>{"cancel", "collapse"}));
  for (const auto& a : filed) EXPECT_EQ(a.generation, 7u) << a.name;
}

// A Traditional Chinese desktop language gets the card in Traditional Chinese, not in
// Simplified: its language tag, what the task does and waits for, and its buttons.
TEST_F(IslandPage, ATraditionalChineseIslandSpeaksTraditionalChinese) {
  REQUIRE_BROWSER();
  std::filesystem::create_directories(dir_.Join("config"));
  Write(dir_.Join("config") + "/config.toml", "[desktop]\nlanguage = \"zh-TW\"\n");
  Settings(false, "vorl");
  DynamicIslandSnapshotView s = Waiting();
  s.expanded = true;
  Show(s);
  auto run = page_.Run(Json::array({Step("waitFor", "#island[data-form=expanded] .island-card .island-title"),
                                    Step("eval", Json::array({kShown, nullptr}))}),
                       0, testing::OutputPath("island-traditional.png"));
  ASSERT_TRUE(run) << run.error().Text();
  const Json& shown = run->results[0];
  EXPECT_EQ(shown["lang"], "zh-TW") << shown;
  EXPECT_EQ(shown["activity"], "需要你的核准") << shown;
  EXPECT_EQ(shown["buttons"], (Json::array({"開啟", "停止"}))) << shown;
}

// Without a task: asleep, a click wakes it (which expands it too); awake and idle, a hover
// touches it and a click expands it. An outside press on a compact island files
// nothing.
TEST_F(IslandPage, AnIslandWithoutATaskWakesExpandsAndIsTouched) {
  REQUIRE_BROWSER();
  struct Row {
    const char* name;
    bool awake;
    const char* form;
    std::vector<std::string> filed;
  } rows[] = {
      {"asleep", false, "asleep", {"wake"}},
      {"idle", true, "compact", {"expand", "touch"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& e : std::filesystem::directory_iterator(paths_.actions_dir)) std::filesystem::remove(e.path());
    DynamicIslandSnapshotView s = desktop::DefaultDynamicIslandSnapshot(desktop::DefaultDynamicIslandSettings(true));
    s.generation = 2;
    s.awake = row.awake;
    s.state = row.awake ? "idle" : "quiet";
    Show(s);
    Json actions = Json::array({
        Step("waitFor", std::string("#island[data-form=") + row.form + "] .island-pill"),
        PageEvent("kestrune:dynamic-island-outside-pointer", Json::object()),
        Step("click", "#island .island-pill"),
        Answered("Action", int(row.filed.size())),
        Step("eval", Json::array({kShown, nullptr})),
    });
    auto run = page_.Run(actions, 0, testing::OutputPath(std::string("island-") + row.name + ".png"));
    ASSERT_TRUE(run) << run.error().Text();
    ExpectOnlyIslandCalls(*run);
    EXPECT_EQ(run->results[1]["form"], row.form) << run->results[1];
    std::vector<DynamicIslandAction> filed = Actions();
    EXPECT_EQ(Names(filed), row.filed);
    for (const auto& a : filed) {
      EXPECT_EQ(a.task_id, "") << a.name;
      EXPECT_EQ(a.generation, 2u) << a.name;
    }
  }
}

// An action the main process cannot be given (its folder is a file here) is said under
// the island, not dropped without a word.
TEST_F(IslandPage, AnActionThatCannotBeFiledIsSaid) {
  REQUIRE_BROWSER();
  DynamicIslandSnapshotView s = desktop::DefaultDynamicIslandSnapshot(desktop::DefaultDynamicIslandSettings(true));
  s.generation = 2;
  Show(s);
  std::filesystem::remove_all(paths_.actions_dir);
  Write(paths_.actions_dir, "not a folder");
  constexpr const char* kSaid = R"js(() => ({
    failed: document.querySelector("#island").dataset.failed !== undefined,
    role: document.querySelector("#island .island-failed").getAttribute("role"),
    text: document.querySelector("#island .island-failed").textContent,
  }))js";
  Json actions = Json::array({
      Step("waitFor", "#island[data-form=asleep] .island-pill"),
      Step("click", "#island .island-pill"),
      Step("waitFor", "#island[data-failed] .island-failed"),
      Step("eval", Json::array({kSaid, nullptr})),
  });
  auto run = page_.Run(actions, 0, testing::OutputPath("island-failed.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyIslandCalls(*run);
  ASSERT_EQ(Sent(*run, "Action").size(), 1u);
  EXPECT_EQ(Sent(*run, "Action")[0][0], "wake");
  const Json& said = run->results[0];
  EXPECT_EQ(said["failed"], true) << said;
  EXPECT_EQ(said["role"], "alert") << said;
  EXPECT_TRUE(said["text"].get<std::string>().starts_with("Kestrune did not get that: ")) << said;
  EXPECT_GT(said["text"].get<std::string>().size(), std::string("Kestrune did not get that: ").size()) << said;
}

// The workbench's side: the island's "dynamic-island:focus-task" brings the task's tab
// forward with its approval in view and in focus, a task to retry says how, and a
// task gone is said to be gone.
class WorkbenchForIsland : public desktop::testing::PrivateRootsTest {
 protected:
  // No model service answers here: these tests send the page its events.
  WorkbenchForIsland() { testing::WriteUsableConfig(dir_, "http://127.0.0.1:9"); }

  desktop::App app_{desktop::WithBoundServices(desktop::AppServices::StandIns())};
  shell::Methods methods_ = testing::WindowMethods(app_);
};

// The two windows share no method name: no row of either table is in the other, and
// neither window binds a name of the other's.
TEST_F(WorkbenchForIsland, TheTwoWindowsShareNoMethodName) {
  desktop::DynamicIslandWindow island(desktop::ResolveDynamicIslandPaths(dir_.Join("state"), ""), 0);
  const std::set<std::string> workbench_bound = testing::MethodNames(methods_);
  const std::set<std::string> island_bound = testing::MethodNames(island.Methods());
  ASSERT_FALSE(workbench_bound.empty());
  ASSERT_FALSE(island_bound.empty());
  struct Side {
    const char* name;
    const desktop::page::Table& table;
    const desktop::page::Table& other;
    const std::set<std::string>& other_bound;
  } sides[] = {
      {"island", desktop::page::IslandTable(), desktop::page::WorkbenchTable(), workbench_bound},
      {"workbench", desktop::page::WorkbenchTable(), desktop::page::IslandTable(), island_bound},
  };
  for (const Side& side : sides) {
    ASSERT_FALSE(side.table.rows.empty()) << side.name;
    for (const auto& row : side.table.rows) {
      EXPECT_EQ(desktop::page::Find(side.other, row.name), nullptr) << side.name << ": " << row.name;
      EXPECT_FALSE(side.other_bound.contains(std::string(row.name))) << side.name << ": " << row.name;
    }
  }
}

TEST_F(WorkbenchForIsland, TheIslandsTaskComesForwardWithWhatItWaitsFor) {
  REQUIRE_BROWSER();
  using testing::Ev;
  Json first = testing::AgentEvent(Ev(event::Kind::kPhase, "first tab"));
  first["tabId"] = "first";
  event::Event approve = Ev(event::Kind::kApprovalRequest);
  approve.approval = {"ap_1", "bash", "make test", "", "", "", ""};
  constexpr const char* kFocused = R"js(() => ({
    active: document.querySelector(".tab.active")?.dataset.tab ?? "",
    focused: document.activeElement?.dataset.approval ?? "",
    marked: [...document.querySelectorAll(".card.island-focused")].map((c) => c.dataset.approval),
    shown: !document.querySelector(`.conversation [data-approval=ap_1]`).closest(".conversation").hidden,
  }))js";

  testing::BrowserHarness page(methods_);
  ASSERT_FALSE(page.Emit("agent:event", first));
  ASSERT_FALSE(page.Emit("agent:event", testing::AgentEvent(Ev(event::Kind::kTurnStarted))));
  ASSERT_FALSE(page.Emit("agent:event", testing::AgentEvent(approve)));
  ASSERT_FALSE(page.Emit("dynamic-island:focus-task", Json{{"tabId", testing::kTestTab},
                                                          {"pendingKind", "approval"},
                                                          {"pendingId", "ap_1"},
                                                          {"resumeKind", "none"}}));
  ASSERT_FALSE(page.Emit("dynamic-island:notice", Json{{"code", "target_unavailable"}}));
  // The page may still be opening when the island asks; the card takes the focus once
  // it can.
  auto run = page.Run(Json::array({Step("waitFor", ".card.island-focused:focus-within"),
                                   Step("eval", Json::array({kFocused, nullptr})),
                                   Step("waitText", Json::array({".notice", "no longer available"}))}),
                      0, testing::OutputPath("workbench-island-focus.png"));
  ASSERT_TRUE(run) << run.error().Text();
  testing::ExpectOnlyBoundCalls(methods_, *run);
  const Json& got = run->results[0];
  EXPECT_EQ(got["active"], testing::kTestTab) << got;
  EXPECT_EQ(got["focused"], "ap_1") << got;
  EXPECT_EQ(got["marked"], Json::array({"ap_1"})) << got;
  EXPECT_EQ(got["shown"], true) << got;
  EXPECT_NE(run->observed["notices"].dump().find("That task is no longer available."), std::string::npos)
      << run->observed["notices"];

  // A failed task to retry: its tab, and how to pick it up again. An unknown notice
  // says nothing.
  // The other tab is seen first, so it is the one shown until the island asks.
  ASSERT_FALSE(page.Emit("agent:event", testing::AgentEvent(Ev(event::Kind::kTurnStarted))));
  ASSERT_FALSE(page.Emit("agent:event", first));
  ASSERT_FALSE(page.Emit("dynamic-island:notice", Json{{"code", "something_else"}}));
  ASSERT_FALSE(page.Emit("dynamic-island:focus-task",
                         Json{{"tabId", "first"}, {"pendingKind", ""}, {"pendingId", ""}, {"resumeKind", "retry_task"}}));
  run = page.Run(Json::array({Step("waitText", Json::array({".notice", "retry it"}))}));
  ASSERT_TRUE(run) << run.error().Text();
  testing::ExpectOnlyBoundCalls(methods_, *run);
  EXPECT_EQ(run->observed["activeTab"], "first");
  EXPECT_EQ(run->observed["notices"].dump().find("no longer available"), std::string::npos) << run->observed["notices"];
}

}  // namespace
}  // namespace kestrune::frontend
