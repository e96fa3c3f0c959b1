// Applying a reject over a real workspace, a real intent journal and a real
// checkpoint journal: what each ending leaves on disk, in the journal and on the
// lease, and that a reject cut short is finished by the next service of the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>

#include "base/context.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/test_wait.h"
#include "checkpoint/store.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "i18n/testing.h"
#include "provenance/reject_fixtures.h"
#include "provenance/reject_plan.h"
#include "provenance/reject_recovery.h"
#include "provenance/reject_service.h"
#include "provenance/reject_transaction.h"

namespace kestrune::provenance {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using testing::FailureOf;
using testing::NumberedLines;
using testing::ResolveFromDisk;
using testing::Workspace;

// The service's callbacks read the fixture's members when they are called, so a test can set a
// fault or a conflict after the preview and before the apply. Replacing lease_ and calling Build
// again plays the session's next start.
class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = NumberedLines(10, "l");
    current_ = before_;
    // The agent's change is a single inserted line ahead of "l2", so rejecting that one hunk must
    // give back before_ byte for byte.
    current_.insert(current_.find("l2\n"), "agent-a\n");
    WriteFileOrDie(ws_.path() + "/a.txt", current_);
    journal_ = checkpoint::Store::NewWithTranscriptAndLease(ckpt(), ws_.path(), "", nullptr);
    // Opens turn 1, the same number the receipt-turn callback returns.
    journal_->Begin(1, "fix", 0);
  }
  std::string ckpt() const { return tmp_.Join("session.ckpt"); }

  Result<std::unique_ptr<Service>> Build(rejectServiceHooks hooks = {}) {
    ServiceOptions options;
    options.hooks = std::move(hooks);
    // Each draw goes through random_ as it is then; empty: the secure source.
    options.random = [this](void* buf, size_t n) {
      return random_ ? random_(buf, n) : SecureRandom()(buf, n);
    };
    // The intent store is opened with ops_ as it stands then, so a test sets its store faults
    // before Build.
    options.open_intents = [this](const std::string& dir) { return openRejectIntentStoreWithOps(dir, ops_); };
    // Starting a service also deals with an intent left in the session directory, which is why
    // several tests call Build for that effect alone.
    return NewService(
        lease_, ckpt(),
        [this](std::string_view tab, std::string_view, std::string_view) -> Result<RejectSnapshotAuthority> {
          if (fresh_) return fresh_();
          // The snapshot is resolved from the file as it is at the call, so an edit made after the
          // preview reaches the apply's second look.
          auto a = ResolveFromDisk(ws_, before_, std::string(tab));
          // This added source makes the plan refuse unless force is given.
          if (a && conflict_) a->file.sources.push_back(std::string(kSourceExternalAfterAgent));
          return a;
        },
        [this](const checkpoint::WriteReceipt& r) -> Result<bool> {
          if (record_fault_) return std::unexpected(record_fault_);
          checkpoint::DurableResult d = journal_->RecordUserAuthorizedReceipt(r);
          // The journal's error and its durable flag stay apart: "not durable" without an error
          // comes back as false, which the service must treat as a failure too.
          if (d.err) return std::unexpected(d.err);
          return d.durable;
        },
        [this]() -> Result<int64_t> {
          if (turn_fault_) return std::unexpected(turn_fault_);
          return 1;
        },
        [this](std::string_view id) -> Result<std::optional<checkpoint::WriteReceipt>> {
          checkpoint::LookupResult l = journal_->LookupReceipt(id);
          if (l.err) return std::unexpected(l.err);
          if (!l.found) return std::nullopt;
          return l.receipt;
        },
        [this]() -> Result<RejectRecoveryAuthority> {
          // The token and the raw identity come from one reading of the workspace, so the two
          // cannot disagree.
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
    // After a failed preview the empty id lets the test run on, with the failure already reported
    // by the expectation above.
    return p ? p->id : "";
  }

  // The file's presence means a reject that was started and not yet settled.
  bool IntentOnDisk() const { return std::filesystem::exists(ckpt() + "/" + std::string(kRejectIntentFile)); }

  fileutil::testing::TempDir tmp_;
  Workspace ws_;
  std::string before_, current_;
  std::unique_ptr<checkpoint::Store> journal_;
  // A recovery block lives in the lease, so putting a new lease here also drops the block.
  std::shared_ptr<mutation::Lease> lease_ = mutation::NewLease();
  rejectIntentStoreOps ops_ = defaultRejectIntentStoreOps();
  Error record_fault_;
  // What the host answers when an apply resolves the snapshot again; empty: the disk.
  std::function<Result<RejectSnapshotAuthority>()> fresh_;
  bool conflict_ = false;
  Error turn_fault_;
  RandomSource random_;
};

TEST_F(Apply, RemovesTheHunkAndRecordsTheUsersReceipt) {
  auto service = *Build();
  std::string p = Preview(*service);
  auto result = service->ApplyReject("tab-1", p, false);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->outcome, kRejectApplied) << result->reason;
  EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), before_);
  // The result reports the fingerprint of the bytes written, here those of the text before the
  // agent's edit.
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
    // An edit after the preview, far from the hunk, is still enough to make it stale.
    WriteFileOrDie(ws_.path() + "/a.txt", current_ + "typed later\n");
    auto result = *service->ApplyReject("tab-1", p, false);
    EXPECT_EQ(result.outcome, kRejectStale);
    EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), current_ + "typed later\n");
    // Puts the file back for the blocks that follow and for the last check, which expects
    // current_.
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
    // The fault hits the intent's own fsync, before the workspace is touched. The ending is
    // therefore "incomplete", with neither an intent nor a block left behind.
    ops_.sync_file = [](fileutil::File&) { return Error::New("disk full"); };
    auto service = *Build();
    std::string p = Preview(*service);
    auto result = *service->ApplyReject("tab-1", p, false);
    EXPECT_EQ(result.outcome, kRejectIncomplete);
    // Read from the left: the transaction's step, then the store's step, then the cause as it was
    // raised.
    EXPECT_EQ(result.reason, "persist intent: fsync selective reject intent: disk full");
    EXPECT_FALSE(IntentOnDisk());
    EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), "");
    ops_ = defaultRejectIntentStoreOps();
  }
  EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), current_);
}

// The reasons the apply words itself reach the changes panel in the interface's
// language of the moment, the cause it quotes as it came; a reason named by a code
// stays that code in every language, for the page to say.
TEST_F(Apply, ItsOwnReasonsAreInTheInterfacesLanguageAndItsCodesStayCodes) {
  struct Case {
    const i18n::Messages* messages;
    std::string retired, unrecorded, blocked;
  } cases[] = {
      {&i18n::English(), "session authority changed", "record receipt: journal is read-only",
       "workspace mutation is blocked by reject recovery: recovery "},
      {&i18n::SimplifiedChinese(), "会话的授权已变更", "记录回执：journal is read-only",
       "一次未完成的拒绝正在等待恢复，工作区暂时不能更改：恢复 "},
      {&i18n::TraditionalChinese(), "工作階段的授權已變更", "記錄回執：journal is read-only",
       "一次未完成的拒絕正在等待復原，工作區暫時不能變更：復原 "},
  };
  std::string code;  // the stale ending's, as English gives it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retired);
    i18n::testing::ScopedInterface in(*c.messages);
    // The previous language's round ended in a block, and that block goes with the old lease.
    lease_ = mutation::NewLease();
    WriteFileOrDie(ws_.path() + "/a.txt", current_);
    {
      auto service = *Build();
      std::string p = Preview(*service);
      service->Close();
      auto result = *service->ApplyReject("tab-1", p, false);
      EXPECT_EQ(result.outcome, kRejectStale);
      EXPECT_EQ(result.reason, c.retired);
    }
    {
      auto service = *Build();
      std::string p = Preview(*service);
      WriteFileOrDie(ws_.path() + "/a.txt", "typed over\n" + current_);
      auto result = *service->ApplyReject("tab-1", p, false);
      EXPECT_EQ(result.outcome, kRejectStale);
      // English runs first and sets the code; the two later languages must give the same text.
      if (code.empty()) code = result.reason;
      EXPECT_EQ(result.reason, code);
      // Lowercase letters and hyphens alone mark a code, which no translated sentence would pass.
      EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char ch) {
        return ch == '-' || (ch >= 'a' && ch <= 'z');
      })) << code;
      WriteFileOrDie(ws_.path() + "/a.txt", current_);
    }
    {
      // The record step comes after the replacement, so this fault ends in a recovery instead of a
      // harmless refusal.
      record_fault_ = Error::New("journal is read-only");
      auto service = *Build();
      std::string p = Preview(*service);
      auto result = *service->ApplyReject("tab-1", p, false);
      EXPECT_EQ(result.outcome, kRejectRecoveryRequired);
      EXPECT_EQ(result.reason, c.unrecorded);
      // A later reject is refused by the block, named with the recovery and its cause.
      WriteFileOrDie(ws_.path() + "/a.txt", current_);
      // "any" is no stored preview. The call still answers with the block because the lease is
      // asked before the preview is taken.
      auto later = *service->ApplyReject("tab-1", "any", false);
      EXPECT_EQ(later.outcome, kRejectRecoveryRequired);
      EXPECT_EQ(later.recovery_id, result.recovery_id);
      // The refusal is built from the translated opening, the quoted recovery id and, on a new
      // line, the first failure's reason.
      EXPECT_EQ(later.reason, c.blocked + "\"" + result.recovery_id + "\"\n" + c.unrecorded);
      record_fault_ = {};
    }
    // The next service of the session finishes the reject cut short.
    lease_ = mutation::NewLease();
    // The file was put back to current_ above, so this start finds the side from before the reject
    // and drops the intent.
    ASSERT_TRUE(Build());
    EXPECT_FALSE(IntentOnDisk());
  }
}

// The receipt cannot be recorded after the file was replaced: the lease blocks every
// later taker, and the next service of the session records the receipt and lifts
// nothing the failure set (the block lasts with the lease).
TEST_F(Apply, AFailureAfterTheReplaceBlocksAndIsFinishedOnRestart) {
  // Kept outside the block because the service that produced them is destroyed at its end.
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
    // The block refuses a different owner as well, not just further rejects.
    EXPECT_FALSE(mutation::Acquire(lease_.get(), Context::Background(), "agent-writer"));
    EXPECT_TRUE(IntentOnDisk());
    // The reject has already reached the file; what is missing is its receipt.
    EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), before_);
  }
  record_fault_ = {};
  lease_ = mutation::NewLease();  // the workspace's tabs were all closed
  auto service = Build();
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_FALSE(IntentOnDisk());
  EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), "");
  // The receipt is found under the id the failed apply reported, so a caller that kept this id can
  // still look it up.
  checkpoint::LookupResult l = journal_->LookupReceipt(receipt);
  ASSERT_TRUE(l.found);
  EXPECT_EQ(l.receipt.after, checkpoint::fingerprintBytes(before_));
}

// A process applying a reject is killed at a random moment, its intent written one
// byte per call to widen the window: the next service of the session always leaves
// the file on one side with the journal agreeing, and never needs a person.
TEST_F(Apply, ARejectKilledAnywhereIsFinishedOrForgotten) {
  // The fixed seed repeats the same draws in each run, though where the kill lands still depends
  // on scheduling.
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    WriteFileOrDie(ws_.path() + "/a.txt", current_);
    std::filesystem::remove(ckpt() + "/" + std::string(kRejectIntentFile));
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          // Passing on one byte and returning the count relies on the store calling write again
          // until the whole intent is out.
          ops_.write = [](fileutil::File& f, std::string_view d) { return f.Write(d.substr(0, 1)); };
          auto service = Build();
          if (!service) return 1;
          std::string p = Preview(**service);
          // Sent once the preview exists. The check after the kill needs this line, so a round
          // that died during set-up cannot pass unnoticed.
          fileutil::testing::Report(out, "previewed");
          auto result = (*service)->ApplyReject("tab-1", p, false);
          return result && result->outcome == kRejectApplied ? 0 : 1;
        },
        3000, rng);
    ASSERT_FALSE(outcome.lines.empty()) << "round " << round;
    // The child recorded through its own copy of the journal, so the parent opens it anew to see
    // what reached the disk.
    journal_ = checkpoint::Store::NewWithTranscriptAndLease(ckpt(), ws_.path(), "", nullptr);
    lease_ = mutation::NewLease();
    auto service = Build();
    ASSERT_TRUE(service) << "round " << round << ": " << service.error().Text();
    EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), "") << "round " << round;
    EXPECT_FALSE(IntentOnDisk()) << "round " << round;
    const std::string file = ReadFileOrDie(ws_.path() + "/a.txt");
    // Both sides are right answers: the old text if the kill came before the replacement, the new
    // one if it came after.
    EXPECT_TRUE(file == before_ || file == current_) << "round " << round;
  }
}

TEST(RejectResultJSON, KeysTheFrontEndReads) {
  RejectResult r;
  r.outcome = kRejectStale;
  // Receipt id, path, reason and recovery id are left out while empty, but both fingerprints are
  // written even when nothing was observed.
  EXPECT_EQ(Marshal(Json(r)), R"({"outcome":"stale","before":{"exists":false,"size":0,"sha256":""},)"
                              R"("result":{"exists":false,"size":0,"sha256":""}})");
  r.outcome = kRejectRecoveryRequired;
  r.receipt_id = "receipt-1";
  r.path = "a.txt";
  r.before = checkpoint::fingerprintBytes("");
  r.reason = "record receipt: full";
  r.recovery_id = "reject-1";
  // With the optional fields filled, the whole string is compared, so the order of the keys is
  // checked along with their names.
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
  // The service is still open, so the call gets as far as the take and fails there with an error,
  // not with a result.
  EXPECT_TRUE(FailureOf(service->ApplyReject("tab-1", p, false)).Is(kErrRejectPreviewStale));
  EXPECT_FALSE(service->isClosed());
  // Invalidating does not retire the service, so a new preview can be made at once.
  p = Preview(*service);
  service->RetireLeaseHeld("selective reject service replaced");
  // Retiring a second time must be accepted and leave the service closed.
  service->RetireLeaseHeld("again");
  EXPECT_TRUE(service->isClosed());
  // Here the closed check answers before the preview is looked at, so the same call now gives a
  // stale result instead of an error.
  auto late = service->ApplyReject("tab-1", p, false);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->outcome, kRejectStale);
  EXPECT_EQ(late->reason, "session authority changed");
  // Neither "s" nor "h" names anything; a closed service refuses before it would look them up.
  EXPECT_EQ(FailureOf(service->PreviewReject("tab-1", "s", "h")).Text(),
            "selective reject service is closed");
  // The journal is still open: the intent of the session can be read.
  EXPECT_TRUE(service->LoadRejectIntentForRecovery());
  // Close returns an Error, so false means it succeeded. Only after it does reading the intent
  // fail.
  EXPECT_FALSE(service->Close());
  EXPECT_TRUE(FailureOf(service->LoadRejectIntentForRecovery()).Is(kErrIntentStoreClosed));
  EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), current_);
}

// A service retired while an apply is inside its transaction: the apply finishes
// with its own journal, and waiting for it (and closing) returns only after it did.
TEST_F(Apply, RetirementWaitsForTheTransactionInFlight) {
  // inside tells the test that the apply has reached its write, and go_on holds it there until the
  // test lets it continue.
  std::promise<void> inside, go_on;
  std::shared_future<void> proceed = go_on.get_future().share();
  rejectServiceHooks hooks;
  // Runs on the apply's thread inside the write step: the intent is on disk, the lease is held and
  // the file is still unchanged.
  hooks.before_write = [&] {
    inside.set_value();
    proceed.wait();
  };
  auto service = *Build(std::move(hooks));
  std::string p = Preview(*service);
  auto apply = std::async(std::launch::async, [&] { return service->ApplyReject("tab-1", p, false); });
  ASSERT_EQ(inside.get_future().wait_for(kTestEventWait), std::future_status::ready);
  // Retiring returns while the apply is still held in its write; it is Close that has to wait.
  service->RetireLeaseHeld("session authority changed");
  // Close runs on its own thread because it would block this one, which still has to release the
  // apply.
  auto closed = std::async(std::launch::async, [&] { return service->Close(); });
  // A timeout is the wanted answer. A slow machine cannot make this check fail, since Close cannot
  // finish before go_on is set.
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(IntentOnDisk());
  go_on.set_value();
  ASSERT_EQ(apply.wait_for(kTestEventWait), std::future_status::ready);
  auto result = apply.get();
  ASSERT_TRUE(result);
  // The retirement came after the transaction had begun, so the apply still ends as applied.
  EXPECT_EQ(result->outcome, kRejectApplied) << result->reason;
  ASSERT_EQ(closed.wait_for(kTestEventWait), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  EXPECT_FALSE(IntentOnDisk());
  EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), "");
}

// A fault at each step of the intent journal and of the transaction, then the next
// start: a new service over the same session directory and a new lease. Whatever the
// fault left, the start finishes it, forgets it, or blocks on it, as the files say.
TEST_F(Apply, EachFaultThenTheNextStart) {
  const Error boom = Error::New("boom");
  // What happens to the session between the failed apply and the next start.
  enum After { kNothing, kUserEdit, kOtherReceipt };
  struct Case {
    const char* name;
    std::function<void(rejectIntentStoreOps&)> store_fault;
    std::function<void(rejectTransactionOps&)> step_fault;
    std::string outcome, reason;
    After after;
    // After the next start:
    std::string file;  // "before", "current" or "edited"
    bool intent, receipt;
    std::string block;  // in the lease's error; empty: free
  };
  // Puts a step that returns boom in place of each function given. The generic lambda takes any
  // arguments, so it fits steps with different signatures; observe returns a Result and is set by
  // hand below.
  auto fail = [&](auto&... fn) { ((fn = [&](auto&&...) { return boom; }), ...); };
  const std::string neither = "workspace bytes match neither side of durable reject intent";
  // Faults up to the end of the persist step give "incomplete" and leave no intent. Later ones
  // give "recovery-required", and the next start goes by the file: on the old side the intent is
  // dropped, on the new side the receipt is recorded, and on neither side the lease is blocked.
  const std::vector<Case> cases = {
      {"store write",
       [&](auto& o) { o.write = [&](auto&, auto) -> Result<size_t> { return std::unexpected(boom); }; },
       nullptr, "incomplete", "persist intent: write selective reject intent: boom", kNothing, "current",
       false, false, ""},
      {"store sync file", [&](auto& o) { o.sync_file = [&](auto&) { return boom; }; }, nullptr, "incomplete",
       "persist intent: fsync selective reject intent: boom", kNothing, "current", false, false, ""},
      {"store replace",
       [&](auto& o) { o.replace = [&](auto&, auto&) {
                        // The first member is the committed flag, which the reason repeats as
                        // "committed=false".
                        return fileutil::StrictResult{false, boom};
                      }; },
       nullptr, "incomplete", "persist intent: strict replace selective reject intent committed=false: boom",
       kNothing, "current", false, false, ""},
      {"store sync dir", [&](auto& o) { o.sync_dir = [&](auto&) { return boom; }; }, nullptr, "incomplete",
       "persist intent: fsync selective reject intent directory: boom", kNothing, "current", false, false,
       ""},
      {"store remove",
       [&](auto& o) { o.remove = [&](auto&) {
                        return fileutil::RemoveResult{false, boom};
                      }; }, nullptr,
       "recovery-required", "clear intent: durably clear selective reject intent committed=false: boom",
       kNothing, "before", false, true, ""},
      {"persist", nullptr, [&](auto& o) { fail(o.persist); }, "incomplete", "persist intent: boom", kNothing,
       "current", false, false, ""},
      {"reauthorize", nullptr, [&](auto& o) { fail(o.reauthorize); }, "recovery-required",
       "reauthorize root: boom", kNothing, "current", false, false, ""},
      {"write, before the replace", nullptr, [&](auto& o) { fail(o.write); }, "recovery-required",
       "write result: boom", kNothing, "current", false, false, ""},
      {"write, after the replace", nullptr,
       [&](auto& o) {
         // Keeps the real step, lets it replace the file and then reports a failure. The next
         // start must trust the bytes on disk over that report, so it records the receipt.
         o.write = [&, write = o.write](std::string_view bytes) {
           write(bytes);
           return boom;
         };
       },
       "recovery-required", "write result: boom", kNothing, "before", false, true, ""},
      {"observe", nullptr,
       [&](auto& o) { o.observe = [&]() -> Result<std::string> { return std::unexpected(boom); }; },
       "recovery-required", "observe result: boom", kNothing, "before", false, true, ""},
      {"record", nullptr, [&](auto& o) { fail(o.record); }, "recovery-required", "record receipt: boom",
       kNothing, "before", false, true, ""},
      {"clear", nullptr, [&](auto& o) { fail(o.clear); }, "recovery-required", "clear intent: boom", kNothing,
       "before", false, true, ""},
      {"record, then a user edit", nullptr, [&](auto& o) { fail(o.record); }, "recovery-required",
       "record receipt: boom", kUserEdit, "edited", true, false, neither},
      {"record, then another receipt under its id", nullptr, [&](auto& o) { fail(o.record); },
       "recovery-required", "record receipt: boom", kOtherReceipt, "before", true, true,
       "conflicts with durable intent"},
      {"none", nullptr, nullptr, "applied", "", kNothing, "before", false, true, ""},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(ws_.path() + "/a.txt", current_);
    std::filesystem::remove(ckpt() + "/" + std::string(kRejectIntentFile));
    // A new lease for each case, because a block set by the one before would refuse this one's
    // apply.
    lease_ = mutation::NewLease();
    // The defaults go back in first, so a case carries its own fault and none from the case
    // before.
    ops_ = defaultRejectIntentStoreOps();
    if (c.store_fault) c.store_fault(ops_);
    rejectServiceHooks hooks;
    if (c.step_fault) hooks.transaction = c.step_fault;
    RejectResult result;
    {
      // The service lives only within this block, so it is gone before the next start opens the
      // same directory.
      auto service = *Build(std::move(hooks));
      std::string p = Preview(*service);
      result = *service->ApplyReject("tab-1", p, false);
    }
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.reason, c.reason) << c.name;
    if (c.after == kUserEdit) WriteFileOrDie(ws_.path() + "/a.txt", "edited\n");
    if (c.after == kOtherReceipt) {
      // Reads the intent the failed apply left behind, since the rival receipt has to be made from
      // it.
      auto intent = (*OpenRejectIntentStore(ckpt()))->Load();
      ASSERT_TRUE(intent && *intent) << c.name;
      // The same receipt id with a different "after" fingerprint: the journal now holds a receipt
      // that contradicts the intent, and the start must not settle that by itself.
      checkpoint::WriteReceipt other = writeReceiptForRejectIntent(**intent);
      other.after = checkpoint::fingerprintBytes("other");
      ASSERT_TRUE(journal_->RecordUserAuthorizedReceipt(other).durable) << c.name;
    }

    lease_ = mutation::NewLease();  // the next start
    ops_ = defaultRejectIntentStoreOps();
    auto next = Build();
    // The start succeeds even when the reject cannot be finished; the trouble shows as a block on
    // the lease instead.
    ASSERT_TRUE(next) << c.name << ": " << next.error().Text();
    const std::string file = ReadFileOrDie(ws_.path() + "/a.txt");
    EXPECT_EQ(file, c.file == "before" ? before_ : c.file == "current" ? current_ : "edited\n") << c.name;
    EXPECT_EQ(IntentOnDisk(), c.intent) << c.name;
    EXPECT_EQ(journal_->LookupReceipt(result.receipt_id).found, c.receipt) << c.name;
    // Taking the lease as another writer shows both that a block stands and which cause it names.
    auto taken = mutation::Acquire(lease_.get(), Context::Background(), "agent-writer");
    if (c.block.empty()) {
      EXPECT_TRUE(taken) << c.name << ": " << taken.error().Text();
    } else {
      ASSERT_FALSE(taken) << c.name;
      EXPECT_NE(taken.error().Text().find(c.block), std::string::npos)
          << c.name << ": " << taken.error().Text();
    }
  }
}

// Every ending of an apply before its transaction, with its reason, and what it
// leaves: the file untouched, no intent, and no block the apply did not meet.
TEST_F(Apply, OutcomesBeforeTheTransaction) {
  struct Case {
    const char* name;
    // Runs between the preview and the apply, so it changes what the apply finds and not what was
    // previewed.
    std::function<void(Service&)> after_preview;
    std::string outcome, reason;  // an empty outcome: the apply fails with reason as its error
    bool fingerprints = true;     // the result carries the preview's fingerprints
    bool force = false;
  };
  const std::string blocked_id = "reject-" + std::string(48, 'e');
  // Fixes the snapshot answer before a case touches the file. The apply's own read, not the
  // resolver, then has to notice the change.
  auto resolved_now = [this] {
    // The result is handed out by move, so one such closure answers a single call. The shared_ptr
    // keeps the closure copyable, as std::function requires.
    auto kept = std::make_shared<Result<RejectSnapshotAuthority>>(ResolveFromDisk(ws_, before_));
    fresh_ = [kept] { return std::move(*kept); };
  };
  const std::vector<Case> cases = {
      {"lease blocked", [&](Service&) { lease_->Block(blocked_id, Error::New("crashed")); },
       "recovery-required",
       "workspace mutation is blocked by reject recovery: recovery \"" + blocked_id + "\"\ncrashed", false},
      {"lease closed", [&](Service&) { lease_->Close(); }, "recovery-required", "mutation lease is closed"},
      {"snapshot gone",
       [&](Service&) {
         fresh_ = [] {
           return Result<RejectSnapshotAuthority>(std::unexpected(Error::New("snapshot gone")));
         };
       },
       "stale", "snapshot gone", false},
      {"no root handle",
       [&](Service&) {
         resolved_now();
         // Copied first, because fresh_ is replaced on the next line and the new closure would
         // otherwise call itself.
         auto inner = fresh_;
         fresh_ = [inner] {
           auto a = inner();
           if (a) a->root_handle.Close();
           return a;
         };
       },
       "stale", "stale-root-handle"},
      {"retired after resolving",
       [&](Service& s) {
         // Retires the service from inside the resolver, after the apply's second closed check.
         // What stops it is the entry to the transaction, which gives an error and not a stale
         // result.
         fresh_ = [this, &s] {
           s.RetireLeaseHeld("session authority changed");
           return ResolveFromDisk(ws_, before_);
         };
       },
       "", "selective reject service is closed"},
      {"file replaced by a link",
       [&](Service&) {
         resolved_now();
         std::filesystem::remove(ws_.path() + "/a.txt");
         // The link keeps the name but leads out of the workspace, and the strict read refuses it
         // rather than following it.
         std::filesystem::create_symlink("/etc/hostname", ws_.path() + "/a.txt");
       },
       "stale", "stale-current-fingerprint"},
      {"file changed", [&](Service&) { resolved_now(), WriteFileOrDie(ws_.path() + "/a.txt", "typed\n"); },
       "stale", "overlapping-edit"},
      {"conflict without force", [&](Service&) {}, "refused", "external-after-agent-force-required"},
      {"no receipt turn",
       [&](Service&) { turn_fault_ = Error::New("current receipt turn: no active checkpoint"); },
       "incomplete", "resolve receipt turn: current receipt turn: no active checkpoint"},
      {"ids cannot be drawn",
       [&](Service&) { random_ = [](void*, size_t) { return Error::New("entropy gone"); }; }, "incomplete",
       "generate durable reject authority: generate reject authority id: entropy gone"},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(ws_.path() + "/a.txt", current_);
    lease_ = mutation::NewLease();
    fresh_ = nullptr;
    turn_fault_ = {};
    // Set before the preview as well, so the conflict is already there when the preview is made.
    conflict_ = std::string_view(c.name) == "conflict without force";
    random_ = nullptr;
    auto service = *Build();
    std::string p = Preview(*service);
    c.after_preview(*service);
    auto result = service->ApplyReject("tab-1", p, c.force);
    // An empty outcome stands for an apply that returns an error instead of a result.
    if (c.outcome.empty()) {
      EXPECT_EQ(FailureOf(result).Text(), c.reason) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
      EXPECT_EQ(result->outcome, c.outcome) << c.name;
      EXPECT_EQ(result->reason, c.reason) << c.name;
      EXPECT_EQ(result->recovery_id, std::string_view(c.name) == "lease blocked" ? blocked_id : "") << c.name;
      // Compared in both directions: results made with the preview must carry its fingerprint, and
      // the others must not.
      EXPECT_EQ(result->before == checkpoint::fingerprintBytes(current_), c.fingerprints) << c.name;
      // No case here reaches its transaction, so none may report a receipt.
      EXPECT_EQ(result->receipt_id, "") << c.name;
    }
    EXPECT_FALSE(IntentOnDisk()) << c.name;
    // Only the block the case itself set may be there afterwards; these endings must not add one.
    EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()),
              std::string_view(c.name) == "lease blocked" ? blocked_id : "")
        << c.name;
    std::error_code ec;
    // The two cases that altered the file themselves are left out of the comparison.
    if (!std::filesystem::is_symlink(ws_.path() + "/a.txt", ec) &&
        std::string_view(c.name) != "file changed") {
      EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), current_) << c.name;
    }
    // Removes a possible link before the next round, whose write to a.txt could otherwise go
    // through it.
    std::filesystem::remove(ws_.path() + "/a.txt");
  }
}

// A blocked lease refuses before the preview is taken, so it can still be applied
// once the block is lifted; the force flag carries a conflicted preview through.
TEST_F(Apply, ABlockKeepsThePreviewAndForceCarriesAConflict) {
  conflict_ = true;
  auto service = *Build();
  std::string p = Preview(*service);
  const std::string id = "reject-" + std::string(48, 'e');
  // Block and Resolve return an Error, so false here means that the call succeeded.
  ASSERT_FALSE(lease_->Block(id, {}));
  // Force does not get past a block; it only answers a conflict in the plan.
  EXPECT_EQ(service->ApplyReject("tab-1", p, true)->outcome, kRejectRecoveryRequired);
  ASSERT_FALSE(lease_->Resolve(id));
  EXPECT_EQ(service->ApplyReject("tab-1", p, false)->outcome, kRejectRefused);
  // The refused apply had already taken the preview, so a second attempt needs a new one.
  p = Preview(*service);
  auto forced = service->ApplyReject("tab-1", p, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->outcome, kRejectApplied) << forced->reason;
  EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), before_);
}

// Retired while it waits for the lease: the apply writes nothing.
TEST_F(Apply, RetiredWhileWaitingForTheLease) {
  auto service = *Build();
  std::string p = Preview(*service);
  std::promise<void> waiting;
  // The observer may see the event more than once, and setting a promise twice throws, so only the
  // first one counts.
  std::atomic<bool> once{false};
  lease_->SetTestObserver([&](std::string_view owner, std::string_view event) {
    if (owner == "selective-reject" && event == "waiting" && !once.exchange(true)) waiting.set_value();
  });
  // The test holds the lease itself, so the apply gets through its first closed check and its take
  // and then has to wait.
  auto held = lease_->Acquire(Context::Background(), "agent-writer");
  ASSERT_TRUE(held);
  auto apply = std::async(std::launch::async, [&] { return service->ApplyReject("tab-1", p, false); });
  // Waiting for this event makes sure the retirement falls after the first closed check, leaving
  // the second one to catch it.
  ASSERT_EQ(waiting.get_future().wait_for(kTestEventWait), std::future_status::ready);
  service->RetireLeaseHeld("session authority changed");
  (*held)();
  auto result = apply.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, kRejectStale);
  // The reason comes from the check made once the lease was won, before the snapshot is resolved
  // or the file is read.
  EXPECT_EQ(result->reason, "session authority changed");
  EXPECT_EQ(ReadFileOrDie(ws_.path() + "/a.txt"), current_);
  EXPECT_FALSE(IntentOnDisk());
}

}  // namespace
}  // namespace kestrune::provenance
