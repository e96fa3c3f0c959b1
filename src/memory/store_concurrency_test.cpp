// Saves, archives and searches from several threads at once over one store: the
// per-directory lock must keep every index line, and nothing may race (this file
// also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "memory/store.h"
#include "memory/tools.h"

namespace kestrune::memory {
namespace {

using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;

TEST(StoreConcurrency, ParallelSavesAndArchivesKeepTheIndex) {
  fileutil::testing::TempDir tmp;
  Store store = StoreFor(tmp.path(), "/w/app");
  tool::ToolPtr recall = NewRecallTool(store);
  constexpr int kWriters = 4, kEach = 9;
  std::atomic<bool> done{false};
  // A reader searching all the while sees whole files or none.
  std::thread reader([&] {
    while (!done.load()) {
      tool::ExecuteResult r = recall->Execute(Context::Background(), R"({"operation":"search","query":"m"})");
      EXPECT_FALSE(r.err) << r.err.Text();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&store, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = Sprintf("m-%d-%d", w, i);
        EXPECT_FALSE(store.Save({.name = name, .description = name, .body = "b"}).err);
        if (i % 3 == 0) {
          EXPECT_FALSE(store.Archive(name).err);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done.store(true);
  reader.join();
  size_t kept = kWriters * (kEach - kEach / 3);
  size_t lines = 0;
  for (const std::string& line : strings::Split(ReadFileOrDie(filepath::Join(store.dir, "MEMORY.md")), "\n")) {
    lines += strings::HasPrefix(line, "- [m ");
  }
  EXPECT_EQ(lines, kept);
  EXPECT_EQ(store.List().size(), kept);
  EXPECT_EQ(ListNames(filepath::Join(store.dir, ".archive")).size(), static_cast<size_t>(kWriters * (kEach / 3)));
}

}  // namespace
}  // namespace kestrune::memory
