// The projection across processes: two processes that find it stale both rebuild it,
// and a writer killed with SIGKILL mid-write leaves the old file or the new one, never
// a torn one; either way the next search uses it or rebuilds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/format.h"
#include "base/json.h"
#include "fileutil/test_children.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search.h"
#include "knowledge/search/search_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::Query;
using testing::SearchClassifier;
using testing::SearchWorld;

// A second service over the world's store, as another process of the program opens it.
std::unique_ptr<Service> OpenAgain(const std::string& state_dir) {
  auto store = OpenForStateDir(state_dir);
  if (!store) return nullptr;
  ServiceHooks hooks = assembly::Hooks();
  hooks.classify_sensitive_text = SearchClassifier();
  auto service = NewService(std::move(*store), std::move(hooks));
  return service ? std::move(*service) : nullptr;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Populate(SearchWorld& world, int items) {
  world.AddSource("s1");
  for (int i = 0; i < items; ++i) {
    world.Add("knowledge_item",
              SearchWorld::Item(Sprintf("i-%03d", i), "ocean", Sprintf("ocean notes number %d %s", i, std::string(200, 'w')), {"s1"}));
  }
  world.Commit();
}

TEST(SearchProjectionProcesses, TwoStaleSearchersBothRebuild) {
  SearchWorld world;
  Populate(world, 20);
  ASSERT_TRUE(world.Run(Query("ocean")));
  world.Add("knowledge_item", SearchWorld::Item("i-new", "ocean", "ocean new", {"s1"}));
  world.Commit();
  ASSERT_FALSE(ReadSearchIndexStatus(world.service()).current);
  const std::string dir = world.state_dir();
  auto outcomes = fileutil::testing::RunChildren(2, [&](int, int out) {
    auto service = OpenAgain(dir);
    if (!service) return 2;
    auto got = Search(*service, Query("ocean"));
    if (!got) return 3;
    fileutil::testing::Report(out, Sprintf("%d", static_cast<int>(got->plan.matched_count)));
    return 0;
  });
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.exited_zero());
    ASSERT_EQ(o.lines, std::vector<std::string>{"21"});
  }
  EXPECT_TRUE(ReadSearchIndexStatus(world.service()).current);
  EXPECT_TRUE(ParseJson(ReadFileBytes(world.ProjectionPath())));
}

TEST(SearchProjectionProcesses, AKilledWriterLeavesAWholeFile) {
  SearchWorld world;
  Populate(world, 200);
  const std::string dir = world.state_dir();
  const std::string path = world.ProjectionPath();
  std::mt19937 rng(158);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Make the file stale so that the child's search rewrites it.
    world.Add("knowledge_item", SearchWorld::Item(Sprintf("i-round-%d", round), "ocean", "ocean", {"s1"}));
    world.Commit();
    const bool had_file = std::filesystem::exists(path);
    const std::string before = had_file ? ReadFileBytes(path) : "";
    fileutil::testing::ChildOutcome o = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          auto service = OpenAgain(dir);
          if (!service) return 2;
          fileutil::testing::Report(out, "searching");
          for (;;) {
            std::filesystem::remove(path);
            (void)Search(*service, Query("ocean"));
          }
        },
        20000, rng);
    ASSERT_TRUE(o.killed() || o.exited_zero());
    if (std::filesystem::exists(path)) {
      auto parsed = ParseJson(ReadFileBytes(path));
      ASSERT_TRUE(parsed) << "a torn projection file";
    }
    auto got = world.Run(Query("ocean"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->plan.matched_count, 201 + round);
    EXPECT_TRUE(ReadSearchIndexStatus(world.service()).current);
  }
}

}  // namespace
}  // namespace kestrune::knowledge::search
