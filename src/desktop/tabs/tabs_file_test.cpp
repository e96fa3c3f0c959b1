/*
 * Checks the saved tab layout along its whole path: registered tabs are collected, encoded as JSON
 * and written to disk, then read back, decoded and turned into tab settings. Most cases build
 * their own TabOwners, add tabs through tab_steps() and save by passing the result of CollectTabs
 * to SaveTabsWriteStrict, while others feed hand-written JSON to the decoder or loader. The cases
 * share the file that TabsPath names under the state root, so two TabOwners in one test write to
 * the same place while each counts its versions separately. An Error tests true when it holds a
 * failure, which is why a save expected to succeed stands in ASSERT_FALSE.
 */
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tabs_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/filepath.h"
#include "config/roots.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tabs_file_store.h"
#include "event/event.h"
#include "fileutil/test_children.h"

namespace kestrune::desktop {
namespace {

class TabsFileTest : public testing::PrivateRootsTest {
 protected:
  // The tab belongs to no registry until a test passes it to AddTab. Its settings stay at their
  // defaults, so whatever a test sets afterwards is what should show up in the file.
  std::shared_ptr<WorkspaceTab> Tab(std::string id) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = std::move(id);
    tab->place.scope = "project";
    tab->place.workspace_root = "/work/p";
    return tab;
  }
  std::string TabsPath() const { return State("desktop-tabs.json"); }
};

// What the save writes for a tab and what the restore takes back from it.
TEST_F(TabsFileTest, WritesOnlyWhatDiffersFromTheDefaults) {
  // The three tabs cover different sides of the encoding: one near the defaults, one with nearly
  // everything changed, one whose mode and approval word disagree.
  auto plain = Tab("tab_a");
  plain->session_path = "/s/a.jsonl";
  plain->settings.model = "loop/m";
  auto full = Tab("tab_b");
  full->place.scope = "global";
  full->read_only = true;
  // An effort that is set but empty differs from one never set: tab_b gets "effort": "" in the
  // file, while tab_a and tab_c get no such key.
  full->settings.effort = "";
  // Aliases are written in one canonical form: "ECO" becomes "economy", "bypass" below becomes
  // "yolo", and the goal loses its outer spaces.
  full->settings.token_mode = "ECO";
  full->settings.mode = "plan-yolo";
  full->settings.tool_approval_mode = "bypass";
  full->settings.goal = "  ship it  ";
  full->settings.student_mode = true;
  auto stopped = Tab("tab_c");
  stopped->settings.mode = "yolo";  // normalised by the approval word at restore, not here
  stopped->settings.tool_approval_mode = "auto";

  testing::TabOwners app{{.sessions = NewDesktopSessions()}};
  app.tab_steps().AddTab(plain);
  app.tab_steps().AddTab(full);
  app.tab_steps().AddTab(stopped);
  ASSERT_FALSE(app.tab_persistence().file().SaveTabsWriteStrict(app.tab_persistence().file().CollectTabs()));
  // The comparison is on the exact text, so key order, indentation and the missing final newline
  // are all fixed here. The active tab is tab_a, the first one added, although two more were added
  // after it.
  EXPECT_EQ(Read(TabsPath()),
            R"({
  "tabs": [
    {
      "id": "tab_a",
      "scope": "project",
      "workspaceRoot": "/work/p",
      "topicId": "",
      "sessionPath": "/s/a.jsonl",
      "model": "loop/m",
      "skillProfile": "standard"
    },
    {
      "id": "tab_b",
      "scope": "global",
      "workspaceRoot": "/work/p",
      "topicId": "",
      "readOnly": true,
      "effort": "",
      "tokenMode": "economy",
      "mode": "plan-yolo",
      "goal": "ship it",
      "toolApprovalMode": "yolo",
      "studentMode": true,
      "skillProfile": "student"
    },
    {
      "id": "tab_c",
      "scope": "project",
      "workspaceRoot": "/work/p",
      "topicId": "",
      "mode": "yolo",
      "toolApprovalMode": "auto",
      "skillProfile": "standard"
    }
  ],
  "activeTab": "tab_a"
})");
  auto back = DecodeTabsFile(Read(TabsPath()));
  ASSERT_EQ(back.tabs.size(), 3u);
  // The empty effort must come back as a present value; decoding it as an absent one would lose
  // the difference the file carries.
  EXPECT_EQ(back.tabs[1].effort, std::optional<std::string>(""));
  EXPECT_EQ(back.active_tab, "tab_a");
}

TEST_F(TabsFileTest, ReadBackTable) {
  struct Case {
    std::string name;
    std::string json;
    // The values stand in the order token mode, mode, approval mode, goal, student flag, skill
    // profile, as the rows below show.
    RestoredTabSettings want;
  };
  // Mode words are matched by case, so "Plan" falls back to "normal", whereas the approval word
  // "Full-Access" and the profile " STUDENT " are accepted in other case. A yolo mode without an
  // approval word yields the approval "yolo". Either the student flag or the student profile is
  // enough to turn both on, even when the other says "standard". A value of the wrong type counts
  // as absent.
  const Case cases[] = {
      {"defaults", R"({"id":"t"})", {"full", "normal", "ask", "", false, "standard"}},
      {"yolo-plan", R"({"mode":"yolo-plan"})", {"full", "plan-yolo", "yolo", "", false, "standard"}},
      {"yolo without approval", R"({"mode":"yolo"})", {"full", "yolo", "yolo", "", false, "standard"}},
      {"unknown mode", R"({"mode":"Plan"})", {"full", "normal", "ask", "", false, "standard"}},
      {"student in other case",
       R"({"skillProfile":" STUDENT "})",
       {"full", "normal", "ask", "", true, "student"}},
      {"student flag",
       R"({"studentMode":true,"skillProfile":"standard"})",
       {"full", "normal", "ask", "", true, "student"}},
      {"economy and approval",
       R"({"tokenMode":"economy","toolApprovalMode":"Full-Access","goal":" g "})",
       {"economy", "normal", "yolo", "g", false, "standard"}},
      {"wrong types",
       R"({"mode":3,"studentMode":"yes","goal":null})",
       {"full", "normal", "ask", "", false, "standard"}},
  };
  for (const Case& c : cases) {
    auto file = DecodeTabsFile(R"({"tabs":[)" + c.json + R"(],"activeTab":"t"})");
    ASSERT_EQ(file.tabs.size(), 1u) << c.name;
    EXPECT_EQ(RestoredSettings(file.tabs[0]), c.want) << c.name;
  }

  testing::TabOwners app{{.sessions = NewDesktopSessions()}};  // no tabs: null, and back to nothing
  ASSERT_FALSE(app.tab_persistence().file().SaveTabsWriteStrict(app.tab_persistence().file().CollectTabs()));
  EXPECT_EQ(Read(TabsPath()), "{\n  \"tabs\": null,\n  \"activeTab\": \"\"\n}");
  EXPECT_TRUE(DecodeTabsFile(Read(TabsPath())).tabs.empty());
  // Unusable input gives an empty layout, not an error: empty text, text that is not JSON, a root
  // that is an array, and known keys holding the wrong types.
  for (std::string bad : {"", "not json", R"({"tabs":{"id":"x"},"activeTab":7})", "[]"}) {
    auto file = DecodeTabsFile(bad);
    EXPECT_TRUE(file.tabs.empty()) << bad;
    EXPECT_EQ(file.active_tab, "") << bad;
  }
}

TEST_F(TabsFileTest, SessionPathsOutsideTheTabsSessionDirectoriesAreDropped) {
  const std::string sessions = dir_.Join("sessions");
  std::filesystem::create_directories(sessions);
  std::filesystem::create_directories(dir_.Join("state"));
  std::filesystem::create_directories(dir_.Join("elsewhere"));
  // A path through this link begins with the session directory as text but resolves outside it, so
  // a plain prefix comparison would let it pass.
  std::filesystem::create_symlink(dir_.Join("elsewhere"), sessions + "/link");
  Write(sessions + "/kept.jsonl", "");
  // Outer spaces are trimmed, and a file that does not exist yet is accepted as long as it lies
  // inside. A relative path is reduced to its file name and placed in the session directory, so
  // "../x/s1.jsonl" becomes s1.jsonl there. The absolute path with ".." is not rescued that way
  // but dropped.
  std::string doc = R"({"tabs":[
    {"id":"in","sessionPath":" )" +
                    sessions + R"(/kept.jsonl "},
    {"id":"missing-but-inside","sessionPath":")" +
                    sessions + R"(/new.jsonl"},
    {"id":"relative-leaving","sessionPath":"../x/s1.jsonl"},
    {"id":"outside","sessionPath":")" +
                    dir_.Join("elsewhere/s.jsonl") + R"("},
    {"id":"through-link","sessionPath":")" +
                    sessions + R"(/link/s.jsonl"},
    {"id":"not-a-session","sessionPath":")" +
                    sessions + R"(/kept.txt"},
    {"id":"dotdot-abs","sessionPath":")" +
                    sessions + R"(/../elsewhere/s.jsonl"}],"activeTab":""})";
  Write(State("desktop-tabs.json"), doc);
  // The loader asks this callback for the directories allowed to each entry; here every entry gets
  // the same one.
  auto file = LoadTabsFile(dir_.Join("state"),
                           [&](const DesktopTabEntry&) { return std::vector<std::string>{sessions}; });
  std::map<std::string, std::string> got;
  for (const auto& e : file.tabs) got[e.id] = e.session_path;
  EXPECT_EQ(got["in"], sessions + "/kept.jsonl");
  EXPECT_EQ(got["missing-but-inside"], sessions + "/new.jsonl");
  EXPECT_EQ(got["relative-leaving"], sessions + "/s1.jsonl");
  EXPECT_EQ(got["outside"], "");
  EXPECT_EQ(got["through-link"], "");
  EXPECT_EQ(got["not-a-session"], "");
  EXPECT_EQ(got["dotdot-abs"], "");
}

// The App's own reading: a project entry keeps a path in its project's session
// directory and loses one in the global directory; a global entry the reverse.
TEST_F(TabsFileTest, SavedTabsKeepPathsOfTheirOwnWorkspace) {
  const std::string project_dir = config::ProjectSessionDir("/work/p");
  const std::string global_dir = config::SessionDir();
  std::filesystem::create_directories(dir_.Join("state"));
  // Of the four paths, c.jsonl is a bare name and must be resolved against the global session
  // directory; the others are absolute.
  Write(State("desktop-tabs.json"), R"({"tabs":[
    {"id":"p-own","scope":"project","workspaceRoot":"/work/p","sessionPath":")" +
                                        project_dir + R"(/a.jsonl"},
    {"id":"p-global","scope":"project","workspaceRoot":"/work/p","sessionPath":")" +
                                        global_dir + R"(/b.jsonl"},
    {"id":"g-own","scope":"global","sessionPath":"c.jsonl"},
    {"id":"g-project","scope":"global","sessionPath":")" +
                                        project_dir + R"(/d.jsonl"}],"activeTab":"g-own"})");
  std::filesystem::create_directories(project_dir);
  std::filesystem::create_directories(global_dir);
  testing::TabOwners app{{.sessions = NewDesktopSessions()}};
  auto file = app.tab_persistence().file().LoadSavedTabs();
  // All four tabs remain: a refused path empties the session path and does not remove the tab.
  ASSERT_EQ(file.tabs.size(), 4u);
  EXPECT_EQ(file.tabs[0].session_path, project_dir + "/a.jsonl");
  EXPECT_EQ(file.tabs[1].session_path, "");
  EXPECT_EQ(file.tabs[2].session_path, global_dir + "/c.jsonl");
  EXPECT_EQ(file.tabs[3].session_path, "");
  EXPECT_EQ(file.active_tab, "g-own");
}

TEST_F(TabsFileTest, CrossingWritesLeaveTheNewerCollection) {
  testing::TabOwners app{{.sessions = NewDesktopSessions()}};
  app.tab_steps().AddTab(Tab("tab_a"));
  // The collection with one tab is numbered before the one with two, and the two are then written
  // in the opposite order, as can happen when saves overlap.
  TabsCollection a = app.tab_persistence().file().CollectTabs();
  app.tab_steps().AddTab(Tab("tab_b"));
  TabsCollection b = app.tab_persistence().file().CollectTabs();
  ASSERT_FALSE(app.tab_persistence().file().SaveTabsWriteStrict(b));
  ASSERT_FALSE(app.tab_persistence().file().SaveTabsWriteStrict(a));  // stale: skipped as a success
  EXPECT_EQ(DecodeTabsFile(Read(TabsPath())).tabs.size(), 2u);
  // Had the late write gone through, the file would hold one tab and this version would have gone
  // back to that of the older collection.
  EXPECT_EQ(app.tab_persistence().file().TabsLastWrittenVersion(), b.version);
}

TEST_F(TabsFileTest, AFailedWriteKeepsTheOldFileAndTheWrittenVersion) {
  testing::TabOwners app{{.sessions = NewDesktopSessions()}};
  app.tab_steps().AddTab(Tab("tab_a"));
  TabsCollection first = app.tab_persistence().file().CollectTabs();
  ASSERT_FALSE(app.tab_persistence().file().SaveTabsWriteStrict(first));
  const std::string before = Read(TabsPath());

  // A real failure of the strict write: its temporary file cannot be made because
  // the state root is now a file.
  testing::TabOwners other{{.sessions = NewDesktopSessions()}};
  other.tab_steps().AddTab(Tab("tab_x"));
  std::filesystem::remove_all(dir_.Join("state"));
  Write(dir_.Join("state"), "");
  EXPECT_TRUE(
      other.tab_persistence().file().SaveTabsWriteStrict(other.tab_persistence().file().CollectTabs()));
  // This store has never written successfully, so its version is still the initial 0, whatever the
  // other store has written.
  EXPECT_EQ(other.tab_persistence().file().TabsLastWrittenVersion(), 0u);

  // An injected failure after the old file exists.
  std::filesystem::remove(dir_.Join("state"));
  // The state directory is gone at this point, so the save has to create it again. It takes a
  // fresh collection, numbered after the first; the tabs are unchanged, so the text must equal the
  // one read before.
  ASSERT_FALSE(app.tab_persistence().file().SaveTabsWriteStrict(app.tab_persistence().file().CollectTabs()));
  const std::string kept = Read(TabsPath());
  const uint64_t written = app.tab_persistence().file().TabsLastWrittenVersion();
  app.tab_persistence().file().SetTabsFileWriter(
      [](const std::string&, std::string_view) { return Error::New("disk full"); });
  // The extra tab makes the failing collection differ from the file, so a write that slipped
  // through would show in the text.
  app.tab_steps().AddTab(Tab("tab_b"));
  TabsCollection failing = app.tab_persistence().file().CollectTabs();
  EXPECT_EQ(app.tab_persistence().file().SaveTabsWriteStrict(failing).Text(), "save open tabs: disk full");
  EXPECT_EQ(Read(TabsPath()), kept);
  EXPECT_EQ(app.tab_persistence().file().TabsLastWrittenVersion(), written);
  EXPECT_EQ(before, kept);
  // The failed version did not count as written: a collection older than it but
  // newer than the file still goes to disk.
  app.tab_persistence().file().SetTabsFileWriter(nullptr);
  ASSERT_FALSE(app.tab_persistence().file().SaveTabsWriteStrict(failing));
  EXPECT_EQ(DecodeTabsFile(Read(TabsPath())).tabs.size(), 2u);
}

// A writer killed at random moments leaves one whole version, never an empty or
// half-written file.
TEST_F(TabsFileTest, AWriterKilledMidWriteLeavesTheOldOrTheNewFile) {
  // The fixed seed gives the same sequence of random numbers on each run.
  std::mt19937 rng(7);
  for (int cycle = 0; cycle < 20; ++cycle) {
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          // Each child starts with a new store, while the file of the previous cycle stays in
          // place and is replaced by the first save.
          testing::TabOwners app{{.sessions = NewDesktopSessions()}};
          // The loop has no successful end: the child returns 1 when a save fails and otherwise
          // runs until it is killed.
          for (int i = 0;; ++i) {
            auto tab = Tab("tab_" + std::to_string(i));
            // The file grows with each round: after ten tabs the goals alone take 20,000 bytes.
            tab->settings.goal = std::string(2000, 'g');  // a larger file, more moments to be cut
            app.tab_steps().AddTab(tab);
            if (app.tab_persistence().file().SaveTabsWriteStrict(app.tab_persistence().file().CollectTabs()))
              return 1;
            if (i == 0) fileutil::testing::Report(out, "written");
          }
        },
        3000, rng);
    ASSERT_FALSE(outcome.exited_zero());
    std::string data = Read(TabsPath());
    ASSERT_FALSE(data.empty()) << "cycle " << cycle;
    auto file = DecodeTabsFile(data);
    ASSERT_FALSE(file.tabs.empty()) << "cycle " << cycle << ": " << data.substr(0, 200);
    // Encoding the decoded layout must give back the same bytes, which a cut or mixed file would
    // not.
    EXPECT_EQ(EncodeTabsFile(file), data) << "cycle " << cycle;
  }
}

TEST_F(TabsFileTest, SingleSurfaceKeepsTheActiveTabOrTheFirst) {
  DesktopTabsFile three;
  for (std::string id : {"a", "b", "c"}) three.tabs.emplace_back().id = id;
  // The id is trimmed before the lookup, and the result carries the trimmed form.
  three.active_tab = " b ";
  auto kept = SingleSurfaceTabsFile(three);
  ASSERT_EQ(kept.tabs.size(), 1u);
  EXPECT_EQ(kept.tabs[0].id, "b");
  EXPECT_EQ(kept.active_tab, "b");
  // No tab has this id, so the first one is kept. The earlier call left the input whole, so all
  // three tabs are still there to choose from.
  three.active_tab = "zz";
  EXPECT_EQ(SingleSurfaceTabsFile(three).tabs[0].id, "a");
  EXPECT_TRUE(SingleSurfaceLayoutStyle(" WorkBench "));
  EXPECT_FALSE(SingleSurfaceLayoutStyle("classic"));
}

}  // namespace
}  // namespace kestrune::desktop
