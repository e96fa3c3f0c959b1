// Memory writes from several tasks at once while others read the current set and
// take the pending notes: no note is lost or shown twice, and every write lands.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "control/memory_manager.h"
#include "fileutil/test_util.h"

namespace kestrune::control {
namespace {

TEST(MemoryRace, WritesReadsAndDrains) {
  fileutil::testing::TempDir work;
  fileutil::testing::WriteFileOrDie(work.Join("AGENTS.md"), "rules\n", 0644);
  MemoryManager manager;
  manager.replace(std::make_shared<const memory::Set>(memory::Load(work.path(), "")));
  // 4 writers with 8 notes each make 32 notes. The even ones (16) go through quickAdd and also
  // land in the document; the odd ones (16) are queued as notes alone.
  constexpr int kWriters = 4, kNotes = 8;
  std::atomic<bool> done{false};
  // Needs no lock: the reader thread alone appends to it until it is joined, and the test's own
  // thread does so afterwards.
  std::vector<std::string> drained;
  std::thread reader([&] {
    while (!done.load()) {
      auto set = manager.current();
      EXPECT_NE(set, nullptr);
      for (auto& note : manager.drainPending()) drained.push_back(std::move(note));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kNotes; ++i) {
        if (i % 2 == 0) {
          EXPECT_TRUE(manager.quickAdd("project", "note " + std::to_string(w) + "-" + std::to_string(i)));
        } else {
          manager.queue("queued " + std::to_string(w) + "-" + std::to_string(i));
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done.store(true);
  reader.join();
  // Picks up what was written after the reader's last drain. Without this the count could fall
  // short though no note was lost.
  for (auto& note : manager.drainPending()) drained.push_back(std::move(note));
  EXPECT_EQ(drained.size(), size_t(kWriters * kNotes));
  std::sort(drained.begin(), drained.end());
  // Each text carries its writer and number, so two equal neighbours after sorting can only be one
  // note handed out twice.
  EXPECT_EQ(std::adjacent_find(drained.begin(), drained.end()), drained.end());
  const std::string& body = manager.current()->docs.at(0).body;
  for (int w = 0; w < kWriters; ++w) {
    // Steps by 2 because the odd notes were queued and never written to the document.
    for (int i = 0; i < kNotes; i += 2) {
      EXPECT_NE(body.find("- note " + std::to_string(w) + "-" + std::to_string(i)), std::string::npos)
          << body;
    }
  }
}

}  // namespace
}  // namespace kestrune::control
