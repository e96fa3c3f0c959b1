// Many callers changing one project's topics at once: indexing, renaming and pinning
// from eight threads loses no topic, title or pin.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "desktop/projects_file.h"
#include "desktop/state_test_util.h"
#include "desktop/topic_files.h"

namespace kestrune::desktop {
namespace {

class TopicConcurrencyTest : public testing::PrivateRootsTest {};

// The threads never share a topic but do share the project's files, so a missing entry at the end
// means that one read-modify-write overwrote another.
TEST_F(TopicConcurrencyTest, EightThreadsOnOneProjectLoseNothing) {
  constexpr int kThreads = 8, kTopics = 6;
  std::string root = dir_.Join("project");
  std::filesystem::create_directories(root);
  auto id = [](int t, int k) { return "t" + std::to_string(t) + "_" + std::to_string(k); };
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start: each writes its own element without a
  // lock, and the expectations stay on the main thread.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the captured references stay good because
    // the threads are joined in this scope.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kTopics; ++k) {
        std::string topic = id(t, k);
        Error err = EnsureTopicIndexed("project", root, topic, "", "auto");
        // Each step runs only if the ones before it succeeded, so the recorded failure is the
        // thread's first.
        if (!err) err = SetTopicTitleWithSource(root, topic, "Title " + topic, "manual");
        if (!err) err = SetTopicCreatedAt(root, topic, 1000 + k);
        if (!err)
          err = UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
            // The pin is added to the list in the f handed to this callback. Working from a list
            // loaded beforehand could write back a state without other threads' pins.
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
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  DesktopProjectFile file = LoadProjectsFile();
  ASSERT_EQ(file.projects.size(), 1u);
  TopicStringMap titles = LoadTopicTitles(root, std::chrono::seconds(10));
  TopicStringMap sources = LoadTopicTitleSources(root, std::chrono::seconds(10));
  TopicInt64Map created = LoadTopicCreatedAts(root, std::chrono::seconds(10));
  // 8 threads with 6 topics make 48 entries. The exact size also catches duplicates, which the
  // membership checks below would let pass.
  EXPECT_EQ(file.projects[0].topics.size(), size_t(kThreads * kTopics));
  EXPECT_EQ(file.projects[0].pinned_topics.size(), size_t(kThreads * kTopics));
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kTopics; ++k) {
      std::string topic = id(t, k);
      EXPECT_TRUE(ContainsDesktopString(file.projects[0].topics, topic)) << topic;
      EXPECT_TRUE(ContainsDesktopString(file.projects[0].pinned_topics, topic)) << topic;
      EXPECT_EQ(titles[topic], "Title " + topic);
      EXPECT_EQ(sources[topic], "manual");
      EXPECT_EQ(created[topic], 1000 + k);
    }
}

}  // namespace
}  // namespace kestrune::desktop
