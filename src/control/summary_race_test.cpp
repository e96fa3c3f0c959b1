// A summary holds the snapshot transaction through its model call: snapshots, tree
// listings and turns that come meanwhile wait for it or are refused, and nothing
// reads the transcript half rewritten.
#include <gtest/gtest.h>

#include <thread>

#include "control/branch_test_util.h"

namespace kestrune::control {
namespace {

using testing::Branching;
using testing::Contents;
using testing::FileContents;

TEST(SummaryRace, SnapshotsAndListingsMeanwhile) {
  Branching b;
  provider::testing::Reply gist;
  gist.pieces = {testing::Answer("the gist")};
  b.Script(2, gist);
  b.Turns(2);
  std::atomic<bool> done{false};
  Error summary;
  std::thread summarizer([&] {
    summary = b.ctl().SummarizeUpTo(Context::Background(), 1);
    done.store(true);
  });
  std::vector<Error> snapshots;
  std::vector<std::string> trees;
  for (int i = 0; i < 20 && !done.load(); ++i) {
    snapshots.push_back(b.ctl().Snapshot());
    trees.push_back(b.ctl().BranchTreeText());
  }
  summarizer.join();
  ASSERT_FALSE(summary) << summary.Text();
  for (const auto& err : snapshots) EXPECT_FALSE(err) << err.Text();
  for (const auto& tree : trees) EXPECT_TRUE(tree.starts_with("branches:\n")) << tree;
  ASSERT_FALSE(b.ctl().Snapshot());
  EXPECT_EQ(FileContents(b.main), Contents(b.ctl().History()));
  EXPECT_EQ(Contents(b.ctl().History()).size(), 4u);
}

}  // namespace
}  // namespace kestrune::control
