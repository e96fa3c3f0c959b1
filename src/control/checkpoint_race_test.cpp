// Writer edits of a real executor racing session rebinds, turn begins, direct
// rebinds of the manager and provenance reads: every write is journalled or refused
// with a reason, every receipt route is settled or dropped, and a provenance read
// that says its binding held saw the epoch the binding still has.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/binding_publication.h"
#include "control/checkpoint_test_util.h"
#include "control/session_checkpoints.h"

namespace kestrune::control {
namespace {

using testing::CheckpointFixture;

bool KnownRefusal(const std::string& output) {
  for (std::string_view reason : {"checkpoint store changed before writer snapshot",
                                  "checkpoint store changed while opening direct-writer checkpoint"}) {
    if (output.find(reason) != std::string::npos) return true;
  }
  return false;
}

TEST(CheckpointRace, WritersRebindsAndBegins) {
  CheckpointFixture c;
  std::string other = c.tmp.Join("20260101-000001.000000000-b.jsonl");
  constexpr int kWriters = 2;
  constexpr int kWrites = 30;
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::vector<std::string> unexpected;
  std::mutex mu;

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        std::string name = "w" + std::to_string(w) + ".txt";
        std::string output = c.Write(Sprintf("call-%d-%d", w, i), name, Sprintf("%d\n", i));
        if (!output.starts_with("blocked")) {
          written++;
        } else if (!KnownRefusal(output)) {
          std::lock_guard lock(mu);
          unexpected.push_back(output);
        }
      }
    });
  }
  // Through the controller: the lifecycle and lease order the binding changes and
  // begins with the writers.
  std::thread controller([&] {
    for (int i = 0; !done.load(); ++i) {
      EXPECT_FALSE(c.f->ctl->Publication().Publish(nullptr, i % 2 ? other : c.session_path, false));
      c.f->ctl->Checkpointing().Begin("turn");
    }
  });
  // Straight at the manager, without the lifecycle: these land inside writer edits.
  std::thread manager([&] {
    while (!done.load()) {
      c.manager().rebind("", c.ws, "");
      auto snap = c.manager().provenanceSnapshot();
      if (snap.Current) {
        EXPECT_LE(snap.ControllerEpoch, c.manager().restoreBinding().epoch);
      }
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  controller.join();
  manager.join();

  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  // How many writes got between the rebinds depends on the machine's timing (a loaded
  // one can refuse all sixty for a store changed under them); what must hold is that
  // the race left nothing behind that refuses the next write.
  std::string after = c.Write("call-after", "after.txt", "after\n");
  EXPECT_FALSE(after.starts_with("blocked")) << after << " (" << written.load() << " written in the race)";
  EXPECT_EQ(c.manager().receiptRoutesForTest(), 0u);
}

// Provenance reads racing turn begins on another task: a read that reports its
// binding current saw exactly the turns that binding's epoch counts (one epoch for
// the first binding, one per begin).
TEST(CheckpointRace, ProvenanceReadsBesideBegins) {
  CheckpointFixture c;
  constexpr int kTurns = 40;
  std::atomic<bool> done{false};
  std::thread begins([&] {
    for (int i = 0; i < kTurns; ++i) c.f->ctl->Checkpointing().Begin("turn");
    done = true;
  });
  uint64_t last = 0;
  while (!done.load()) {
    auto snap = c.f->ctl->ProvenanceSnapshots()->CheckpointProvenanceSnapshot();
    EXPECT_GE(snap.ControllerEpoch, last);
    last = snap.ControllerEpoch;
    if (snap.Current) {
      EXPECT_EQ(snap.Journal.turns.size(), snap.ControllerEpoch - 1);
    }
  }
  begins.join();
  EXPECT_EQ(c.f->ctl->Checkpoints().size(), static_cast<size_t>(kTurns));
}

}  // namespace
}  // namespace kestrune::control
