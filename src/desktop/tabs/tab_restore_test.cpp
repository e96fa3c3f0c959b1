#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "config/config.h"
#include "config/roots.h"
#include "desktop/app/app.h"
#include "desktop/core/state_test_util.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tabs_file_store.h"
#include "event/event.h"
#include "platform/shell/recording.h"
#include "plugin/codegraph_record.h"

namespace kestrune::desktop {
namespace {

// What a restored tab came back as.
struct Restored {
  std::string id, scope, root, mode, approval, profile, title;
  bool student = false;
  bool operator==(const Restored&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Restored& r) {
  return o << "{" << r.id << " " << r.scope << " " << r.root << " " << r.mode << " " << r.approval << " "
           << r.profile << " " << r.student << " " << r.title << "}";
}

class TabRestoreTest : public testing::PrivateRootsTest {
 protected:
  std::string TabsPath() const { return State("desktop-tabs.json"); }
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  void Seed(const std::string& tabs_json, const std::string& config) {
    std::filesystem::create_directories(dir_.Join("state"));
    std::filesystem::create_directories(dir_.Join("config"));
    std::filesystem::remove(TabsPath());
    if (!tabs_json.empty()) Write(TabsPath(), tabs_json);
    Write(ConfigPath(), config);
  }
  // Restores into a new App and reads back the tabs in order, and the active one.
  std::pair<std::vector<Restored>, std::string> Restore() {
    App app(WatchedServices());
    WatchWrites(app);
    app.tab_persistence().restore().RestoreOrBuildTabs();
    std::vector<Restored> out;
    for (const auto& t : app.tab_registry().OrderedTabs())
      out.push_back({t->id, t->place.scope, t->place.workspace_root, t->settings.mode,
                     t->settings.tool_approval_mode, t->settings.skill_profile, t->place.topic_title,
                     t->settings.student_mode});
    auto active = app.tab_registry().ActiveTab();
    CloseControllers(app);
    return {out, active ? active->id : ""};
  }
  static void CloseControllers(App& app) {
    app.tab_steps().WaitTabTasks();
    for (const auto& t : app.tab_registry().OrderedTabs())
      if (auto ctrl = app.tab_registry().CtrlByTabID(t->id)) ctrl->Close();
  }
  // Counts the tabs file writes, and how many had happened when the first build began.
  void WatchWrites(App& app) {
    writes_ = 0;
    writes_at_first_build_.reset();
    app.tab_persistence().file().SetTabsFileWriter([this](const std::string& path, std::string_view data) {
      ++writes_;
      Write(path, std::string(data));
      return Error{};
    });
  }
  // An App's services that note how many writes had happened at its first build.
  AppServices WatchedServices() {
    AppServices services = AppServices::StandIns();
    services.tab_seams.install_overview_hooks = [this](WorkspaceTab&) {
      if (!writes_at_first_build_) writes_at_first_build_ = writes_;
    };
    return services;
  }
  int writes_ = 0;
  std::optional<int> writes_at_first_build_;

  static std::string Entry(const std::string& id, const std::string& more = "") {
    return R"({"id":")" + id + R"(","scope":"project","workspaceRoot":"/work/)" + id + R"(","topicId":"t")" +
           more + "}";
  }
  static std::string File(const std::vector<std::string>& entries, const std::string& active) {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
    return R"({"tabs":[)" + list + R"(],"activeTab":")" + active + R"("})";
  }
  static Restored Project(const std::string& id) {
    return {id, "project", "/work/" + id, "normal", "ask", "standard", "新的会话"};
  }
};

constexpr const char* kClassic = "[desktop]\nlayout_style = \"classic\"\n";

TEST_F(TabRestoreTest, SingleSurfaceLayoutsKeepOneSavedTabAndTheGlobalOne) {
  const std::vector<std::string> three = {Entry("a"), Entry("b"), Entry("c")};
  const std::string global = R"({"id":"g","scope":"global","workspaceRoot":"","topicId":"t"})";
  struct Case {
    std::string name, config, active;
    std::vector<std::string> ids;
    std::string want_active;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      // The global tab is only gone when the user closed it, which left it out of the file.
      {"the global tab stays beside the active one", "", "b", {"g", "b"}, "b", {Entry("a"), global, Entry("b")}},
      {"the global tab is the one kept when active", "", "g", {"g"}, "g", {Entry("a"), global, Entry("b")}},
      {"an unknown active id keeps the first and the global tab",
       "",
       "zz",
       {"a", "g"},
       "a",
       {Entry("a"), global, Entry("b")}},
      {"default layout keeps the active tab", "", "b", {"b"}, "b", {}},
      {"an unknown active id keeps the first", "", "zz", {"a"}, "a", {}},
      {"creation keeps one too", "[desktop]\nlayout_style = \"creation\"\n", " c ", {"c"}, "c", {}},
      {"classic keeps all", kClassic, "b", {"a", "b", "c"}, "b", {}},
      {"classic with no active tab makes the first active", kClassic, "", {"a", "b", "c"}, "a", {}},
      {"a configuration that does not load reduces",
       "[desktop\nlayout_style = \"classic\"\n",
       "c",
       {"c"},
       "c",
       {}},
  };
  for (const Case& c : cases) {
    Seed(File(c.entries.empty() ? three : c.entries, c.active), c.config);
    auto [tabs, active] = Restore();
    std::vector<std::string> ids;
    for (const auto& t : tabs) ids.push_back(t.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(active, c.want_active) << c.name;
    // The file is rewritten with what came back, once, before any build starts.
    EXPECT_EQ(writes_at_first_build_, 1) << c.name;
    auto file = DecodeTabsFile(Read(TabsPath()));
    EXPECT_EQ(file.tabs.size(), c.ids.size()) << c.name;
    EXPECT_EQ(file.active_tab, c.want_active) << c.name;
  }
}

// Without a saved workspace the restore reads the user's settings, not a
// kestrune.toml of the directory the program was started from.
TEST_F(TabRestoreTest, TheStartDirectoryDoesNotDecideTheRestore) {
  const std::vector<std::string> three = {Entry("a"), Entry("b"), Entry("c")};
  Seed(File(three, "b"), kClassic);
  fileutil::testing::TempDir elsewhere;
  Write(elsewhere.Join("kestrune.toml"), "[desktop\nlayout_style = \"creation\"\n");
  const auto back = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.path());
  auto [tabs, active] = Restore();
  std::filesystem::current_path(back);
  std::vector<std::string> ids;
  for (const auto& t : tabs) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(active, "b");
}

TEST_F(TabRestoreTest, EntriesComeBackWithTheirSettingsNormalised) {
  const std::string global_root = dir_.Join("state") + "/global-workspace";
  auto project = [](std::string id, std::string mode, std::string approval) {
    Restored r = Project(id);
    r.mode = mode;
    r.approval = approval;
    return r;
  };
  struct Case {
    std::string name, entry;
    Restored want;
  };
  const Case cases[] = {
      {"a capitalised mode word is no mode", Entry("a", R"(,"mode":"Plan")"), project("a", "normal", "ask")},
      {"yolo-plan is read as plan-yolo", Entry("a", R"(,"mode":"yolo-plan","toolApprovalMode":"auto")"),
       project("a", "plan-yolo", "auto")},
      {"ask under a yolo mode becomes yolo", Entry("a", R"(,"mode":"yolo")"), project("a", "yolo", "yolo")},
      {"auto under a yolo mode stays", Entry("a", R"(,"mode":"yolo","toolApprovalMode":" AUTO ")"),
       project("a", "yolo", "auto")},
      {"a skill profile word makes a student tab", Entry("a", R"(,"skillProfile":" Student")"),
       [&] {
         Restored r = Project("a");
         r.student = true;
         r.profile = "student";
         return r;
       }()},
      {"scope Project gives a global tab in the global root",
       R"({"id":"a","scope":"Project","workspaceRoot":"/work/a","topicId":"t"})",
       {"a", "global", global_root, "normal", "ask", "standard", "Global"}},
  };
  for (const Case& c : cases) {
    Seed(File({c.entry}, "a"), kClassic);
    auto [tabs, active] = Restore();
    ASSERT_EQ(tabs.size(), 1u) << c.name;
    EXPECT_EQ(tabs[0], c.want) << c.name;
  }
}

TEST_F(TabRestoreTest, ASavedIDTakenAlreadyGetsANewOne) {
  Seed(File({Entry("a", R"(,"model":"first")"), Entry("a", R"(,"model":"second")")}, "a"), kClassic);
  App app;
  app.tab_persistence().restore().RestoreOrBuildTabs();
  auto tabs = app.tab_registry().OrderedTabs();
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0]->id, "a");
  EXPECT_NE(tabs[1]->id, "a");
  EXPECT_EQ(tabs[1]->id.rfind("tab_", 0), 0u);
  EXPECT_EQ(app.tab_registry().ActiveTab(), tabs[0]);
  CloseControllers(app);
}

TEST_F(TabRestoreTest, WithoutSavedTabsOneGlobalTabOpensAndNothingIsWritten) {
  for (const std::string& file : {std::string(), std::string("not json"), File({}, "")}) {
    Seed(file, "");
    if (file.empty()) std::filesystem::remove(TabsPath());
    auto [tabs, active] = Restore();
    ASSERT_EQ(tabs.size(), 1u) << file;
    EXPECT_EQ(tabs[0].scope, "global");
    EXPECT_EQ(tabs[0].title, "Global");
    EXPECT_EQ(active, tabs[0].id);
    EXPECT_EQ(writes_at_first_build_, 0) << file;
  }
}

TEST_F(TabRestoreTest, TheSessionsOwnProfileWins) {
  const std::string dir = config::SessionDir();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/s.jsonl";
  ASSERT_FALSE(agent::Save(*agent::NewSession("system"), path));
  agent::BranchMeta meta;
  meta.skill_profile = "student";
  ASSERT_FALSE(agent::SaveBranchMeta(path, meta));
  Seed(File({R"({"id":"a","scope":"global","topicId":"t","sessionPath":")" + path + R"("})"}, "a"), "");
  auto [tabs, active] = Restore();
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_TRUE(tabs[0].student);
  EXPECT_EQ(tabs[0].profile, "student");
}

TEST_F(TabRestoreTest, NewTabsTakeTheUsersDefaults) {
  struct Case {
    std::string config, model, approval, mode;
  };
  const Case cases[] = {
      {"", config::Default().default_model, "ask", "normal"},
      {"default_model = \" loop/m \"\n[desktop]\ndefault_tool_approval_mode = \"Full-Access\"\n", "loop/m",
       "yolo", "yolo"},
      {"default_model = \"\"\n[desktop]\ndefault_tool_approval_mode = \"auto\"\n", "", "auto", "normal"},
  };
  for (const Case& c : cases) {
    Seed("", c.config);
    App app;
    auto tab = app.tab_persistence().restore().CreateTabEntryWithID("project", "/work/p", "topic", "tab_x");
    EXPECT_EQ(tab->id, "tab_x");
    EXPECT_EQ(tab->settings.model, c.model) << c.config;
    EXPECT_EQ(tab->settings.tool_approval_mode, c.approval) << c.config;
    EXPECT_EQ(tab->settings.mode, c.mode) << c.config;
    EXPECT_EQ(tab->settings.token_mode, "full");
    EXPECT_EQ(tab->place.topic_title, "新的会话");
  }
}

class StuckAppearance final : public AppearanceRecovery {
 public:
  Error EnsureStartupRecovery() override { return Error::New("interrupted"); }
};

// Starts the working runtime of an App over the saved tabs, with the appearance gate
// failing or not, and returns once its restore task has ended; with the gate passing,
// tab "a" is restored first.
void StartTheRuntime(bool gate_fails) {
  AppServices services = AppServices::StandIns();
  if (gate_fails) services.appearance = std::make_shared<StuckAppearance>();
  shell::RecordingWindow window;
  App app(std::move(services));
  app.Startup(window);
  app.StartAuthenticatedRuntime();
  if (!gate_fails) {
    EXPECT_TRUE(testing::WaitUntil([&] { return app.tab_registry().CtrlByTabID("a") != nullptr; }));
    app.ShutdownForExit();
  }
}  // the App's end waits for the restore task

// The working runtime's start restores the tabs as its own task, unless the window's
// appearance still needs recovery.
TEST_F(TabRestoreTest, TheRuntimeStartRestoresUnlessTheAppearanceGateFailed) {
  for (bool gate_fails : {false, true}) {
    const std::string saved = File({Entry("a")}, "a");
    Seed(saved, "");
    StartTheRuntime(gate_fails);
    // A restore rewrites the file in its own form; without one it stays as saved.
    EXPECT_EQ(Read(TabsPath()) == saved, gate_fails) << gate_fails;
    EXPECT_EQ(DecodeTabsFile(Read(TabsPath())).active_tab, "a");
  }
}

// The restore's first steps in their order: a failed appearance gate ends it before
// anything else, so a code-graph server an ended run recorded is left alone and the
// process stays in its working directory; a passed gate reaps the record and leaves
// a working directory that no file can be made in before the tabs are read.
TEST_F(TabRestoreTest, TheAppearanceGateComesBeforeTheReapingAndTheWorkingDirectory) {
  const std::filesystem::path before = std::filesystem::current_path();
  const std::string home = dir_.Join("home");
  std::filesystem::create_directories(home);
  struct stat home_st {};
  ASSERT_EQ(::stat(home.c_str(), &home_st), 0);
  const std::string records = plugin::CodeGraphRecordDir();
  ASSERT_FALSE(records.empty());
  for (bool gate_fails : {true, false}) {
    SCOPED_TRACE(gate_fails ? "the gate fails" : "the gate passes");
    Seed(File({Entry("a")}, "a"), "");
    plugin::ProcessStamp ended_run = plugin::SelfStamp();
    ended_run.start_ticks += 1;  // this pid, but not this process: that run is gone
    ASSERT_FALSE(plugin::WriteCodeGraphRecord(
        records,
        {plugin::ProcessStamp{ended_run.pid, 1}, {"node", "codegraph.js", "serve", "--mcp"}, ended_run, ""}));
    // A working directory that is gone: no file can be made in it, whoever runs.
    const std::string gone = dir_.Join(gate_fails ? "gone-1" : "gone-2");
    std::filesystem::create_directories(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);

    StartTheRuntime(gate_fails);
    struct stat cwd_st {};
    const bool in_home = ::stat(".", &cwd_st) == 0 && cwd_st.st_dev == home_st.st_dev &&
                         cwd_st.st_ino == home_st.st_ino;
    std::filesystem::current_path(before);
    EXPECT_EQ(plugin::LoadCodeGraphRecords(records).size(), gate_fails ? 1u : 0u);
    EXPECT_EQ(in_home, !gate_fails);
  }
}

}  // namespace
}  // namespace kestrune::desktop
