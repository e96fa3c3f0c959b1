// The snapshots on their own: built from a double of the host's snapshotter (or none)
// and an interval, they choose whose save runs, keep saving until a turn ends, route a
// rewrite through the writer set and serialise what runs in their transaction.
#include "control/session_snapshots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "control/collaborators.h"
#include "control/test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::control {
namespace {

// The host's snapshotter: counts its saves, answers activity with the error it is
// given and, once it has autosaved `stop_after` times, ends the turn it saves for.
class CountingSnapshotter final : public Snapshotter {
 public:
  CountingSnapshotter(CancelFunc end_turn, int stop_after) : end_turn_(std::move(end_turn)), stop_after_(stop_after) {}
  void Autosave(const Context&) override {
    if (++autosaves == stop_after_) end_turn_();
  }
  Error SnapshotActivity(const Context&) override {
    ++activity;
    return activity_err;
  }
  std::atomic<int> autosaves{0};
  std::atomic<int> activity{0};
  Error activity_err;

 private:
  CancelFunc end_turn_;
  const int stop_after_;
};

TEST(SessionSnapshots, AutosaveGoesThroughTheHostUntilTheTurnEnds) {
  auto turn = WithCancel(Context::Background());
  auto host = std::make_shared<CountingSnapshotter>(turn.cancel, 3);
  SessionSnapshots snaps(host, std::chrono::nanoseconds(1));
  int own = 0;
  snaps.AutosaveUntilDone(turn.ctx, [&] {
    ++own;
    return Error{};
  });
  EXPECT_EQ(host->autosaves.load(), 3);
  EXPECT_EQ(own, 0);
}

TEST(SessionSnapshots, AutosaveWithoutHostKeepsSavingPastAFailure) {
  auto turn = WithCancel(Context::Background());
  SessionSnapshots snaps(nullptr, std::chrono::nanoseconds(1));
  int own = 0;
  snaps.AutosaveUntilDone(turn.ctx, [&] {
    if (++own == 3) turn.cancel();
    return own == 1 ? Error::New("disk full") : Error{};
  });
  EXPECT_EQ(own, 3);

  // A turn already over saves nothing.
  auto done = WithCancel(Context::Background());
  done.cancel();
  int late = 0;
  snaps.AutosaveUntilDone(done.ctx, [&] {
    ++late;
    return Error{};
  });
  EXPECT_EQ(late, 0);
}

TEST(SessionSnapshots, ActivityIsTheHostsWhenThereIsOneAndItsErrorIsKept) {
  auto host = std::make_shared<CountingSnapshotter>([] {}, 0);
  host->activity_err = Error::New("host refused");
  SessionSnapshots with_host(host, std::chrono::seconds(1));
  int own = 0;
  auto own_step = [&] {
    ++own;
    return Error::New("own failed");
  };
  Error err = with_host.SnapshotActivity(own_step);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "host refused");
  EXPECT_EQ(host->activity.load(), 1);
  EXPECT_EQ(own, 0);

  SessionSnapshots alone(nullptr, std::chrono::seconds(1));
  err = alone.SnapshotActivity(own_step);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "own failed");
  EXPECT_EQ(own, 1);
}

TEST(SessionSnapshots, RewritesGoThroughTheWriterSetAndSnapshotsNever) {
  fileutil::testing::TempDir dir;
  auto session = agent::NewSessionWithMessages({testing::Msg("system", "sys"), testing::Msg("user", "hello")});
  SessionSnapshots snaps(nullptr, std::chrono::seconds(1));
  std::vector<std::string> written;
  snaps.SetSaveRewrite([&](agent::Session& s, std::string_view path) {
    EXPECT_EQ(&s, session.get());
    written.emplace_back(path);
    return Error::New("rewrite refused");
  });

  const std::string plain = dir.Join("plain.jsonl");
  ASSERT_FALSE(snaps.Save(*session, plain, /*rewrite=*/false));
  EXPECT_TRUE(written.empty());
  auto loaded = agent::LoadSession(plain);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ((*loaded)->Snapshot().size(), 2u);

  const std::string rewritten = dir.Join("rewritten.jsonl");
  Error err = snaps.Save(*session, rewritten, /*rewrite=*/true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "rewrite refused");
  EXPECT_EQ(written, std::vector<std::string>{rewritten});
  EXPECT_FALSE(fileutil::testing::Exists(rewritten));

  // Without a writer the store's own rewrite reaches disk.
  snaps.SetSaveRewrite(nullptr);
  ASSERT_FALSE(snaps.Save(*session, rewritten, /*rewrite=*/true));
  auto again = agent::LoadSession(rewritten);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ((*again)->Snapshot().size(), 2u);
}

TEST(SessionSnapshots, TheStepBeforeASummaryWaitRunsOnlyWhenSet) {
  SessionSnapshots snaps(nullptr, std::chrono::seconds(1));
  snaps.RunBeforeSummaryWait();
  int ran = 0;
  snaps.SetBeforeSummaryWait([&] { ++ran; });
  snaps.RunBeforeSummaryWait();
  snaps.RunBeforeSummaryWait();
  EXPECT_EQ(ran, 2);
  snaps.SetBeforeSummaryWait(nullptr);
  snaps.RunBeforeSummaryWait();
  EXPECT_EQ(ran, 2);
}

TEST(SessionSnapshots, TransactionsDoNotInterleave) {
  SessionSnapshots snaps(nullptr, std::chrono::seconds(1));
  std::promise<void> entered, release, second_started;
  std::atomic<bool> first_left{false};
  std::thread first([&] {
    Error err = snaps.Transaction([&] {
      entered.set_value();
      release.get_future().wait();
      first_left = true;
      return Error{};
    });
    EXPECT_FALSE(err);
  });
  entered.get_future().wait();
  std::thread second([&] {
    second_started.set_value();
    Error err = snaps.Transaction([&] {
      // Only once the first transaction is over.
      EXPECT_TRUE(first_left.load());
      return Error::New("second");
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "second");
  });
  // The second is on its way in while the first still holds the transaction.
  second_started.get_future().wait();
  release.set_value();
  first.join();
  second.join();
}

}  // namespace
}  // namespace kestrune::control
