/*
 * Runs the state file readers and writers against a private state root. Tests plant raw text with
 * Write and check stored bytes with Read, so loading and saving can be judged apart from each
 * other. The root comes from environment variables the fixture sets, and since it is resolved at
 * every call, a test can take it away midway. One test also changes the process's working
 * directory, which outlives the fixture and has to be put back.
 */
#include "desktop/core/state_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/core/state_test_util.h"

namespace kestrune::desktop {
namespace {

class StateFiles : public testing::PrivateRootsTest {
 protected:
  // The folder must exist before Write is used: an ofstream creates no parent directories, and
  // Write reports no failure.
  void SetUp() override { std::filesystem::create_directories(dir_.Join("state")); }
};

TEST_F(StateFiles, WindowStateThresholdsAndPresence) {
  struct Case {
    std::string file;
    std::optional<DesktopWindowState> want;
  };
  // Small sizes are zeroed before the all-zero check. So 300 by 200 at 0,0 turns into four zeros
  // and counts as absent, while 100 by 100 at x -5 is kept as 0 by 0 because x is not 0. The first
  // case shows that maximised alone does not make a state present.
  std::vector<Case> cases = {
      {R"({"maximised":true})", std::nullopt},
      {R"({"width":300,"height":200,"x":0,"y":0})", std::nullopt},
      {R"({"width":399,"height":800,"x":10,"y":10})", DesktopWindowState{0, 800, 10, 10, false}},
      {R"({"width":400,"height":300,"x":0,"y":0,"maximised":true})",
       DesktopWindowState{400, 300, 0, 0, true}},
      {R"({"width":0,"height":500})", DesktopWindowState{0, 500, 0, 0, false}},
      {R"({"width":100,"height":100,"x":-5,"y":0})", DesktopWindowState{0, 0, -5, 0, false}},
      {R"([1,2])", std::nullopt},
      {R"({"width":"wide"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    Write(State("desktop-window.json"), c.file);
    EXPECT_EQ(LoadWindowState(), c.want) << c.file;
  }
  std::filesystem::remove(State("desktop-window.json"));
  EXPECT_EQ(LoadWindowState(), std::nullopt);
}

TEST_F(StateFiles, WindowStateIsWrittenAsGivenCompactAndPrivateToNobody) {
  // An Error reads as true when it holds a failure, so ASSERT_FALSE means the save worked. Both
  // sizes lie under the loading thresholds and are still written unchanged, since only
  // LoadWindowState applies those.
  ASSERT_FALSE(SaveWindowState({399, 200, -3, 7, true}));
  EXPECT_EQ(Read(State("desktop-window.json")),
            R"({"width":399,"height":200,"x":-3,"y":7,"maximised":true})");
  struct stat st {};
  ASSERT_EQ(stat(State("desktop-window.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(StateFiles, ZoomIsClampedOnSaveAndRefusedOutOfRangeOnLoad) {
  struct Case {
    double set;
    std::string stored;
  };
  // Compares the stored text, so the number format counts as well: 3 is clamped and written as 2,
  // not 2.0.
  for (Case c : {Case{3, "2"}, Case{0.1, "0.5"}, Case{1.25, "1.25"}}) {
    ASSERT_FALSE(SetZoomFactor(c.set));
    EXPECT_EQ(Read(State("desktop-zoom.json")), R"({"zoomFactor":)" + c.stored + "}");
  }
  struct Load {
    std::string file;
    double want;
  };
  // A factor out of range falls back to 1 and not to the nearest bound: 4 gives 1, not 2. The
  // bound 2 itself is accepted.
  for (const Load& l : {Load{R"({"zoomFactor":4})", 1}, Load{R"({"zoomFactor":0.4})", 1},
                        Load{R"({"zoomFactor":2})", 2}, Load{R"({"zoomFactor":"big"})", 1}, Load{"{", 1}}) {
    Write(State("desktop-zoom.json"), l.file);
    EXPECT_EQ(GetZoomFactor(), l.want) << l.file;
  }
}

TEST_F(StateFiles, WorkspaceIsKeptByteForByteAndReadTrimmed) {
  SaveWorkspace("  /work/a b\n");
  EXPECT_EQ(Read(State("desktop-workspace")), "  /work/a b\n");
  EXPECT_EQ(LoadWorkspace(), "/work/a b");
  // Saving an empty path leaves the earlier workspace in place; removing it takes ClearWorkspace.
  SaveWorkspace("");
  EXPECT_EQ(LoadWorkspace(), "/work/a b");
  ClearWorkspace();
  EXPECT_EQ(LoadWorkspace(), "");
  ClearWorkspace();  // a missing file is no failure
}

TEST_F(StateFiles, WorkspaceListIsTrimmedDeduplicatedAndForgottenInAbsoluteForm) {
  Write(State("desktop-workspaces.json"), R"([" /a ", "/a", "", "/b"])");
  EXPECT_EQ(LoadWorkspaces(), (std::vector<std::string>{"/a", "/b"}));
  // One element that is not a string discards the whole list, the valid "/a" included.
  Write(State("desktop-workspaces.json"), R"(["/a", 3])");
  EXPECT_EQ(LoadWorkspaces(), std::vector<std::string>{});

  std::string cwd = std::filesystem::current_path().string();
  Write(State("desktop-workspaces.json"), R"(["/a", "b"])");
  // "/a/../a" cleans to "/a" and so matches that entry. The relative "b" that remains is rewritten
  // as the working directory plus "/b".
  ForgetWorkspace("/a/../a");
  EXPECT_EQ(LoadWorkspaces(), std::vector<std::string>{cwd + "/b"});
  EXPECT_EQ(Read(State("desktop-workspaces.json")), "[\n  \"" + cwd + "/b\"\n]");
  ForgetWorkspace(cwd + "/b");
  EXPECT_EQ(Read(State("desktop-workspaces.json")), "[]");
  ForgetWorkspace("   ");
  EXPECT_EQ(Read(State("desktop-workspaces.json")), "[]");
}

// The saved workspace is never entered: what the process starts would take that
// repository's files for its own.
TEST_F(StateFiles, EnsureWorkspaceStaysOutOfTheSavedWorkspaceAndLeavesAnUnusableDirectory) {
  std::string before = std::filesystem::current_path().string();
  std::string work = dir_.Join("work"), home = dir_.Join("home"), start = dir_.Join("start");
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(start);
  ASSERT_EQ(chdir(start.c_str()), 0);
  SaveWorkspace(work);
  EnsureWorkspace();
  EXPECT_EQ(std::filesystem::current_path().string(), start);

  // A deleted workspace and a working directory no file can be made in: as root the
  // modes do not stop a write, so the working directory itself is removed.
  std::string gone = dir_.Join("gone");
  std::filesystem::create_directories(gone);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);
  std::filesystem::remove(work);
  EXPECT_FALSE(CwdWritable());
  // With the start directory unusable, the fallback is the fixture's HOME, created above for this
  // purpose.
  EnsureWorkspace();
  EXPECT_EQ(std::filesystem::current_path().string(), home);
  // The working directory belongs to the whole process, so later tests would otherwise start
  // inside this test's temporary folder.
  ASSERT_EQ(chdir(before.c_str()), 0);
}

TEST_F(StateFiles, WithoutAStateRootPathsAreEmptyAndWritersSaySo) {
  // Overrides the fixture's roots for the rest of this test.
  ScopedEnv none({{"KESTRUNE_STATE_HOME", std::nullopt},
                  {"KESTRUNE_HOME", std::nullopt},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"HOME", std::nullopt}});
  EXPECT_EQ(WindowStatePath(), "");
  EXPECT_EQ(ZoomFactorPath(), "");
  EXPECT_EQ(WorkspaceStatePath(), "");
  EXPECT_EQ(WorkspaceListPath(), "");
  EXPECT_EQ(LoadWindowState(), std::nullopt);
  EXPECT_EQ(GetZoomFactor(), 1);
  EXPECT_EQ(LoadWorkspace(), "");
  EXPECT_TRUE(LoadWorkspaces().empty());
  EXPECT_EQ(SaveWindowState({800, 600, 0, 0, false}).Text(), "Kestrune state directory is unavailable");
  EXPECT_EQ(SetZoomFactor(1).Text(), "Kestrune state directory is unavailable");
}

}  // namespace
}  // namespace kestrune::desktop
