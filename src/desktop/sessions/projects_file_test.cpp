// The projects file over real files in a private state root: normalisation of what
// is stored, the exact bytes written, the operations and when they write, damaged
// files that an update must keep, and a writer killed while it saves.
#include "desktop/sessions/projects_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "desktop/core/state_test_util.h"
#include "desktop/sessions/topic_files.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

// Seeds or changes one JSON file on disk through the projects file functions, then judges the
// outcome by loading it back, by comparing raw bytes and by looking at its inode. Expected records
// are written as compact JSON, so a comparison covers member order, omitted members and values
// together. The tables run their rows over the same path: some rows overwrite it first, while the
// operations table builds each row on the state the previous one left. The last test adds a second
// process that is killed in mid-save, and checks the topic titles file alongside.
class ProjectsFileTest : public testing::PrivateRootsTest {
 protected:
  std::string Path() const { return State("desktop-projects.json"); }
  // Bypasses the save code, so the loaders meet the text exactly as given, blanks, repeats and
  // damage included. The directory is created first because a test may seed the file before
  // anything was ever saved.
  void WriteFile(const std::string& text) {
    std::filesystem::create_directories(State(""));
    Write(Path(), text);
  }
  // The inode of the file: a save replaces it, so an unchanged inode means no write.
  ino_t Inode() const {
    struct stat st {};
    // A missing file gives 0, so a first save counts as a write: 0 before, a real inode after.
    return ::stat(Path().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Empty titles, colours and pin lists leave no member behind, whereas an empty topics list shows
  // as [] and an empty project list as null; expected texts must follow the same rules.
  static std::string Compact(const DesktopProjectFile& f) { return MustMarshal(Json(f)); }
};

// In the first row " /p/a " loses its blanks and "/p/a/" its slash, so both become /p/a. The
// topics t1, t2 and t2, t3 join as t1, t2, t3, and the title and colour missing from the first
// entry are filled from the second.
TEST_F(ProjectsFileTest, LoadingNormalisesWhatIsStored) {
  struct Case {
    const char* name;
    const char* stored;
    const char* want;
  } cases[] = {
      {"roots that differ by blanks or a trailing slash merge; the first entry's topics first",
       R"({"projects":[{"root":" /p/a ","topics":["t1","t2"]},
                       {"root":"/p/a/","title":"A","color":"Teal ","topics":["t2","t3"],"pinnedTopics":["t3"]}]})",
       R"({"projects":[{"root":"/p/a","title":"A","color":"teal","topics":["t1","t2","t3"],"pinnedTopics":["t3"]}]})"},
      {"the first title and colour are kept when set",
       R"({"projects":[{"root":"/p/a","title":"First","color":"red","topics":[]},
                       {"root":"/p/a/","title":"Second","color":"blue","topics":["x"]}]})",
       R"({"projects":[{"root":"/p/a","title":"First","color":"red","topics":["x"]}]})"},
      {"pins and sidebar entries naming no project vanish; __global__ is kept once",
       R"({"pinnedProjects":["/p/gone","/p/a/","/p/a"],
           "sidebarOrder":["__global__","/p/gone"," /p/a ","__global__","/p/a"],
           "projects":[{"root":"/p/a"}]})",
       R"({"pinnedProjects":["/p/a"],"sidebarOrder":["__global__","/p/a"],"projects":[{"root":"/p/a","topics":[]}]})"},
      {"colours outside the palette are cleared",
       R"({"globalColor":"magenta","projects":[{"root":"/p/a","color":" PURPLE"},{"root":"/p/b","color":"teal!"}]})",
       R"({"projects":[{"root":"/p/a","color":"purple","topics":[]},{"root":"/p/b","topics":[]}]})"},
      {"lists lose blanks and repeats; titles are trimmed; blank roots are dropped",
       R"({"globalTitle":"  Inbox ","globalTopics":[" g1 ","","g1","g2"],"globalPinnedTopics":["g2","g2"],
           "projects":[{"root":"   ","topics":["lost"]},{"root":"/p/a","title":" A ","topics":["a"," a"]}]})",
       R"({"globalTitle":"Inbox","globalTopics":["g1","g2"],"globalPinnedTopics":["g2"],"projects":[{"root":"/p/a","title":"A","topics":["a"]}]})"},
      {"no projects at all", R"({})", R"({"projects":null})"},
      {"the value null", "null", R"({"projects":null})"},
  };
  for (const Case& c : cases) {
    WriteFile(c.stored);
    EXPECT_EQ(Compact(LoadProjectsFile()), c.want) << c.name;
    // On an intact file the strict loader must give the same record as the lenient one; they part
    // only over damaged files, which have their own test below.
    auto for_update = LoadProjectsFileForUpdate();
    // Must be an ASSERT, since the next check dereferences the result.
    ASSERT_TRUE(for_update.has_value()) << c.name << ": " << for_update.error().Text();
    EXPECT_EQ(Compact(*for_update), c.want) << c.name;
  }
}

TEST_F(ProjectsFileTest, SavedBytesAreIndentedWithoutAFinalNewline) {
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the save
  // succeeded.
  ASSERT_FALSE(SaveProjectsFile({}));
  EXPECT_EQ(Read(Path()), "{\n  \"projects\": null\n}");
  DesktopProjectFile f;
  f.global_title = "Inbox";
  f.sidebar_order = {"__global__"};
  // The trailing slash is given on purpose: the expected bytes hold "/p/a", which shows that
  // saving normalises too and does not leave it to the next load.
  f.projects.push_back(DesktopProject{.root = "/p/a/"});
  ASSERT_FALSE(SaveProjectsFile(f));
  EXPECT_EQ(Read(Path()),
            "{\n"
            "  \"globalTitle\": \"Inbox\",\n"
            "  \"sidebarOrder\": [\n"
            "    \"__global__\"\n"
            "  ],\n"
            "  \"projects\": [\n"
            "    {\n"
            "      \"root\": \"/p/a\",\n"
            "      \"topics\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The rows form one sequence, not independent cases. A row inserted, removed or moved changes the
// starting record of the rows after it, so their expected texts must be updated as well.
TEST_F(ProjectsFileTest, OperationsChangeTheFileOnlyWhenSomethingChanges) {
  struct Op {
    const char* name;
    std::function<Error()> run;
    // Checked against the inode and not the content, so a save that rewrites an identical record
    // would still be caught.
    bool writes;
    const char* want;  // the whole record afterwards
  } ops[] = {
      {"rename appends a missing project", [] { return RenameProject("/p/a", " Alpha "); }, true,
       R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]}]})"},
      {"an equal title writes nothing", [] { return RenameProject("/p/a/", "Alpha"); }, false,
       R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]}]})"},
      {"a colour is stored lower-cased", [] { return SetProjectColor("/p/a", "Teal "); }, true,
       R"({"projects":[{"root":"/p/a","title":"Alpha","color":"teal","topics":[]}]})"},
      {"an unknown colour clears it", [] { return SetProjectColor("/p/a", "magenta"); }, true,
       R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]}]})"},
      {"add appends", [] { return AddProject("/p/b", ""); }, true,
       R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/b","topics":[]}]})"},
      {"add of a listed root without a title writes nothing", [] { return AddProject("/p/b/", ""); }, false,
       R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/b","topics":[]}]})"},
      {"topics go first", [] { return PrependTopicsInProjectsFile("/p/b", {"t1", " t2", "t1"}, false); }, true,
       R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/b","topics":["t1","t2"]}]})"},
      {"ids already first write nothing", [] { return PrependTopicsInProjectsFile("/p/b", {"t1", "t2"}, false); },
       false, R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/b","topics":["t1","t2"]}]})"},
      {"an id further down moves to the front", [] { return PrependTopicInProjectsFile("/p/b", "t2", false); },
       true, R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/b","topics":["t2","t1"]}]})"},
      {"a missing project without add is left alone", [] { return PrependTopicInProjectsFile("/p/c", "t9", false); },
       false, R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/b","topics":["t2","t1"]}]})"},
      {"with add it is appended with exactly these topics",
       [] { return PrependTopicsInProjectsFile("/p/c", {"t9", "t8"}, true); }, true,
       R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/b","topics":["t2","t1"]},{"root":"/p/c","topics":["t9","t8"]}]})"},
      {"indexing a global topic puts it into the global list",
       [] { return EnsureTopicIndexed(" global ", "/ignored", " g1 ", "", ""); }, true,
       R"({"globalTopics":["g1"],"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/b","topics":["t2","t1"]},{"root":"/p/c","topics":["t9","t8"]}]})"},
      {"pins are kept by the change function",
       [] {
         // The change function edits the loaded record in place, and its result decides what
         // happens next: true saves, false or an error leaves the file alone.
         return UpdateProjectsFile([](DesktopProjectFile& f) -> Result<bool> {
           f.global_pinned_topics = {"g1"};
           // Index 1 is /p/b, because the earlier rows appended /p/a, /p/b and /p/c in that order.
           // The pins name topics and a project that are already listed, and the rows below rely
           // on them to show that removal clears pins too.
           f.projects[1].pinned_topics = {"t1"};
           f.pinned_projects = {"/p/b"};
           return true;
         });
       },
       true,
       R"({"globalTopics":["g1"],"globalPinnedTopics":["g1"],"pinnedProjects":["/p/b"],"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/b","topics":["t2","t1"],"pinnedTopics":["t1"]},{"root":"/p/c","topics":["t9","t8"]}]})"},
      {"a removed topic leaves the pin lists too", [] { return RemoveTopicFromProjectsFile(" t1 "); }, true,
       R"({"globalTopics":["g1"],"globalPinnedTopics":["g1"],"pinnedProjects":["/p/b"],"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/b","topics":["t2"]},{"root":"/p/c","topics":["t9","t8"]}]})"},
      {"and from the global lists", [] { return RemoveTopicFromProjectsFile("g1"); }, true,
       R"({"pinnedProjects":["/p/b"],"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/b","topics":["t2"]},{"root":"/p/c","topics":["t9","t8"]}]})"},
      {"an unknown topic writes nothing", [] { return RemoveTopicFromProjectsFile("nope"); }, false,
       R"({"pinnedProjects":["/p/b"],"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/b","topics":["t2"]},{"root":"/p/c","topics":["t9","t8"]}]})"},
      {"a removed project takes its pin along", [] { return RemoveProject("/p/b/"); }, true,
       R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/c","topics":["t9","t8"]}]})"},
      {"a change that fails writes nothing",
       [] {
         return UpdateProjectsFile([](DesktopProjectFile& f) -> Result<bool> {
           // Empties the record before failing, so that a save made in spite of the error would
           // show up as lost projects and not pass unnoticed.
           f.projects.clear();
           return Fail(Error::New("refused"));
         });
       },
       false, R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/c","topics":["t9","t8"]}]})"},
      {"a change that reports none writes nothing",
       [] { return UpdateProjectsFile([](DesktopProjectFile& f) -> Result<bool> {
         f.projects.clear();
         // The record was changed all the same; returning false must discard that edit, so the
         // expected text still lists both projects.
         return false;
       }); },
       false, R"({"projects":[{"root":"/p/a","title":"Alpha","topics":[]},{"root":"/p/c","topics":["t9","t8"]}]})"},
  };
  for (const Op& op : ops) {
    // Taken afresh before each operation, as only the inodes directly before and after one save
    // are sure to differ; a number freed by an earlier save may be used again later.
    ino_t before = Inode();
    Error err = op.run();
    // The one row that expects an error is recognised by the start of its name, so renaming that
    // row means changing this test too.
    if (std::string_view(op.name).starts_with("a change that fails")) {
      EXPECT_EQ(err.Text(), "refused") << op.name;
    } else {
      EXPECT_FALSE(err) << op.name << ": " << err.Text();
    }
    EXPECT_EQ(Inode() != before, op.writes) << op.name;
    // Runs for rows that write nothing as well, where the expected text equals that of the row
    // before.
    EXPECT_EQ(Compact(LoadProjectsFile()), op.want) << op.name;
  }
  // A root of blanks alone is refused here, while RenameProject and SetProjectColor take a blank
  // root to mean the global section, as the next test shows.
  EXPECT_EQ(AddProject("  ", "x").Text(), "project root is required");
}

TEST_F(ProjectsFileTest, GlobalTitleAndColours) {
  // No file exists yet, so this is the fallback title.
  EXPECT_EQ(GlobalProjectTitle(), "Global");
  ASSERT_FALSE(RenameProject("", " Inbox "));
  EXPECT_EQ(GlobalProjectTitle(), "Inbox");
  ASSERT_FALSE(SetProjectColor(" ", "Amber"));
  // /p/a is not listed at this point: setting a colour appends the project, which the whole record
  // further down confirms.
  ASSERT_FALSE(SetProjectColor("/p/a", "green"));
  EXPECT_EQ(GlobalProjectColor(), "amber");
  EXPECT_EQ(ProjectColor(""), "amber");
  // The lookup normalises its argument, so the trailing slash still finds the entry stored as
  // /p/a.
  EXPECT_EQ(ProjectColor("/p/a/"), "green");
  EXPECT_EQ(ProjectColor("/p/unknown"), "");
  // An empty title removes the stored one: the name falls back to "Global" and globalTitle leaves
  // the record, while the global colour stays.
  ASSERT_FALSE(RenameProject("", ""));
  EXPECT_EQ(GlobalProjectTitle(), "Global");
  EXPECT_EQ(Compact(LoadProjectsFile()), R"({"globalColor":"amber","projects":[{"root":"/p/a","color":"green","topics":[]}]})");
  // Without a title the name is the last element of the root; the next line shows that a title
  // wins, trimmed.
  EXPECT_EQ(ProjectDisplayName(DesktopProject{.root = "/p/a"}), "a");
  EXPECT_EQ(ProjectDisplayName(DesktopProject{.root = "/p/a", .title = " Alpha "}), "Alpha");
  // The file system root has no last element to show, so it stands for itself.
  EXPECT_EQ(WorkspaceName("/"), "/");
  EXPECT_EQ(WorkspaceName(""), "");
}

// A file that is there but damaged is shown as empty, yet no update starts from that
// emptiness: it fails and the file stays byte for byte.
TEST_F(ProjectsFileTest, ADamagedFileMakesUpdatesFailAndStaysAsItWas) {
  struct Case {
    const char* name;
    const char* stored;
    // What the lenient loader salvages. Broken JSON yields nothing, but a member of the wrong type
    // costs only itself: with "projects" given as a text, globalTitle "Kept" survives, and a
    // project whose topics are a text keeps its root.
    const char* shown;
  } cases[] = {
      {"broken JSON", R"({"globalTitle":"Kept","projects":[{"root":"/p/a")", R"({"projects":null})"},
      {"a member of the wrong type", R"({"globalTitle":"Kept","projects":"/p/a"})",
       R"({"globalTitle":"Kept","projects":null})"},
      {"a project of the wrong shape", R"({"projects":[{"root":"/p/a","topics":"t1"},{"root":"/p/b"}]})",
       R"({"projects":[{"root":"/p/a","topics":[]},{"root":"/p/b","topics":[]}]})"},
      {"not an object", R"(["/p/a"])", R"({"projects":null})"},
  };
  for (const Case& c : cases) {
    WriteFile(c.stored);
    EXPECT_EQ(Compact(LoadProjectsFile()), c.shown) << c.name;
    EXPECT_FALSE(LoadProjectsFileForUpdate().has_value()) << c.name;
    // Here EXPECT_TRUE means that an error came back. The three calls enter by different
    // functions, for a project and for the global topics, and none may save the partial record
    // shown above.
    EXPECT_TRUE(AddProject("/p/new", "New")) << c.name;
    EXPECT_TRUE(PrependTopicInProjectsFile("", "t", true)) << c.name;
    EXPECT_TRUE(EnsureTopicIndexed("global", "", "t", "T", "manual")) << c.name;
    // Compares raw bytes, since even a harmless reformatting would mean that the file had been
    // written.
    EXPECT_EQ(Read(Path()), c.stored) << c.name;
  }
  // A directory where the file should be cannot be read: the same.
  std::filesystem::remove(Path());
  std::filesystem::create_directories(Path());
  EXPECT_TRUE(RenameProject("/p/a", "A"));
  EXPECT_TRUE(std::filesystem::is_directory(Path()));
}

// A child saving the projects file and a topic side file over and over, killed at
// random moments: each time one whole version remains of each, at least the last one
// it reported, and the next save leaves no temporary file behind.
TEST_F(ProjectsFileTest, AWriterKilledWhileSavingLeavesTheOldOrTheNewFile) {
  std::string project = dir_.Join("project");
  std::filesystem::create_directories(project);
  // Drops the leading letter: "v17" gives 17.
  auto version_of = [](const std::string& title) { return std::stoll(title.substr(1)); };
  // The fixed seed repeats the same random sequence on every run, though where a kill lands within
  // a save still depends on scheduling.
  std::mt19937 rng(11);
  // The first version the coming child writes; it grows from cycle to cycle so that a version left
  // by an earlier child cannot pass for a new one.
  int64_t next = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          // Ends by itself only when a save fails; otherwise the child writes until it is killed.
          for (int64_t v = next;; ++v) {
            DesktopProjectFile f;
            f.global_title = "v" + std::to_string(v);
            for (int i = 0; i < 200; ++i) f.global_topics.push_back("topic_" + std::to_string(i));
            TopicStringMap titles;
            // All 200 titles carry the same version, so reading any one of them later tells the
            // version of the whole file.
            for (int i = 0; i < 200; ++i) titles["topic_" + std::to_string(i)] = "v" + std::to_string(v);
            if (SaveProjectsFile(f) || SaveTopicTitles(project, titles)) return 1;
            // Reported only after both saves returned success, which makes the number a lower
            // bound for both files. A kill between the two saves of version 8 leaves projects at
            // 8, titles at 7 and 7 as the last report.
            fileutil::testing::Report(out, std::to_string(v));
          }
        },
        3000, rng);
    // A child that returned 1 after a failed save was not killed, so a save error in the child
    // fails the test here.
    ASSERT_TRUE(outcome.killed()) << "cycle " << cycle;
    // Guards the back() below, which is undefined on an empty list.
    ASSERT_FALSE(outcome.lines.empty());
    int64_t reported = std::stoll(outcome.lines.back());
    // The strict loader is needed here: the lenient one would show a torn file as an empty record
    // and hide the damage.
    auto f = LoadProjectsFileForUpdate();
    ASSERT_TRUE(f.has_value()) << "cycle " << cycle << ": " << f.error().Text();
    ASSERT_EQ(f->global_topics.size(), 200u) << "cycle " << cycle;
    // At least, not equal: the kill may land after a save finished but before its version was
    // reported.
    EXPECT_GE(version_of(f->global_title), reported) << "cycle " << cycle;
    auto titles = LoadTopicTitlesForUpdate(project);
    ASSERT_TRUE(titles.has_value()) << "cycle " << cycle << ": " << titles.error().Text();
    ASSERT_EQ(titles->size(), 200u) << "cycle " << cycle;
    EXPECT_GE(version_of(titles->begin()->second), reported) << "cycle " << cycle;
    // One past the newer of the two files, as they can be a version apart: projects at 8 and
    // titles at 7 give 9, so the next child starts above both.
    next = std::max(version_of(f->global_title), version_of(titles->begin()->second)) + 1;
    // The next saves succeed and sweep what the killed writer left.
    ASSERT_FALSE(SaveProjectsFile(*f)) << "cycle " << cycle;
    ASSERT_FALSE(SaveTopicTitles(project, *titles)) << "cycle " << cycle;
    // Looks in both directories that were written to: the state root for the projects file, and
    // the project's own .kestrune for the topic titles.
    for (const std::string& dir : {State(""), project + "/.kestrune"})
      for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << "cycle " << cycle << ": " << entry.path();
  }
}

}  // namespace
}  // namespace kestrune::desktop
