// Applying a reject over a real workspace, a real intent journal and a real
// checkpoint journal: what each ending leaves on disk, in the journal and on the
// lease, and that a reject cut short is finished by the next service of the session.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "base/context.h"
#include "base/hash.h"
#include "base/json.h"
#include "checkpoint/store.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "provenance/reject_fixtures.h"
#include "provenance/reject_plan.h"
#include "provenance/reject_recovery.h"
#include "provenance/reject_service.h"

namespace kestrune::provenance {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using testing::FailureOf;
using testing::NumberedLines;
using testing::ResolveFromDisk;
using testing::Workspace;

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = NumberedLines(10, "l");
    current_ = before_;
    current_.insert(current_.find("l2\n"), "agent-a\n");
    WriteFileOrDie(ws_.path() + "/a.txt", current_);
    journal_ = checkpoint::Store::NewWithTranscriptAndLease(ckpt(), ws_.path(), "", nullptr);
    journal_->Begin(1, "fix", 0);
  }
  std::string ckpt() const { return tmp_.Join("session.ckpt"); }

  Result<std::unique_ptr<Service>> Build(rejectServiceHooks hooks = {}) {
    ServiceOptions options;
    options.hooks = std::move(hooks);
    options.open_intents = [this](const std::string& dir) { return openRejectIntentStoreWithOps(dir, ops_); };
    return NewService(
        lease_, ckpt(),
        [this](std::string_view tab, std::string_view, std::string_view) {
          return ResolveFromDisk(ws_, before_, std::string(tab));
        },
        [this](const checkpoint::WriteReceipt& r) -> Result<bool> {
          if (record_fault_) return std::unexpected(record_fault_);
          checkpoint::DurableResult d = journal_->RecordUserAuthorizedReceipt(r);
          if (d.err) return std::unexpected(d.err);
          return d.durable;
        },
        []() -> Result<int64_t> { return 1; },
        [this](std::string_view id) -> Result<std::optional<checkpoint::WriteReceipt>> {
          checkpoint::LookupResult l = journal_->LookupReceipt(id);
          if (l.err) return std::unexpected(l.err);
          if (!l.found) return std::nullopt;
          return l.receipt;
        },
        [this]() -> Result<RejectRecoveryAuthority> {
          std::string id = ws_.Identity();
          return RejectRecoveryAuthority{ws_.path(), RejectRootToken(id), id, "session-1"};
        },
        options);
  }

  // The id of a stored preview of the agent's one hunk.
  std::string Preview(Service& service) {
    auto fresh = ResolveFromDisk(ws_, before_);
    EXPECT_TRUE(fresh && fresh->hunk_result.hunks.size() == 1);
    auto p = service.PreviewReject("tab-1", fresh->hunk_result.snapshot_id, fresh->hunk_result.hunks[0].id);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? p->id : "";
  }

  bool IntentOnDisk() const { return std::filesystem::exists(ckpt() + "/" + std::string(kRejectIntentFile)); }

  fileutil::testing::TempDir tmp_;
  Workspace ws_;
  std::string before_, current_;
  std::unique_ptr<checkpoint::Store> journal_;
  std::shared_ptr<mutation::Lease> lease_ = mutation::NewLease();
  rejectIntentStoreOps ops_ = defaultRejectIntentStoreOps();
  Error record_fault_;
};

TEST_F(Apply, RemovesTheHunkAndRecordsTheUsersReceipt) {
  auto service = *Build();
  std::string p = Preview(*service);
  auto result = service->ApplyReject("tab-1", p, false);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->outcome, kRejectApplied) << result->reason;
  EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), before_);
  EXPECT_EQ(result->result, checkpoint::fingerprintBytes(before_));
  EXPECT_FALSE(IntentOnDisk());
  checkpoint::LookupResult l = journal_->LookupReceipt(result->receipt_id);
  ASSERT_TRUE(l.found);
  EXPECT_EQ(l.receipt.tool, kRejectTool);
  EXPECT_EQ(l.receipt.origin, "user-authorized");
  EXPECT_EQ(l.receipt.after, checkpoint::fingerprintBytes(before_));
  // The preview was single-use.
  EXPECT_FALSE(service->ApplyReject("tab-1", p, false));
}

TEST_F(Apply, EndingsThatLeaveTheFileAlone) {
  {
    auto service = *Build();
    std::string p = Preview(*service);
    WriteFileOrDie(ws_.path() + "/a.txt", current_ + "typed later\n");
    auto result = *service->ApplyReject("tab-1", p, false);
    EXPECT_EQ(result.outcome, kRejectStale);
    EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), current_ + "typed later\n");
    WriteFileOrDie(ws_.path() + "/a.txt", current_);
  }
  {
    auto service = *Build();
    std::string p = Preview(*service);
    service->Close();
    auto result = *service->ApplyReject("tab-1", p, false);
    EXPECT_EQ(result.outcome, kRejectStale);
    EXPECT_EQ(result.reason, "session authority changed");
  }
  {
    ops_.sync_file = [](fileutil::File&) { return Error::New("disk full"); };
    auto service = *Build();
    std::string p = Preview(*service);
    auto result = *service->ApplyReject("tab-1", p, false);
    EXPECT_EQ(result.outcome, kRejectIncomplete);
    EXPECT_EQ(result.reason, "persist intent: fsync selective reject intent: disk full");
    EXPECT_FALSE(IntentOnDisk());
    EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), "");
    ops_ = defaultRejectIntentStoreOps();
  }
  EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), current_);
}

// The receipt cannot be recorded after the file was replaced: the lease blocks every
// later taker, and the next service of the session records the receipt and lifts
// nothing the failure set (the block lasts with the lease).
TEST_F(Apply, AFailureAfterTheReplaceBlocksAndIsFinishedOnRestart) {
  std::string recovery, receipt;
  {
    record_fault_ = Error::New("journal is read-only");
    auto service = *Build();
    std::string p = Preview(*service);
    auto result = *service->ApplyReject("tab-1", p, false);
    EXPECT_EQ(result.outcome, kRejectRecoveryRequired);
    EXPECT_EQ(result.reason, "record receipt: journal is read-only");
    recovery = result.recovery_id;
    receipt = result.receipt_id;
    EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), recovery);
    EXPECT_FALSE(mutation::Acquire(lease_.get(), Context::Background(), "agent-writer"));
    EXPECT_TRUE(IntentOnDisk());
    EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), before_);
  }
  record_fault_ = {};
  lease_ = mutation::NewLease();  // the workspace's tabs were all closed
  auto service = Build();
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_FALSE(IntentOnDisk());
  EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), "");
  checkpoint::LookupResult l = journal_->LookupReceipt(receipt);
  ASSERT_TRUE(l.found);
  EXPECT_EQ(l.receipt.after, checkpoint::fingerprintBytes(before_));
}

// A process applying a reject is killed at a random moment, its intent written one
// byte per call to widen the window: the next service of the session always leaves
// the file on one side with the journal agreeing, and never needs a person.
TEST_F(Apply, ARejectKilledAnywhereIsFinishedOrForgotten) {
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    WriteFileOrDie(ws_.path() + "/a.txt", current_);
    std::filesystem::remove(ckpt() + "/" + std::string(kRejectIntentFile));
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          ops_.write = [](fileutil::File& f, std::string_view d) { return f.Write(d.substr(0, 1)); };
          auto service = Build();
          if (!service) return 1;
          std::string p = Preview(**service);
          fileutil::testing::Report(out, "previewed");
          auto result = (*service)->ApplyReject("tab-1", p, false);
          return result && result->outcome == kRejectApplied ? 0 : 1;
        },
        3000, rng);
    ASSERT_FALSE(outcome.lines.empty()) << "round " << round;
    journal_ = checkpoint::Store::NewWithTranscriptAndLease(ckpt(), ws_.path(), "", nullptr);
    lease_ = mutation::NewLease();
    auto service = Build();
    ASSERT_TRUE(service) << "round " << round << ": " << service.error().Text();
    EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), "") << "round " << round;
    EXPECT_FALSE(IntentOnDisk()) << "round " << round;
    const std::string file = ReadFileOrDie(ws_.path() + "/a.txt");
    EXPECT_TRUE(file == before_ || file == current_) << "round " << round;
  }
}

TEST(RejectResultJSON, KeysTheFrontEndReads) {
  RejectResult r;
  r.outcome = kRejectStale;
  EXPECT_EQ(Marshal(Json(r)), R"({"outcome":"stale","before":{"exists":false,"size":0,"sha256":""},)"
                              R"("result":{"exists":false,"size":0,"sha256":""}})");
  r.outcome = kRejectRecoveryRequired;
  r.receipt_id = "receipt-1";
  r.path = "a.txt";
  r.before = checkpoint::fingerprintBytes("");
  r.reason = "record receipt: full";
  r.recovery_id = "reject-1";
  EXPECT_EQ(Marshal(Json(r)), R"({"outcome":"recovery-required","receiptId":"receipt-1","path":"a.txt",)"
                              R"("before":{"exists":true,"size":0,"sha256":")" +
                                  Sha256Hex("") +
                                  R"("},"result":{"exists":false,"size":0,"sha256":""},)"
                                  R"("reason":"record receipt: full","recoveryId":"reject-1"})");
}

// Retiring closes the service to new work but leaves the journal open for the
// caller's close; invalidating only turns the stored previews stale.
TEST_F(Apply, RetiredAndInvalidatedPreviews) {
  auto service = *Build();
  std::string p = Preview(*service);
  service->InvalidatePreviews("session authority changed");
  EXPECT_TRUE(FailureOf(service->ApplyReject("tab-1", p, false)).Is(kErrRejectPreviewStale));
  EXPECT_FALSE(service->isClosed());
  p = Preview(*service);
  service->RetireLeaseHeld("selective reject service replaced");
  service->RetireLeaseHeld("again");
  EXPECT_TRUE(service->isClosed());
  auto late = service->ApplyReject("tab-1", p, false);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->outcome, kRejectStale);
  EXPECT_EQ(late->reason, "session authority changed");
  EXPECT_EQ(FailureOf(service->PreviewReject("tab-1", "s", "h")).Text(),
            "selective reject service is closed");
  // The journal is still open: the intent of the session can be read.
  EXPECT_TRUE(service->LoadRejectIntentForRecovery());
  EXPECT_FALSE(service->Close());
  EXPECT_TRUE(FailureOf(service->LoadRejectIntentForRecovery()).Is(kErrIntentStoreClosed));
  EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), current_);
}

// A service retired while an apply is inside its transaction: the apply finishes
// with its own journal, and waiting for it (and closing) returns only after it did.
TEST_F(Apply, RetirementWaitsForTheTransactionInFlight) {
  std::promise<void> inside, go_on;
  std::shared_future<void> proceed = go_on.get_future().share();
  rejectServiceHooks hooks;
  hooks.before_write = [&] {
    inside.set_value();
    proceed.wait();
  };
  auto service = *Build(std::move(hooks));
  std::string p = Preview(*service);
  auto apply = std::async(std::launch::async, [&] { return service->ApplyReject("tab-1", p, false); });
  ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  service->RetireLeaseHeld("session authority changed");
  auto closed = std::async(std::launch::async, [&] { return service->Close(); });
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(IntentOnDisk());
  go_on.set_value();
  ASSERT_EQ(apply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = apply.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, kRejectApplied) << result->reason;
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  EXPECT_FALSE(IntentOnDisk());
  EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), "");
}

}  // namespace
}  // namespace kestrune::provenance
