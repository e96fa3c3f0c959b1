// Saves from many threads at once, within the same second.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/attachments.h"
#include "fileutil/test_util.h"

namespace kestrune::control {
namespace {

using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;

// Many saves at once within the same second: each gets its own name and file.
TEST(AttachmentSave, ConcurrentSavesStayUnique) {
  TempDir root;
  constexpr int kThreads = 16, kEach = 20;
  std::vector<std::vector<std::string>> names(kThreads);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = SaveAttachmentBytesInRoot(root.path(), "n.txt", std::to_string(t * kEach + i));
          if (r)
            names[t].push_back(*r);
          else
            ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> unique;
  std::set<std::string> contents;
  for (const auto& list : names) {
    for (const auto& n : list) {
      unique.insert(n);
      contents.insert(ReadFileOrDie(root.Join(n)));
    }
  }
  EXPECT_EQ(unique.size(), size_t{kThreads * kEach});
  EXPECT_EQ(contents.size(), size_t{kThreads * kEach});
  EXPECT_EQ(ListNames(root.Join(std::string(kAttachmentDir))).size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace kestrune::control
