// Selective reject while the session binding moves, also under ThreadSanitizer:
// racing rebinds, previews and applies racing rebinds, and an apply held inside its
// transaction while a snapshot adopts the transcript another process wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "control/checkpoint_manager.h"
#include "control/reject_test_util.h"
#include "control/session_checkpoints.h"
#include "provenance/reject_transaction.h"

namespace kestrune::control {
namespace {

using testing::Msg;
using testing::RejectSession;
using testing::RejectWorld;

using testing::kBound;

// Rebinds of one binding at once, none holding the lease, the way binding changes of
// a snapshot do: whichever wins, the service left installed is open.
TEST(RejectRace, RacingRebindsNeverInstallARetiredService) {
  RejectWorld w;
  auto lease = mutation::NewLease();
  auto manager = std::make_shared<CheckpointManager>(lease);
  manager->rebind(w.tmp.Join("20260101-000000.000000000-a.ckpt"), w.ws, w.path);
  SelectiveReject reject(lease, manager, w.ws);
  auto unused = [](std::string_view, std::string_view,
                   std::string_view) -> Result<provenance::RejectSnapshotAuthority> {
    return Fail(Error::New("no preview is asked for"));
  };
  ASSERT_FALSE(reject.Configure(unused, w.path));
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> rebinds;
    for (int i = 0; i < 3; ++i) rebinds.emplace_back([&] { reject.Rebind(w.path); });
    for (auto& t : rebinds) t.join();
    auto installed = reject.rejectServiceSnapshot();
    ASSERT_TRUE(installed) << "round " << round;
    EXPECT_FALSE(installed->isClosed()) << "round " << round;
  }
  EXPECT_EQ(lease->BlockedRecoveryID(), "");
}

// Every outcome a preview or an apply may meet while the binding moves under it.
bool expectedEnding(const Result<provenance::RejectResult>& r) {
  if (!r) return true;  // a preview made stale or a service gone: refused up front
  return r->outcome == "applied" || r->outcome == "stale" || r->outcome == "incomplete";
}

TEST(RejectRace, PreviewsAndAppliesRacingRebinds) {
  RejectWorld w;
  RejectSession s(w);
  ASSERT_FALSE(s.Configure());
  ASSERT_TRUE(s.BeginTurn());
  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0}, applied{0}, unexpected{0};
  std::thread user([&] {
    while (!stop) {
      auto preview = s.Preview();
      if (!preview) {
        attempts++;
        continue;
      }
      auto result = s.ctl().Rejector()->ApplyRejectHunk("tab-1", preview->id, false);
      attempts++;
      if (!expectedEnding(result)) unexpected++;
      if (!result || result->outcome != "applied") continue;
      applied++;
      // The agent writes its line again, holding the lease as every writer does.
      auto held = s.lease()->Acquire(Context::Background(), "agent-writer");
      if (!held) break;
      fileutil::testing::WriteFileOrDie(w.ws + "/a.txt", testing::kRejectCurrent);
    }
  });
  for (int i = 0; i < 20; ++i) {
    // One attempt at least runs whole between two rebinds; others meet one.
    const int mark = attempts.load();
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (attempts.load() < mark + 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (i % 2 == 0) {
      s.ctl().SetSessionPath(w.path);
    } else {
      // A binding change without the lease, as adopting a transcript makes.
      s.ctl().selectiveReject()->RetireBeforeRebind();
      s.ctl().selectiveReject()->Rebind(w.path);
    }
    s.BeginTurn();
  }
  stop = true;
  user.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(applied.load(), 0);
  EXPECT_EQ(s.lease()->BlockedRecoveryID(), "");
  EXPECT_FALSE(std::filesystem::exists(w.IntentPath(w.path)));
  const std::string file = w.File();
  EXPECT_TRUE(file == w.before || file == testing::kRejectCurrent) << file;
}

void AppendLines(const std::string& path, const std::vector<provider::Message>& messages) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  for (const auto& m : messages) out << MustMarshal(Json(m)) << "\n";
}

// Adopting a transcript rebinds without the lease. An apply holding the lease inside
// its transaction (the file replaced, its receipt not yet recorded) finishes first:
// the next service finds no intent to judge, and the receipt is recorded once.
TEST(RejectRace, AnApplyInsideItsTransactionOutlastsAnAdoptedTranscript) {
  RejectWorld w;
  RejectSession s(w);
  std::promise<void> inside_promise;
  std::shared_future<void> inside = inside_promise.get_future().share();
  std::promise<void> go_on;
  std::shared_future<void> proceed = go_on.get_future().share();
  std::atomic<bool> hold{true};
  s.ctl().selectiveReject()->setServiceOptionsForTest([&](provenance::ServiceOptions& o) {
    o.hooks.transaction = [&](provenance::rejectTransactionOps& ops) {
      if (!hold.exchange(false)) return;
      ops.record = [&, record = ops.record](const checkpoint::EditReceipt& receipt) {
        inside_promise.set_value();
        proceed.wait_for(kBound);
        return record(receipt);
      };
    };
  });
  ASSERT_FALSE(s.Configure());
  ASSERT_TRUE(s.BeginTurn());
  s.f->agent->Session()->Add(Msg("user", "question"));
  s.f->agent->Session()->Add(Msg("assistant", "answer"));
  ASSERT_FALSE(s.ctl().Snapshot());

  auto preview = s.Preview();
  ASSERT_TRUE(preview) << preview.error().Text();
  auto apply =
      std::async(std::launch::async, [&] { return s.ctl().Rejector()->ApplyRejectHunk("tab-1", preview->id, false); });
  ASSERT_EQ(inside.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(w.File(), w.before);  // replaced, not yet recorded

  AppendLines(w.path, {Msg("user", "from the other window"), Msg("assistant", "its answer")});
  s.f->agent->Session()->Replace(s.f->agent->Session()->Snapshot());
  auto snapshot = std::async(std::launch::async, [&] { return s.ctl().Snapshot(); });
  // The adoption waits for the transaction; a short look is enough to see it held.
  EXPECT_EQ(snapshot.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Nothing judged the intent meanwhile: it is on disk and its receipt unrecorded.
  const std::string dir = std::filesystem::path(w.IntentPath(w.path)).parent_path();
  auto intent = (*provenance::OpenRejectIntentStore(dir))->Load();
  ASSERT_TRUE(intent && *intent) << (intent ? "no intent" : intent.error().Text());
  EXPECT_FALSE(s.Receipt((*intent)->receipt_id));
  go_on.set_value();

  ASSERT_EQ(apply.wait_for(kBound), std::future_status::ready);
  auto result = apply.get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->outcome, "applied") << result->reason;
  ASSERT_EQ(snapshot.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(snapshot.get());
  EXPECT_EQ(s.ctl().History().size(), 5u);  // the other window's messages were adopted

  int recorded = 0;
  for (const auto& r : s.ctl().Checkpointing().Manager()->journal().receipts)
    recorded += r.receipt_id == result->receipt_id;
  EXPECT_EQ(recorded, 1);
  EXPECT_FALSE(std::filesystem::exists(w.IntentPath(w.path)));
  EXPECT_EQ(s.lease()->BlockedRecoveryID(), "");
  // The new binding's service is installed and serves previews.
  fileutil::testing::WriteFileOrDie(w.ws + "/a.txt", testing::kRejectCurrent);
  EXPECT_TRUE(s.Preview());
}

}  // namespace
}  // namespace kestrune::control
