// The island process's own object, over real files and a recording window with a
// native layer that keeps a frame on one screen as a window system would: filing
// actions, sizing, moving, snapping and re-placing, what it keeps in position.json,
// what it draws for a snapshot in each language, what the person's presses file, the
// menu it builds and the refusals of its run.
#include "desktop/island/island_surface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/test_wait.h"
#include "desktop/core/stored_titles.h"
#include "desktop/settings/appearance_test_util.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::TempDir;

// A native layer as X gives it: a frame moved at once, one 1920 × 1080 screen.
class FakeNative final : public shell::IslandNative {
 public:
  bool Configure() override {
    std::lock_guard lock(mu);
    ++configured;
    return true;
  }
  std::optional<shell::Frame> GetFrame() override {
    std::lock_guard lock(mu);
    return frame;
  }
  bool MoveFrame(shell::Frame f, double seconds) override {
    std::lock_guard lock(mu);
    frame.x = f.x;
    frame.y = f.y;
    last_seconds = seconds;
    return true;
  }
  std::vector<shell::IslandScreen> Screens() override { return {{{0, 0, 1920, 1080}, true}}; }
  bool ReduceMotion() override { return false; }
  bool ShowMenu(const std::vector<shell::IslandMenuEntry>& entries) override {
    std::lock_guard lock(mu);
    menus.push_back(entries);
    return true;
  }
  void Draw(const shell::IslandDrawing& d) override {
    std::lock_guard lock(mu);
    drawings.push_back(d);
  }
  std::optional<shell::IslandDrawing> LastDrawing() {
    std::lock_guard lock(mu);
    return drawings.empty() ? std::nullopt : std::optional(drawings.back());
  }

  std::mutex mu;
  std::vector<shell::IslandDrawing> drawings;
  shell::Frame frame{0, 0, 124, 54};
  double last_seconds = -1;
  int configured = 0;
  std::vector<std::vector<shell::IslandMenuEntry>> menus;
};

// The recording window with a native layer; SetSize reaches the native frame as the
// toolkit's size does.
class IslandWindow final : public shell::Window {
 public:
  explicit IslandWindow(bool native) : native_(native) {}
  void Show() override { rec.Show(); }
  void Hide() override { rec.Hide(); }
  void Present() override { rec.Present(); }
  void Minimise() override { rec.Minimise(); }
  void Maximise() override { rec.Maximise(); }
  void Unmaximise() override { rec.Unmaximise(); }
  bool IsMaximised() override { return rec.IsMaximised(); }
  void ToggleFullScreen() override { rec.ToggleFullScreen(); }
  void Centre() override { rec.Centre(); }
  std::optional<shell::Position> GetPosition() override {
    if (!native_) return rec.GetPosition();
    auto f = fake.GetFrame();
    return shell::Position{f->x, f->y};
  }
  void Move(shell::Position p) override {
    rec.Move(p);
    if (native_) fake.MoveFrame({p.x, p.y, 0, 0}, 0);
  }
  shell::Size GetSize() override { return rec.GetSize(); }
  void SetSize(shell::Size s) override {
    rec.SetSize(s);
    std::lock_guard lock(fake.mu);
    fake.frame.width = s.width;
    fake.frame.height = s.height;
  }
  Result<std::vector<shell::Screen>> Screens() override { return rec.Screens(); }
  double Zoom() override { return rec.Zoom(); }
  void SetZoom(double f) override { rec.SetZoom(f); }
  void Quit() override { rec.Quit(); }
  void OpenInspector() override {}
  Error Emit(std::string_view e, const Json& p) override { return rec.Emit(e, p); }
  Result<std::optional<std::string>> SaveDialog(const shell::SaveDialogOptions& o) override {
    return rec.SaveDialog(o);
  }
  Result<std::optional<std::string>> FolderDialog(const shell::FolderDialogOptions& o) override {
    return rec.FolderDialog(o);
  }
  Result<std::string> MessageDialog(const shell::MessageDialogOptions& o) override { return rec.MessageDialog(o); }
  Result<std::optional<std::string>> AskPassword(const shell::PasswordDialogOptions& o) override {
    return rec.AskPassword(o);
  }
  Error SetClipboardImage(std::string_view e) override { return rec.SetClipboardImage(e); }
  Error OpenExternal(std::string_view u) override { return rec.OpenExternal(u); }
  Error RevealPath(std::string_view p) override { return rec.RevealPath(p); }
  shell::IslandNative* Island() override { return native_ ? &fake : nullptr; }

  shell::RecordingWindow rec;
  FakeNative fake;

 private:
  bool native_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class IslandSurface : public ::testing::Test {
 protected:
  IslandSurface() : paths_(ResolveDynamicIslandPaths(dir_.Join("state"), "")) {}

  Json Position() { return Json::parse(ReadText(paths_.position_path)); }
  void WriteSettings(bool auto_snap) {
    DynamicIslandSettingsView s = DefaultDynamicIslandSettings(true);
    s.auto_snap = auto_snap;
    ASSERT_FALSE(WriteDynamicIslandJSON(paths_.settings_path, Json(s)));
  }
  std::vector<std::string> ActionFiles() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(paths_.actions_dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(paths_.actions_dir))
      out.push_back(e.path().filename().string());
    return out;
  }

  TempDir dir_;
  DynamicIslandPaths paths_;
};

TEST_F(IslandSurface, ActionsAreFiledAsPrivateFilesOfKnownNames) {
  DynamicIslandWindow island(paths_, 1);
  // Before start-up: the files work, the window methods do nothing.
  EXPECT_EQ(island.Snapshot().state, DefaultDynamicIslandSnapshot(ReadDynamicIslandSettings(paths_.settings_path)).state);
  Error bogus = island.Action("bogus", "", "", "", 0, 0);
  EXPECT_EQ(bogus.Text(), "unsupported dynamic island action \"bogus\"");
  EXPECT_EQ(island.Action("a\"\n", "", "", "", 0, 0).Text(), "unsupported dynamic island action \"a\\\"\\n\"");
  EXPECT_TRUE(ActionFiles().empty());
  ASSERT_FALSE(island.Action("reset-position", "t1", "b1", "s1", 7, 9));
  ASSERT_FALSE(island.Action("open", "", "", "", 0, 0));
  std::vector<std::string> files = ActionFiles();
  ASSERT_EQ(files.size(), 2u);
  bool found = false;
  for (const std::string& name : files) {
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{24}\\.json"))) << name;
    struct stat st {};
    ASSERT_EQ(::stat((paths_.actions_dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Json a = Json::parse(ReadText(paths_.actions_dir + "/" + name));
    if (a["name"] != "reset-position") continue;
    found = true;
    EXPECT_EQ(a["taskId"], "t1");
    EXPECT_EQ(a["bindingId"], "b1");
    EXPECT_EQ(a["submissionId"], "s1");
    EXPECT_EQ(a["generation"], 7);
    EXPECT_EQ(a["runGeneration"], 9);
    EXPECT_GT(a["createdAt"].get<int64_t>(), 0);
  }
  EXPECT_TRUE(found);
  island.MoveBy(5, 5);
  island.Resize(200, 100);
  EXPECT_FALSE(island.RememberPosition());
  EXPECT_FALSE(island.SnapToEdge(100));
  EXPECT_FALSE(island.ResetPosition());
  EXPECT_FALSE(std::filesystem::exists(paths_.position_path)) << "no window, no position";
}

TEST_F(IslandSurface, ResizeClampsAndKeepsTheAnchor) {
  IslandWindow w(true);
  DynamicIslandWindow island(paths_, 0);
  island.Startup(w);
  island.Resize(1000, 10);
  island.Resize(1200, 0);  // the same once clamped: nothing
  std::vector<std::string> calls = w.rec.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetSize 460 54"), 1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("SetSize"); }), 1);
  // The first size placed it at the top centre of the primary screen, 12 down.
  EXPECT_EQ(w.fake.GetFrame(), (shell::Frame{730, 12, 460, 54}));
  EXPECT_EQ(Position(), (Json{{"anchorX", 960}, {"anchorY", 12}, {"saved", true}}));
  // A smaller island keeps its top centre.
  island.Resize(124, 54);
  EXPECT_EQ(w.fake.GetFrame(), (shell::Frame{898, 12, 124, 54}));
  island.Shutdown();
}

TEST_F(IslandSurface, TheFirstSizeRestoresASavedAnchor) {
  WriteSettings(true);
  ASSERT_FALSE(WriteDynamicIslandJSON(paths_.position_path,
                                      Json(DynamicIslandPosition{1916, 300, "right", true})));
  IslandWindow w(true);
  DynamicIslandWindow island(paths_, 0);
  island.Startup(w);
  island.Open();
  EXPECT_EQ(w.fake.configured, 1);
  EXPECT_EQ(w.fake.GetFrame(), (shell::Frame{1792, 300, 124, 54})) << "its right side back at 1916";
  EXPECT_TRUE(w.rec.Visible());
  // A wider island grows to the left from the side it hangs on.
  island.Resize(300, 54);
  EXPECT_EQ(w.fake.GetFrame(), (shell::Frame{1616, 300, 300, 54}));
  // A saved anchor off the screen comes back onto it.
  ASSERT_FALSE(WriteDynamicIslandJSON(paths_.position_path, Json(DynamicIslandPosition{-900, -900, "", true})));
  IslandWindow w2(true);
  DynamicIslandWindow again(paths_, 0);
  again.Startup(w2);
  again.Resize(124, 54);
  EXPECT_EQ(w2.fake.GetFrame(), (shell::Frame{4, 4, 124, 54}));
}

// The language the island follows as the person edits the settings file by hand,
// each edit read as a poll reads it: the file's language, the system's where the
// setting is removed or names none of the three, and the one taken last while the
// file names nothing the main window could take (it does not load), as the main
// window keeps its own then.
TEST_F(IslandSurface, TheLanguageFollowsTheFileAndStaysWhileTheFileDoesNotLoad) {
  ScopedEnv env{{"KESTRUNE_HOME", dir_.Join("config")}, {"KESTRUNE_LANG", std::nullopt}, {"LC_ALL", std::nullopt},
                {"LC_MESSAGES", std::nullopt}, {"LANG", "en_US.UTF-8"}};
  std::filesystem::create_directories(dir_.Join("config"));
  const std::string path = dir_.Join("config") + "/config.toml";
  DynamicIslandWindow island(paths_, 0);
  struct Edit {
    const char* name;
    std::optional<std::string> file;  // none: the file removed
    std::string followed, active;
  } edits[] = {
      {"Simplified", "[desktop]\nlanguage = \"zh\"\n", "zh", "zh"},
      {"no TOML", "[desktop\nlanguage = \"en\"\n", "zh", "zh"},
      {"no text", "[desktop]\nlanguage = 7\n", "zh", "zh"},
      {"the line removed", "[desktop]\nexpand_thinking = true\n", "", "en"},
      {"Traditional", "# by hand\n[desktop]\nlanguage = \"zh-TW\"\n", "zh-TW", "zh-TW"},
      {"no TOML again", "[desktop]\nlanguage = \"zh-TW\n", "zh-TW", "zh-TW"},
      {"a language it has no texts for", "[desktop]\nlanguage = \"fr\"\n", "", "en"},
      {"Simplified again", "[desktop]\nlanguage = \"zh\"\ncheck_updates = false\n", "zh", "zh"},
      {"the file removed", std::nullopt, "", "en"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    if (e.file) std::ofstream(path, std::ios::trunc) << *e.file;
    else std::filesystem::remove(path);
    EXPECT_EQ(island.FollowedLanguage(), e.followed);
    EXPECT_EQ(i18n::ActiveLanguage(), e.active);
  }
  i18n::SetCurrent(i18n::English());
}

TEST_F(IslandSurface, SnappingMovingAndResetting) {
  WriteSettings(true);
  IslandWindow w(true);
  DynamicIslandWindow island(paths_, 0);
  island.Startup(w);
  island.Resize(124, 54);
  // Far from both sides: only remembered.
  island.MoveBy(-400, 100);
  ASSERT_FALSE(island.SnapToEdge(0));
  EXPECT_EQ(Position(), (Json{{"anchorX", 560}, {"anchorY", 112}, {"saved", true}}));
  // Thrown near the left side: glides 4 inside it, the left side is the anchor.
  island.MoveBy(-400, 0);
  ASSERT_FALSE(island.SnapToEdge(-200));
  EXPECT_EQ(w.fake.GetFrame(), (shell::Frame{4, 112, 124, 54}));
  EXPECT_DOUBLE_EQ(w.fake.last_seconds, 0.32);
  EXPECT_EQ(Position(), (Json{{"anchorX", 4}, {"anchorY", 112}, {"edge", "left"}, {"saved", true}}));
  // A drag takes it off the side: the anchor is the top centre again.
  island.MoveBy(10, 0);
  ASSERT_FALSE(island.RememberPosition());
  EXPECT_EQ(Position(), (Json{{"anchorX", 76}, {"anchorY", 112}, {"saved", true}}));
  // Remembering an unchanged anchor writes nothing.
  std::filesystem::remove(paths_.position_path);
  ASSERT_FALSE(island.RememberPosition());
  EXPECT_FALSE(std::filesystem::exists(paths_.position_path));
  // With auto-snap off a release near a side only remembers.
  WriteSettings(false);
  island.MoveBy(-60, 0);
  ASSERT_FALSE(island.SnapToEdge(-500));
  EXPECT_EQ(w.fake.GetFrame(), (shell::Frame{4, 112, 124, 54})) << "kept on screen by the move, not snapped";
  EXPECT_EQ(Position(), (Json{{"anchorX", 66}, {"anchorY", 112}, {"saved", true}}));
  // Reset: back to the top centre, position.json written anew.
  ASSERT_FALSE(island.ResetPosition());
  EXPECT_EQ(w.fake.GetFrame(), (shell::Frame{898, 12, 124, 54}));
  EXPECT_EQ(Position(), (Json{{"anchorX", 960}, {"anchorY", 12}, {"saved", true}}));
}

TEST_F(IslandSurface, WithoutTheNativeLayerTheShellPlacesIt) {
  WriteSettings(true);
  IslandWindow w(false);
  DynamicIslandWindow island(paths_, 0);
  // Reset before any size places a 124-wide island.
  island.Startup(w);
  ASSERT_FALSE(island.ResetPosition());
  EXPECT_EQ(w.rec.GetPosition(), (shell::Position{898, 12}));
  // The shell's own size (the window's 1240 before any Resize) made that anchor
  // x 898 + 620; the first size keeps it.
  EXPECT_EQ(Position(), (Json{{"anchorX", 1518}, {"anchorY", 12}, {"saved", true}}));
  island.Resize(200, 54);
  island.MoveBy(10, 20);
  EXPECT_EQ(w.rec.GetPosition(), (shell::Position{1428, 32}));
  ASSERT_FALSE(island.SnapToEdge(-3000)) << "no snapping without the native layer";
  EXPECT_EQ(Position(), (Json{{"anchorX", 1528}, {"anchorY", 32}, {"saved", true}}));
  EXPECT_FALSE(island.ShowContextMenu({}));
  // No screens: centred by the shell.
  shell::RecordingWindow::Answers none;
  none.screens = {};
  w.rec.SetAnswers(none);
  ASSERT_FALSE(island.ResetPosition());
  std::vector<std::string> calls = w.rec.Calls();
  EXPECT_EQ(calls.back(), "Centre");
}

TEST(IslandSurfaceMenu, EntriesFollowTheState) {
  DynamicIslandContextMenuView v{"Open", "Wake", "Silence", "Auto snap", "Reset", "Settings", "Disable", true, true};
  using E = shell::IslandMenuEntry;
  const E sep{"", "", true, std::nullopt};
  EXPECT_EQ(DynamicIslandMenuEntries(v),
            (std::vector<E>{{"Open", "primary", false, std::nullopt},
                            {"Silence", "silence", false, std::nullopt},
                            {"Auto snap", "disable-auto-snap", false, true},
                            {"Reset", "reset-position", false, std::nullopt},
                            sep,
                            {"Settings", "settings", false, std::nullopt},
                            sep,
                            {"Disable", "disable", false, std::nullopt}}));
  v.awake = false;
  v.auto_snap_on = false;
  auto asleep = DynamicIslandMenuEntries(v);
  EXPECT_EQ(asleep[1], (E{"Wake", "wake", false, std::nullopt}));
  EXPECT_EQ(asleep[2], (E{"Auto snap", "enable-auto-snap", false, false}));
  // The menu's titles are the interface's, its states the snapshot's.
  DynamicIslandSnapshotView snap;
  snap.awake = true;
  snap.auto_snap = false;
  EXPECT_EQ(DynamicIslandMenuEntries(DynamicIslandMenuView(snap)),
            (std::vector<E>{{"Open Kestrune", "primary", false, std::nullopt},
                            {"Put to sleep", "silence", false, std::nullopt},
                            {"Snap to screen edges", "enable-auto-snap", false, false},
                            {"Reset position", "reset-position", false, std::nullopt},
                            sep,
                            {"Island settings…", "settings", false, std::nullopt},
                            sep,
                            {"Turn the island off", "disable", false, std::nullopt}}));
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  snap.awake = false;
  auto zh = DynamicIslandMenuEntries(DynamicIslandMenuView(snap));
  EXPECT_EQ(zh[0].title, "打开 Kestrune");
  EXPECT_EQ(zh[1], (E{"唤醒", "wake", false, std::nullopt}));
  EXPECT_EQ(zh[7].title, "关闭灵动岛");
}

TEST(IslandSurfaceRun, RefusalsAndTheLease) {
  TempDir dir;
  const std::string state = dir.Join("state");
  EXPECT_EQ(RunDynamicIslandWindow(state, "", 0, false).Text(), "dynamic island child requires a live parent process");
  // Another process holds the lease: the run ends at once without an error or a window
  // (no display is set here, so a window would fail).
  ScopedEnv no_display({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  DynamicIslandPaths paths = ResolveDynamicIslandPaths(state, "");
  ASSERT_FALSE(EnsurePrivateIslandDirs(paths));
  {
    testing::AppearanceLeaseChild holder(paths.lease_path);
    ASSERT_TRUE(holder.holding());
    EXPECT_FALSE(RunDynamicIslandWindow(state, "", 0, true));
    EXPECT_FALSE(RunDynamicIslandWindow(state, "", 4242, false));
  }
  EXPECT_EQ(RunDynamicIslandWindow(state, "", 0, true).Text(), "window shell: cannot open a display")
      << "with the lease free the run goes on to the window";
  // A lease path that is no regular file is refused.
  std::filesystem::remove(paths.lease_path);
  ASSERT_EQ(::mkfifo(paths.lease_path.c_str(), 0600), 0);
  EXPECT_EQ(RunDynamicIslandWindow(state, "", 0, true).Text(), "unsafe appearance lease");
  // The actions directory cannot be made: that error.
  TempDir other;
  std::ofstream(other.Join("state")) << "a file";
  EXPECT_FALSE(RunDynamicIslandWindow(other.Join("state"), "", 0, true).Text().empty());
}

}  // namespace
}  // namespace kestrune::desktop

namespace kestrune::desktop {
namespace {

// What the island draws for a snapshot: each form, the task's words, its card, the
// stored titles by what they are, and the failure under it, in each language.
TEST(IslandSurfaceDrawing, EachSnapshotIsDrawnInTheInterfacesLanguage) {
  using shell::IslandButton;
  using shell::IslandLine;
  DynamicIslandSnapshotView idle;
  idle.awake = true;
  idle.state = "idle";
  idle.skin = "vorl";
  DynamicIslandSnapshotView task = idle;
  task.skin = "unknown";
  task.task_id = "t1";
  task.project_name = "kestrune";
  task.task_title = "A title far longer than the pill has room for";
  task.activity = "reasoning";
  task.stage = "execution";
  task.can_cancel = true;
  task.pending_kind = "approval";
  task.resume_kind = "retry_task";
  struct Case {
    std::string name;
    DynamicIslandSnapshotView snap;
    const i18n::Messages* language;
    std::string failure;
    shell::IslandDrawing want;
  };
  DynamicIslandSnapshotView asleep = idle;
  asleep.awake = false;
  asleep.badge = "!";
  DynamicIslandSnapshotView idle_open = idle;
  idle_open.expanded = true;
  DynamicIslandSnapshotView task_open = task;
  task_open.expanded = true;
  DynamicIslandSnapshotView nameless = task;
  nameless.project_name.clear();
  nameless.task_title.clear();
  nameless.activity = "some_new_activity";
  DynamicIslandSnapshotView stored = task_open;
  stored.project_name.clear();
  stored.task_title = "新的会话 · 分叉";
  stored.stage = "attention";
  stored.can_cancel = false;
  stored.can_resume = true;
  stored.pending_kind = "ask";
  stored.resume_kind = "continue_summary";
  const Case cases[] = {
      {"asleep", asleep, &i18n::English(), "",
       {"asleep", "idle", "vorl", "!", "", "Asleep", false, std::nullopt, false, {}, {}, ""}},
      {"ready", idle, &i18n::English(), "",
       {"compact", "idle", "vorl", "", "Ready", "", false, std::nullopt, false, {}, {}, ""}},
      {"ready, expanded, in Chinese", idle_open, &i18n::SimplifiedChinese(), "",
       {"expanded", "idle", "vorl", "", "就绪", "", false, std::nullopt, true,
        {IslandLine{"activity", "没有正在运行的任务"}}, {}, ""}},
      {"a task's pill, each name cut to 24 characters", task, &i18n::English(), "",
       {"compact", "idle", "icy", "", "kestrune · A title far longer than…", "", true,
        IslandButton{"⌄", "expand", "more", "Details"}, false, {}, {}, ""}},
      {"a task without names shows its activity as named", nameless, &i18n::English(), "",
       {"compact", "idle", "icy", "", "some_new_activity", "", true, IslandButton{"⌄", "expand", "more", "Details"},
        false, {}, {}, ""}},
      {"a task's card", task_open, &i18n::English(), "",
       {"expanded", "idle", "icy", "", "kestrune · A title far longer than…", "", true, std::nullopt, true,
        {IslandLine{"project", "kestrune"}, IslandLine{"title", "A title far longer than the pill has room for"},
         IslandLine{"activity", "Thinking"}, IslandLine{"stage", "Stage: Executing"},
         IslandLine{"waiting", "Needs your approval"}, IslandLine{"resume-hint", "Open it to retry"}},
        {IslandButton{"Open", "open", "open", ""}, IslandButton{"Stop", "cancel", "stop", ""}}, ""}},
      {"a stored title and a failure, in Traditional Chinese", stored, &i18n::TraditionalChinese(),
       "Kestrune 沒有收到這個操作：x",
       {"expanded", "idle", "icy", "", "新的工作階段 · 分叉", "", true, std::nullopt, true,
        {IslandLine{"title", "新的工作階段 · 分叉"}, IslandLine{"activity", "正在思考"}, IslandLine{"stage", "階段：待處理"},
         IslandLine{"waiting", "有問題要問你"}, IslandLine{"resume-hint", "開啟以繼續總結"}},
        {IslandButton{"開啟", "open", "open", ""}, IslandButton{"繼續", "open", "resume", ""}},
        "Kestrune 沒有收到這個操作：x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    i18n::testing::ScopedInterface language(*c.language);
    EXPECT_EQ(DynamicIslandDrawing(c.snap, c.failure), c.want);
  }
  i18n::testing::ScopedInterface english(i18n::English());
  EXPECT_EQ(ShownTopicTitle("恢复分支 · 恢复"), "Recovered branch · recovered");
  EXPECT_EQ(ShownTopicTitle(" · 分叉"), " · 分叉") << "a mark alone is a title of its own";
  EXPECT_EQ(ShownTopicTitle("Global"), "Global");
}

// The presses on the island reach the main process as the actions of the task the
// last snapshot showed, one after another; an action that cannot be filed is shown
// under the island until one can.
TEST_F(IslandSurface, PressesFileTheShownTasksActions) {
  WriteSettings(true);
  DynamicIslandSnapshotView s = DefaultDynamicIslandSnapshot(ReadDynamicIslandSettings(paths_.settings_path));
  s.awake = false;
  s.generation = 3;
  ASSERT_FALSE(WriteDynamicIslandJSON(paths_.state_path, Json(s)));
  IslandWindow w(true);
  // Only the test's own polls read the snapshot, so what was shown is what it last read.
  DynamicIslandWindow island(paths_, 0, std::chrono::hours(24));
  island.Startup(w);
  island.Open();
  std::optional<shell::IslandDrawing> first = w.fake.LastDrawing();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->form, "asleep") << "drawn from the snapshot before it showed";
  EXPECT_TRUE(w.rec.Visible());
  shell::IslandInput in = island.Input();

  // Every action filed so far, by name, once n have been.
  auto filed = [&](size_t n) {
    std::multiset<std::string> names;
    for (auto until = std::chrono::steady_clock::now() + kTestEventWait; std::chrono::steady_clock::now() < until;) {
      names.clear();
      for (const std::string& f : ActionFiles())
        if (f.ends_with(".json")) names.insert(Json::parse(ReadText(paths_.actions_dir + "/" + f)).value("name", ""));
      if (names.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return names;
  };
  in.click();  // asleep: wakes it
  in.outside_press();  // not expanded: nothing
  in.entered();        // asleep: nothing
  in.menu_action("silence");
  EXPECT_EQ(filed(2), (std::multiset<std::string>{"wake", "silence"}));

  // A task in view: its ids go with every action.
  s.awake = true;
  s.expanded = true;
  s.task_id = "t9";
  s.binding_id = "b9";
  s.submission_id = "s9";
  s.run_generation = 4;
  ASSERT_FALSE(WriteDynamicIslandJSON(paths_.state_path, Json(s)));
  island.Poll();
  in.button("cancel");
  in.outside_press();  // expanded: collapses
  in.click();          // a task: opens it
  in.entered();        // a task: no touch
  EXPECT_EQ(filed(5), (std::multiset<std::string>{"wake", "silence", "cancel", "collapse", "open"}));
  for (const std::string& f : ActionFiles()) {
    Json a = Json::parse(ReadText(paths_.actions_dir + "/" + f));
    if (a["name"] != "cancel") continue;
    EXPECT_EQ(a["taskId"], "t9");
    EXPECT_EQ(a["bindingId"], "b9");
    EXPECT_EQ(a["submissionId"], "s9");
    EXPECT_EQ(a["generation"], 3);
    EXPECT_EQ(a["runGeneration"], 4);
  }

  // A newer snapshot of the same run the island has not read yet: its generation goes
  // with the action. One of another run does not: the action names what was shown.
  auto filed_named = [&](const std::string& name, size_t n) {
    std::vector<Json> out;
    (void)filed(n);
    for (const std::string& f : ActionFiles()) {
      Json a = Json::parse(ReadText(paths_.actions_dir + "/" + f));
      if (a["name"] == name) out.push_back(a);
    }
    return out;
  };
  s.generation = 8;
  ASSERT_FALSE(WriteDynamicIslandJSON(paths_.state_path, Json(s)));
  in.button("open");
  std::vector<Json> opened = filed_named("open", 6);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0]["generation"].get<int>() + opened[1]["generation"].get<int>(), 3 + 8);
  s.generation = 9;
  s.run_generation = 5;
  ASSERT_FALSE(WriteDynamicIslandJSON(paths_.state_path, Json(s)));
  in.button("expand");
  std::vector<Json> expanded = filed_named("expand", 7);
  ASSERT_EQ(expanded.size(), 1u);
  EXPECT_EQ(expanded[0]["generation"], 3) << "another run's snapshot is not the one shown";
  EXPECT_EQ(expanded[0]["runGeneration"], 4);

  // A drag adds up its moves and snaps where it is let go; the menu's reset places it
  // back at the top centre.
  w.fake.MoveFrame({300, 300, 124, 54}, 0);
  for (int i = 0; i < 10; ++i) in.drag(-30, 1);
  in.dropped(-2000);
  auto at = [&](shell::Frame want) {
    for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
         w.fake.GetFrame() != want && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return *w.fake.GetFrame();
  };
  EXPECT_EQ(at({4, 310, 124, 54}), (shell::Frame{4, 310, 124, 54}));
  in.menu_action("reset-position");
  EXPECT_EQ(at({898, 12, 124, 54}), (shell::Frame{898, 12, 124, 54}));
  EXPECT_EQ(filed(7).count("reset-position"), 0u) << "the reset re-places the window and files nothing";
  // The menu shows the interface's titles for the snapshot.
  in.context_menu();
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    std::lock_guard lock(w.fake.mu);
    if (!w.fake.menus.empty()) break;
  }
  {
    std::lock_guard lock(w.fake.mu);
    ASSERT_EQ(w.fake.menus.size(), 1u);
    EXPECT_EQ(w.fake.menus[0][1], (shell::IslandMenuEntry{"Put to sleep", "silence", false, std::nullopt}));
  }

  // Actions that cannot be filed say so under the island, until one is.
  std::filesystem::remove_all(paths_.actions_dir);
  std::ofstream(paths_.actions_dir) << "not a folder";
  in.button("open");
  auto drawn = [&](bool with_failure) {
    std::optional<shell::IslandDrawing> d;
    for (auto until = std::chrono::steady_clock::now() + kTestEventWait; std::chrono::steady_clock::now() < until;) {
      d = w.fake.LastDrawing();
      if (d && d->failure.empty() != with_failure) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return d;
  };
  std::optional<shell::IslandDrawing> failed = drawn(true);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->failure.starts_with("Kestrune did not get that: ")) << failed->failure;
  std::filesystem::remove(paths_.actions_dir);
  in.button("open");
  std::optional<shell::IslandDrawing> mended = drawn(false);
  ASSERT_TRUE(mended);
  EXPECT_EQ(mended->failure, "");
  island.Shutdown();
  island.Stopped();
}
}  // namespace
}  // namespace kestrune::desktop

namespace kestrune::desktop {
namespace {

// Calls arrive together while the parent watch looks: the lock guards only the
// size and anchor, and the file is always whole.
TEST(IslandSurfaceConcurrency, CallsTogetherWithTheWatch) {
  TempDir dir;
  DynamicIslandPaths paths = ResolveDynamicIslandPaths(dir.Join("state"), "");
  IslandWindow w(true);
  DynamicIslandWindow island(paths, ::getpid());
  std::mutex mu;
  std::condition_variable cv;
  int looks = 0;
  island.SetWatchLooked([&] {
    std::lock_guard lock(mu);
    ++looks;
    cv.notify_all();
  });
  island.Startup(w);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        switch ((i + t) % 4) {
          case 0: island.Resize(124 + (i % 7) * 20, 54 + (i % 3) * 10); break;
          case 1: island.MoveBy(t - 2, 1 - t); break;
          case 2: (void)island.RememberPosition(); break;
          default: (void)island.Snapshot(); break;
        }
      }
    });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(90), [&] { return looks > 0; })) << "awaited the watch";
  }
  for (std::thread& c : callers) c.join();
  EXPECT_TRUE(ReadDynamicIslandPosition(paths.position_path).found) << "position.json is whole";
  const std::vector<std::string> calls = w.rec.Calls();
  EXPECT_FALSE(calls.empty());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "Quit"), calls.end()) << "a live parent keeps the island";
  island.Shutdown();
}

}  // namespace
}  // namespace kestrune::desktop
