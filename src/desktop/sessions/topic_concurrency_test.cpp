// Many callers changing one project's topics at once: indexing, renaming and pinning
// from eight threads, or from two processes, loses no topic, title or pin.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "desktop/core/state_test_util.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/topic_files.h"
#include "fileutil/test_children.h"

namespace kestrune::desktop {
namespace {

// The fixture adds nothing of its own; both tests take dir_ from the base class and keep their one
// project folder below it.
class TopicConcurrencyTest : public testing::PrivateRootsTest {};

// Each thread writes its own ids, such as t0_0 to t0_5 for thread 0, so entries collide in the
// shared files but not under one key.
TEST_F(TopicConcurrencyTest, EightThreadsOnOneProjectLoseNothing) {
  constexpr int kThreads = 8, kTopics = 6;
  std::string root = dir_.Join("project");
  std::filesystem::create_directories(root);
  auto id = [](int t, int k) { return "t" + std::to_string(t) + "_" + std::to_string(k); };
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes its own slot and no lock is needed.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest may be captured by reference,
    // since the threads are joined before those locals end.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kTopics; ++k) {
        std::string topic = id(t, k);
        Error err = EnsureTopicIndexed("project", root, topic, "", "auto");
        // The indexing above stored the placeholder with "auto"; this second update of the same
        // keys must replace both.
        if (!err) err = SetTopicTitleWithSource(root, topic, "Title " + topic, "manual");
        // Starts at 1000 because SetTopicCreatedAt deletes the entry for a value under 1.
        if (!err) err = SetTopicCreatedAt(root, topic, 1000 + k);
        if (!err)
          err = UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
            for (DesktopProject& p : f.projects)
              if (p.root == root) p.pinned_topics = PrependUniqueString(p.pinned_topics, topic);
            return true;
          });
        if (err) {
          failures[t] = topic + ": " + err.Text();
          return;
        }
      }
    });
  }
  // Joining comes before any read of failures or of the files.
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  DesktopProjectFile file = LoadProjectsFile();
  // An ASSERT, because projects[0] is read below; it also shows that 48 indexings of one root made
  // a single project entry.
  ASSERT_EQ(file.projects.size(), 1u);
  // Far longer than the default 200 ms: a display read that times out gives an empty map, which
  // would look like lost topics.
  TopicStringMap titles = LoadTopicTitles(root, std::chrono::seconds(10));
  TopicStringMap sources = LoadTopicTitleSources(root, std::chrono::seconds(10));
  TopicInt64Map created = LoadTopicCreatedAts(root, std::chrono::seconds(10));
  // 8 * 6 = 48. The size together with the search for each id below shows that every topic is
  // listed exactly once.
  EXPECT_EQ(file.projects[0].topics.size(), size_t(kThreads * kTopics));
  EXPECT_EQ(file.projects[0].pinned_topics.size(), size_t(kThreads * kTopics));
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kTopics; ++k) {
      std::string topic = id(t, k);
      EXPECT_TRUE(ContainsDesktopString(file.projects[0].topics, topic)) << topic;
      EXPECT_TRUE(ContainsDesktopString(file.projects[0].pinned_topics, topic)) << topic;
      // operator[] adds an empty value for a missing key, so a lost entry shows up as a failed
      // comparison.
      EXPECT_EQ(titles[topic], "Title " + topic);
      EXPECT_EQ(sources[topic], "manual");
      EXPECT_EQ(created[topic], 1000 + k);
    }
}

// Two processes on one state folder and one project, each making topics in the
// project and the global project, renaming the project and pinning its topics: no
// topic, title, pin or project title of either is lost.
TEST_F(TopicConcurrencyTest, TwoProcessesOnOneStateFolderLoseNothing) {
  constexpr int kTopics = 40;
  const std::string root = dir_.Join("project");
  // Made before the children start, since updating a project's side file fails when its folder is
  // not there.
  std::filesystem::create_directories(root);
  auto id = [](int child, int k) { return "p" + std::to_string(child) + "_" + std::to_string(k); };
  auto gid = [](int child, int k) { return "g" + std::to_string(child) + "_" + std::to_string(k); };
  auto project_title = [](int child, int k) { return "Project " + std::to_string(child) + "." + std::to_string(k); };
  // TopicIndexMu reaches only the threads of one process, so here the locks on the files alone
  // must keep the updates apart.
  auto outcomes = fileutil::testing::RunChildren(
      2,
      [&](int child, int out) {
        for (int k = 0; k < kTopics; ++k) {
          const std::string topic = id(child, k);
          Error err = EnsureTopicIndexed("project", root, topic, "Title " + topic, "manual");
          // The global scope ignores the root; these topics go through the global side files,
          // which have lock files of their own.
          if (!err) err = EnsureTopicIndexed("global", "", gid(child, k), "Global " + gid(child, k), "manual");
          if (!err) err = SetTopicCreatedAt(root, topic, 1000 + k);
          if (!err) err = RenameProject(root, project_title(child, k));
          if (!err)
            err = UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
              for (DesktopProject& p : f.projects)
                if (p.root == root) p.pinned_topics = PrependUniqueString(p.pinned_topics, topic);
              return true;
            });
          if (err) {
            fileutil::testing::Report(out, topic + ": " + err.Text());
            return 1;
          }
        }
        return 0;
      },
      std::chrono::seconds(1800));
  for (const auto& o : outcomes) ASSERT_TRUE(o.exited_zero()) << (o.lines.empty() ? "" : o.lines.front());

  DesktopProjectFile file = LoadProjectsFile();
  ASSERT_EQ(file.projects.size(), 1u);
  const DesktopProject& project = file.projects[0];
  // Which child renames last is open, but each ends with k = 39, so only "Project 0.39" or
  // "Project 1.39" may remain; a lower number would mean that an older title came back.
  EXPECT_TRUE(project.title == project_title(0, kTopics - 1) || project.title == project_title(1, kTopics - 1))
      << project.title;
  EXPECT_EQ(project.topics.size(), size_t(2 * kTopics));
  EXPECT_EQ(project.pinned_topics.size(), size_t(2 * kTopics));
  EXPECT_EQ(file.global_topics.size(), size_t(2 * kTopics));
  TopicStringMap titles = LoadTopicTitles(root, std::chrono::seconds(60));
  // A blank root selects the global side files.
  TopicStringMap global_titles = LoadTopicTitles("", std::chrono::seconds(60));
  TopicInt64Map created = LoadTopicCreatedAts(root, std::chrono::seconds(60));
  for (int child = 0; child < 2; ++child)
    for (int k = 0; k < kTopics; ++k) {
      const std::string topic = id(child, k);
      EXPECT_TRUE(ContainsDesktopString(project.topics, topic)) << topic;
      EXPECT_TRUE(ContainsDesktopString(project.pinned_topics, topic)) << topic;
      EXPECT_TRUE(ContainsDesktopString(file.global_topics, gid(child, k))) << gid(child, k);
      EXPECT_EQ(titles[topic], "Title " + topic);
      EXPECT_EQ(global_titles[gid(child, k)], "Global " + gid(child, k));
      EXPECT_EQ(created[topic], 1000 + k);
    }
}

}  // namespace
}  // namespace kestrune::desktop
