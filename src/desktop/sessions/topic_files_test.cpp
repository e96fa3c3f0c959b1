// The topic side files over real project folders and a private state root: the rules
// of titles and their sources, the automatic-title state, fork and recovery titles,
// damaged files that an update keeps, a ".kestrune" that links out of the project,
// and display reads of a file nobody answers.
#include "desktop/sessions/topic_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "desktop/core/state_test_util.h"
#include "desktop/sessions/bounded_read.h"
#include "desktop/sessions/projects_file.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

class TopicFilesTest : public testing::PrivateRootsTest {
 protected:
  TopicFilesTest() { std::filesystem::create_directories(project_); }
  std::string Side(const std::string& name) const { return project_ + "/.kestrune/" + name; }
  bool Exists(const std::string& path) const { return std::filesystem::exists(path); }

  std::string project_ = dir_.Join("project");
};

TEST_F(TopicFilesTest, PathsLieInTheProjectOrUnderTheStateRoot) {
  EXPECT_EQ(TopicTitlesPath(project_), Side("desktop-topic-titles.json"));
  EXPECT_EQ(TopicTitleSourcesPath(project_), Side("desktop-topic-title-sources.json"));
  EXPECT_EQ(TopicCreatedAtsPath(project_), Side("desktop-topic-created-at.json"));
  EXPECT_EQ(TopicAutoTitleMetaPath(project_), Side("desktop-topic-auto-title-meta.json"));
  EXPECT_EQ(TopicTitlesPath(""), State("global/desktop-topic-titles.json"));
}

TEST_F(TopicFilesTest, TitleSourcesDecideWhatIsKept) {
  struct Case {
    const char* title;
    const char* source;
    const char* want_title;   // nullptr: no entry
    const char* want_source;  // nullptr: no entry
    bool meta_kept;
  } cases[] = {
      {" Plan ", " manual ", "Plan", "manual", false},
      {"Plan", "auto", "Plan", "auto", true},
      {"新的会话", "auto", "新的会话", "auto", false},
      {"Plan", "auto-summary", "Plan", "auto-summary", true},
      {"Plan", "  ", "Plan", nullptr, true},
      {"  ", "auto", nullptr, nullptr, true},
      {"", "manual", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    for (const std::string& root : {project_, std::string()}) {
      std::string label = std::string(c.title) + "/" + c.source + (root.empty() ? " (global)" : "");
      ASSERT_FALSE(SetTopicTitleWithSource(root, "t", "Old", "auto")) << label;
      ASSERT_FALSE(RecordTopicAutoTitleMeta(root, "t", {.stage = 1, .basis_hash = "h"}, 5)) << label;
      ASSERT_FALSE(SetTopicTitleWithSource(root, "t", c.title, c.source)) << label;
      TopicStringMap titles = LoadTopicTitles(root), sources = LoadTopicTitleSources(root);
      if (c.want_title) {
        EXPECT_EQ(titles["t"], c.want_title) << label;
      } else {
        EXPECT_FALSE(titles.contains("t")) << label;
      }
      if (c.want_source) {
        EXPECT_EQ(sources["t"], c.want_source) << label;
      } else {
        EXPECT_FALSE(sources.contains("t")) << label;
      }
      EXPECT_EQ(LoadTopicAutoTitleMeta(root).contains("t"), c.meta_kept) << label;
    }
  }
}

TEST_F(TopicFilesTest, AutomaticTitleStateAndCreationTimes) {
  // Nothing is written for a blank id, a stage under 1 or an empty hash.
  ASSERT_FALSE(RecordTopicAutoTitleMeta(project_, "t1", {.stage = 0, .basis_hash = "h"}, 1));
  ASSERT_FALSE(RecordTopicAutoTitleMeta(project_, "t1", {.stage = 2}, 1));
  ASSERT_FALSE(RecordTopicAutoTitleMeta(project_, "  ", {.stage = 2, .basis_hash = "h"}, 1));
  EXPECT_FALSE(Exists(Side("desktop-topic-auto-title-meta.json")));
  ASSERT_FALSE(RecordTopicAutoTitleMeta(project_, " t1 ", {.title = "T", .stage = 2, .user_turns = 3, .basis_hash = "h"},
                                        1700));
  ASSERT_FALSE(RecordTopicAutoTitleMeta(project_, "a0", {.stage = 1, .basis_hash = "x"}, 9));
  EXPECT_EQ(Read(Side("desktop-topic-auto-title-meta.json")),
            "{\n  \"a0\": {\n    \"stage\": 1,\n    \"basisHash\": \"x\",\n    \"updatedAt\": 9\n  },\n"
            "  \"t1\": {\n    \"stage\": 2,\n    \"userTurns\": 3,\n    \"basisHash\": \"h\",\n    \"updatedAt\": 1700\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(Side("desktop-topic-auto-title-meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((project_ + "/.kestrune").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A missing entry writes nothing; a present one goes.
  ino_t before = (::stat(Side("desktop-topic-auto-title-meta.json").c_str(), &st), st.st_ino);
  ASSERT_FALSE(DeleteTopicAutoTitleMeta(project_, "missing"));
  ASSERT_EQ(::stat(Side("desktop-topic-auto-title-meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before);
  ASSERT_FALSE(DeleteTopicAutoTitleMeta(project_, " t1 "));
  EXPECT_EQ(LoadTopicAutoTitleMeta(project_).size(), 1u);

  ASSERT_FALSE(SetTopicCreatedAt(project_, " t1 ", 1234));
  ASSERT_FALSE(SetTopicCreatedAt(project_, "t2", 99));
  EXPECT_EQ(LoadTopicCreatedAts(project_), (TopicInt64Map{{"t1", 1234}, {"t2", 99}}));
  ASSERT_FALSE(SetTopicCreatedAt(project_, "t1", 0));
  DeleteTopicCreatedAt(project_, "t2");
  EXPECT_TRUE(LoadTopicCreatedAts(project_).empty());
  EXPECT_EQ(Read(Side("desktop-topic-created-at.json")), "{}");
}

TEST_F(TopicFilesTest, TitlesForTabsForksAndRecoveries) {
  EXPECT_EQ(TopicTitleForTab("global", project_, "t"), "Global");
  EXPECT_EQ(TopicTitleForTab("project", project_, "t"), "新的会话");
  ASSERT_FALSE(SetTopicTitleWithSource("", "t", "Inbox chat", "manual"));
  ASSERT_FALSE(SetTopicTitleWithSource(project_, "t", "Plan", "manual"));
  EXPECT_EQ(TopicTitleForTab("global", project_, "t"), "Inbox chat");
  EXPECT_EQ(TopicTitleForTab("project", project_, "t"), "Plan");

  struct Case {
    const char* title;
    const char* fork;
    const char* recovery;
  } cases[] = {
      {"Plan", "Plan · 分叉", "Plan · 恢复"},
      {" Plan · 分叉 ", "Plan · 分叉", "Plan · 分叉 · 恢复"},
      {"Plan · 恢复", "Plan · 恢复 · 分叉", "Plan · 恢复"},
      {"", "分叉会话", "恢复分支"},
      {" 新的会话 ", "分叉会话", "恢复分支"},
      {"Global", "分叉会话", "恢复分支"},
      // A fork of an untitled fork is named after it, once.
      {"分叉会话", "分叉会话 · 分叉", "分叉会话 · 恢复"},
      {"分叉会话 · 分叉", "分叉会话 · 分叉", "分叉会话 · 分叉 · 恢复"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForkTopicTitle(c.title), c.fork) << c.title;
    EXPECT_EQ(RecoveryTopicTitle(c.title), c.recovery) << c.title;
  }
}

TEST_F(TopicFilesTest, IndexingStoresTheTitleAndListsTheTopic) {
  EXPECT_EQ(EnsureTopicIndexed("project", project_, "  ", "T", "manual").Text(), "topicID is required");
  ASSERT_FALSE(EnsureTopicIndexed(" project ", project_ + "/", " t1 ", "", ""));
  ASSERT_FALSE(EnsureTopicIndexed("project", project_, "t2", " Second ", "auto"));
  EXPECT_EQ(LoadTopicTitles(project_), (TopicStringMap{{"t1", "新的会话"}, {"t2", "Second"}}));
  EXPECT_EQ(LoadTopicTitleSources(project_), (TopicStringMap{{"t1", "manual"}, {"t2", "auto"}}));
  DesktopProjectFile f = LoadProjectsFile();
  ASSERT_EQ(f.projects.size(), 1u);
  EXPECT_EQ(f.projects[0].root, project_);
  EXPECT_EQ(f.projects[0].topics, (std::vector<std::string>{"t2", "t1"}));
}

// Display reads show a damaged file as empty; updates fail on it and leave it alone.
TEST_F(TopicFilesTest, ADamagedSideFileMakesUpdatesFailAndStaysAsItWas) {
  std::filesystem::create_directories(project_ + "/.kestrune");
  struct Case {
    const char* stored;
    bool shows_entry;
  } cases[] = {{"{\"t\": \"Kept\"", false}, {"{\"t\": \"Kept\", \"u\": 3}", true}, {"[\"t\"]", false}};
  for (const Case& c : cases) {
    Write(Side("desktop-topic-titles.json"), c.stored);
    EXPECT_EQ(LoadTopicTitles(project_).contains("t"), c.shows_entry) << c.stored;
    EXPECT_FALSE(LoadTopicTitlesForUpdate(project_).has_value()) << c.stored;
    EXPECT_TRUE(SetTopicTitleWithSource(project_, "t", "New", "manual")) << c.stored;
    EXPECT_TRUE(EnsureTopicIndexed("project", project_, "n", "New", "manual")) << c.stored;
    EXPECT_EQ(Read(Side("desktop-topic-titles.json")), c.stored);
  }
  EXPECT_FALSE(Exists(Side("desktop-topic-title-sources.json"))) << "a failed title writes no source";
  EXPECT_TRUE(LoadProjectsFile().projects.empty()) << "a failed indexing lists nothing";
  // null is an empty record, not damage.
  Write(Side("desktop-topic-titles.json"), "null");
  EXPECT_TRUE(LoadTopicTitles(project_).empty());
  ASSERT_FALSE(SetTopicTitleWithSource(project_, "t", "New", "manual"));
  EXPECT_EQ(Read(Side("desktop-topic-titles.json")), "{\n  \"t\": \"New\"\n}");
}

// A project folder removed (or moved away) while the program still writes its topics:
// every write fails with the folder's absence, and none brings the folder back, empty,
// at its old place.
TEST_F(TopicFilesTest, AProjectFolderThatIsGoneIsNeverMadeAgain) {
  ASSERT_FALSE(SetTopicTitleWithSource(project_, "t", "Kept", "manual"));
  std::filesystem::remove_all(project_);
  struct Case {
    const char* name;
    std::function<Error()> write;
  } cases[] = {
      {"title", [&] { return SetTopicTitleWithSource(project_, "t", "New", "manual"); }},
      {"titles", [&] { return SaveTopicTitles(project_, {{"t", "New"}}); }},
      {"sources", [&] { return SaveTopicTitleSources(project_, {{"t", "manual"}}); }},
      {"created at", [&] { return SetTopicCreatedAt(project_, "t", 5); }},
      {"created ats", [&] { return SaveTopicCreatedAts(project_, {{"t", 5}}); }},
      {"automatic title", [&] { return RecordTopicAutoTitleMeta(project_, "t", {.stage = 1, .basis_hash = "h"}, 1); }},
      {"automatic title deleted", [&] { return DeleteTopicAutoTitleMeta(project_, "t"); }},
      {"indexed", [&] { return EnsureTopicIndexed("project", project_, "n", "New", "manual"); }},
  };
  for (const Case& c : cases) {
    Error err = c.write();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(fileutil::IsNotExist(err)) << c.name << ": " << err.Text();
    EXPECT_FALSE(Exists(project_)) << c.name << " made the folder again";
  }
  EXPECT_TRUE(LoadTopicTitles(project_).empty());
}

// A project folder can come from a cloned repository: a ".kestrune" (or a side file)
// that links out of it receives nothing and is not read; a link that stays inside
// works.
TEST_F(TopicFilesTest, LinksOutOfTheProjectAreRefused) {
  std::string outside = dir_.Join("outside");
  std::filesystem::create_directories(outside);
  Write(outside + "/desktop-topic-titles.json", R"({"t":"Planted"})");
  std::filesystem::create_directory_symlink(outside, project_ + "/.kestrune");
  EXPECT_TRUE(LoadTopicTitles(project_).empty());
  EXPECT_EQ(TopicTitleForTab("project", project_, "t"), "新的会话");
  EXPECT_TRUE(SetTopicTitleWithSource(project_, "t", "New", "manual"));
  EXPECT_TRUE(SetTopicCreatedAt(project_, "t", 5));
  EXPECT_TRUE(RecordTopicAutoTitleMeta(project_, "t", {.stage = 1, .basis_hash = "h"}, 1));
  EXPECT_TRUE(EnsureTopicIndexed("project", project_, "t", "New", "manual"));
  EXPECT_EQ(Read(outside + "/desktop-topic-titles.json"), R"({"t":"Planted"})");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);

  // A side file linked out of a real folder.
  std::filesystem::remove(project_ + "/.kestrune");
  std::filesystem::create_directories(project_ + "/.kestrune");
  std::filesystem::create_symlink(outside + "/desktop-topic-titles.json", Side("desktop-topic-titles.json"));
  EXPECT_TRUE(LoadTopicTitles(project_).empty());
  EXPECT_FALSE(LoadTopicTitlesForUpdate(project_).has_value());

  // A link that stays inside the project is followed.
  std::filesystem::remove_all(project_ + "/.kestrune");
  std::filesystem::create_directories(project_ + "/meta");
  std::filesystem::create_directory_symlink("meta", project_ + "/.kestrune");
  ASSERT_FALSE(SetTopicTitleWithSource(project_, "t", "Inside", "manual"));
  EXPECT_EQ(LoadTopicTitles(project_), (TopicStringMap{{"t", "Inside"}}));
  EXPECT_TRUE(Exists(project_ + "/meta/desktop-topic-titles.json"));
}

// A side file nobody answers (a FIFO without a writer) costs a display read the
// injected limit and reads as empty; while sixteen such reads hang, further reads
// fail at once; once the file answers, the slots come back.
TEST_F(TopicFilesTest, DisplayReadsOfAFileThatDoesNotAnswerAreBounded) {
  std::vector<std::string> roots;
  for (size_t i = 0; i < kFileReadSlots; ++i) {
    std::string root = dir_.Join("hung" + std::to_string(i));
    std::filesystem::create_directories(root + "/.kestrune");
    ASSERT_EQ(::mkfifo((root + "/.kestrune/desktop-topic-titles.json").c_str(), 0600), 0);
    roots.push_back(root);
  }
  auto first = ReadFileWithTimeout(TopicTitlesPath(roots[0]), 30ms);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "timed out after 30ms reading desktop-topic-titles.json");
  for (size_t i = 1; i < roots.size(); ++i) EXPECT_TRUE(LoadTopicTitles(roots[i], 30ms).empty());
  ASSERT_FALSE(SetTopicTitleWithSource(project_, "t", "Answered", "manual"));
  auto refused = ReadFileWithTimeout(TopicTitlesPath(project_), 10s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "too many pending file reads");
  EXPECT_TRUE(LoadTopicTitles(project_, 10s).empty());
  EXPECT_EQ(TopicTitleForTab("project", project_, "t", 10s), "新的会话");
  // A writer lets each hung read reach the end of its FIFO.
  for (const std::string& root : roots) {
    int fd = ::open((root + "/.kestrune/desktop-topic-titles.json").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (LoadTopicTitles(project_, 10s).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(LoadTopicTitles(project_, 10s), (TopicStringMap{{"t", "Answered"}}));
}

}  // namespace
}  // namespace kestrune::desktop
