// The island process's object bound for its page, over real files and a recording
// window with a native layer that keeps a frame on one screen as a window system
// would: filing actions, sizing, moving, snapping and re-placing, what it keeps in
// position.json, the page it serves, the menu it builds and the refusals of its run.
#include "desktop/island_surface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/hash.h"
#include "desktop/appearance_test_util.h"
#include "fileutil/test_util.h"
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

  std::mutex mu;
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
  island.DomReady();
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
  // The page's view reaches the menu through the bound method.
  TempDir dir;
  IslandWindow w(true);
  DynamicIslandWindow island(ResolveDynamicIslandPaths(dir.Join("s"), ""), 0);
  island.Startup(w);
  shell::Methods m = island.Methods();
  Result<Json> shown = m["ShowContextMenu"](
      Context(), Json::array({Json{{"primary", "P"}, {"silence", "S"}, {"awake", true}, {"autoSnapOn", true}}}));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(*shown, true);
  ASSERT_EQ(w.fake.menus.size(), 1u);
  EXPECT_EQ(w.fake.menus[0][1].title, "S");
  EXPECT_FALSE(m["ShowContextMenu"](Context(), Json::array({Json{{"awake", "yes"}}})).has_value());
}

TEST(IslandSurfacePage, OnlyTheIndexGetsTheFlag) {
  shell::Files files{{"index.html", "<html><head><title>x</title></head><head></html>"},
                     {"assets/x.js", "js"}};
  shell::Handler h = shell::Chain({DynamicIslandAssetMiddleware(files)}, shell::ServeFiles(files));
  const std::string flagged = "<html><head>" + std::string(kIslandPageFlag) + "<title>x</title></head><head></html>";
  struct Case {
    std::string method, path, query;
    bool flagged;
  };
  const Case cases[] = {{"GET", "/", "", true},          {"GET", "/index.html", "", true},
                        {"GET", "/", "a=1", true},       {"GET", "/index.html", "a=1", true},
                        {"GET", "/assets/x.js", "", false}, {"POST", "/", "", false},
                        {"HEAD", "/", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    shell::Response r = h(shell::Request{c.method, c.path, {}, c.query});
    if (c.flagged) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, flagged);
      EXPECT_EQ(shell::HeaderValue(r.headers, "Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(shell::HeaderValue(r.headers, "Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(r.body.find("__KESTRUNE_DYNAMIC_ISLAND__"), std::string::npos);
      EXPECT_EQ(shell::HeaderValue(r.headers, "Cache-Control"), "");
    }
  }
  EXPECT_EQ(h(shell::Request{"GET", "/assets/x.js", {}, ""}).body, "js");
  EXPECT_EQ(h(shell::Request{"POST", "/", {}, ""}).status, 405);
  shell::Files bare{{"index.html", "<p>no head</p>"}};
  shell::Response r = DynamicIslandAssetMiddleware(bare)(shell::Request{"GET", "/", {}, ""}, shell::ServeFiles(bare));
  EXPECT_EQ(r.body, "<p>no head</p>");
  EXPECT_EQ(shell::HeaderValue(r.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(shell::HeaderValue(r.headers, "Cache-Control"), "no-store");
  // Without an index every request goes on.
  shell::Response missing = DynamicIslandAssetMiddleware({})(shell::Request{"GET", "/", {}, ""}, shell::ServeFiles({}));
  EXPECT_EQ(missing.status, 404);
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

// The program's own page is the one flagged.
TEST(IslandSurfacePage, TheEmbeddedPageIsFlagged) {
  DynamicIslandWindow island(ResolveDynamicIslandPaths("/nowhere", ""), 0);
  shell::Options island_options = DynamicIslandShellOptions(island, "/cache/WebView2");
  shell::Response r = island_options.assets(shell::Request{"GET", "/", {}, ""});
  EXPECT_NE(r.body.find(std::string("<head>") + std::string(kIslandPageFlag)), std::string::npos) << r.body.substr(0, 200);
  EXPECT_EQ(island_options.data_directory, "/cache/WebView2-dynamic-island");
  // The page's policy lets that one inline script run, by its hash, and no other.
  const std::string hash = "'sha256-" + Base64StdEncode(Sha256("window.__KESTRUNE_DYNAMIC_ISLAND__=true")) + "'";
  EXPECT_NE(r.body.find("script-src 'self' " + hash + ";"), std::string::npos) << r.body.substr(0, 600);
  const size_t from = r.body.find("script-src");
  EXPECT_EQ(r.body.substr(from, r.body.find(';', from) - from), "script-src 'self' " + hash)
      << "scripts stay without unsafe-inline";
}

}  // namespace
}  // namespace kestrune::desktop

namespace kestrune::desktop {
namespace {

// Page calls arrive together while the parent watch looks: the lock guards only the
// size and anchor, and the file is always whole.
TEST(IslandSurfaceConcurrency, PageCallsTogetherWithTheWatch) {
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
