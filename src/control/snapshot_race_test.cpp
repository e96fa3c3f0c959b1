#include <gtest/gtest.h>

#include <thread>

#include "agent/store/session_store.h"
#include "control/session_lifecycle.h"
#include "control/test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::control {
namespace {

using testing::Fixture;
using testing::Msg;

// Snapshots from several tasks while the conversation is replaced under them: every
// save lands in the file bound at that moment, and the last one holds what is in
// memory.
TEST(SnapshotRace, SavesBesideNewSessionsAndRebinds) {
  fileutil::testing::TempDir dir;
  ControllerOptions opts;
  opts.SystemPrompt = "sys";
  opts.SessionDir = dir.path();
  opts.Label = "race";
  Fixture f(std::move(opts));
  f.ctl->Lifecycle().EnsureSessionPath();
  std::vector<std::thread> savers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        f.agent->Session()->Add(Msg("user", "t" + std::to_string(t) + "-" + std::to_string(i)));
        if (Error err = i % 2 == 0 ? f.ctl->Snapshot() : f.ctl->SnapshotActivity()) {
          ADD_FAILURE() << err.Text();
          failures++;
        }
      }
    });
  }
  std::thread resetter([&] {
    for (int i = 0; i < 5; ++i) {
      if (Error err = f.ctl->NewSession()) ADD_FAILURE() << err.Text();
    }
  });
  for (auto& s : savers) s.join();
  resetter.join();
  // The last reset may have come after every saver's message, and an empty
  // conversation is not written: one more message gives the last save content.
  f.agent->Session()->Add(Msg("user", "last"));
  ASSERT_FALSE(f.ctl->Snapshot());
  auto stored = agent::LoadSession(f.ctl->SessionPath());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)->Snapshot().size(), f.ctl->History().size());
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kestrune::control
