// What a dispatch leaves behind when its commits fail or its process dies between
// them, and citations written by two processes at once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "fileutil/test_children.h"
#include "knowledge/govern/dispatch.h"
#include "knowledge/govern/govern_test_world.h"
#include "knowledge/govern/receipts.h"

namespace kestrune::knowledge::govern {
namespace {

using fileutil::testing::Report;
using fileutil::testing::RunChildren;
using testing::CountStage;
using testing::GovernWorld;
using testing::kGovernStart;
using testing::TickingClock;

// The service of another process over the same state directory, on its own clock.
struct FaultProcess {
  // A constructor has no result to return, so any failure to open leaves service null and the
  // tests check it before use.
  explicit FaultProcess(const std::string& state_dir, Time start) : clock(start) {
    auto store = OpenForStateDir(state_dir);
    if (!store) return;
    auto opened = NewService(std::move(*store));
    if (!opened) return;
    service = std::move(*opened);
    service->setClock(clock);
  }
  // Declared before service, so it outlives the service that was given it.
  TickingClock clock;
  std::unique_ptr<Service> service;
};

// The receipt as a fresh open of the store finds it.
ContextReceipt FaultStoredReceipt(const std::string& state_dir) {
  ContextReceipt r;
  auto store = OpenForStateDir(state_dir);
  EXPECT_TRUE(store);
  if (store) {
    // A store that came back read-only after the fault fails the test here along with the store's
    // own explanation, before the receipt is even compared.
    EXPECT_FALSE((*store)->Status().read_only) << (*store)->Status().issue;
    EXPECT_TRUE((*store)->Get("context_receipt", "receipt-1", &r));
  }
  return r;
}

// Opens the store afresh on each call, so it counts what reached the disk and not what a live
// service holds. A store that does not open counts as 0.
size_t FaultCount(const std::string& state_dir, std::string_view type) {
  auto store = OpenForStateDir(state_dir);
  return store ? (*store)->List(type)->size() : 0;
}

// The file operations are shared by the whole process. Restoring them in a destructor also covers
// a test that leaves early through a failed ASSERT, so the fault does not reach the next test.
class FaultFileOps {
 public:
  ~FaultFileOps() { detail::knowledgeStoreFileOps() = detail::defaultKnowledgeStoreFileOps(); }
};

// The fault is installed inside the callback, which runs after the consuming commit. That commit
// therefore uses the real operations, and the one that records the "sent" entries is the first to
// fail.
TEST(DispatchFaults, AFailedRecordOfTheSentEntriesLeavesTheTokenConsumed) {
  GovernWorld w;
  FaultFileOps restore;
  PreparedContextDispatch p = w.Prepare();
  auto r = w.Submit(GovernWorld::SubmitRequest(p), [] {
    // The controller has the input; the next commit cannot create its directory.
    detail::knowledgeStoreFileOps().mkdir = [](const std::string&, mode_t) {
      return Error::New("no space left on device");
    };
    return Error();
  });
  // Put back by hand before the checks, since they open the store again and submit once more.
  detail::knowledgeStoreFileOps() = detail::defaultKnowledgeStoreFileOps();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("no space left on device"), std::string::npos) << r.error().Text();
  ContextReceipt stored = FaultStoredReceipt(w.state_dir());
  EXPECT_EQ(stored.request_id, "req-1");
  EXPECT_EQ(CountStage(stored, "sent"), 0u);
  auto again = w.Submit(GovernWorld::SubmitRequest(p, "req-2"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "knowledge context dispatch token has already been consumed");
}

// The child exits with 2 if it cannot open the service and with 3 if it survives the submission,
// so neither can be mistaken for the expected death by signal.
TEST(DispatchFaults, AProcessKilledAfterTheHandOverLeavesAConsumedReceiptWithoutSentEntries) {
  GovernWorld w;
  PreparedContextDispatch p = w.Prepare();
  const SubmitPreparedContextRequest request = GovernWorld::SubmitRequest(p);
  auto outcomes = RunChildren(1, [&](int, int out) -> int {
    FaultProcess child(w.state_dir(), kGovernStart.Add(std::chrono::minutes(1)));
    if (!child.service) return 2;
    auto r = SubmitPreparedContext(
        Context::Background(), *child.service,
        [&] {
          // Reported before the signal, because SIGKILL cannot be caught and nothing after it
          // runs, not even destructors.
          Report(out, "handed over");
          std::raise(SIGKILL);
          return Error();
        },
        request);
    Report(out, r ? "returned" : r.error().Text());
    return 3;
  });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].killed()) << outcomes[0].status;
  // A single line proves that the callback ran and that the submission never returned to report
  // anything.
  EXPECT_EQ(outcomes[0].lines, (std::vector<std::string>{"handed over"}));

  ContextReceipt stored = FaultStoredReceipt(w.state_dir());
  EXPECT_EQ(stored.request_id, "req-1");
  EXPECT_FALSE(stored.dispatch_decision_id.empty());
  EXPECT_EQ(CountStage(stored, "sent"), 0u);
  // A new process image is imitated by a fresh service, so the refusal below has to come from the
  // stored receipt and not from memory.
  FaultProcess after(w.state_dir(), kGovernStart.Add(std::chrono::minutes(2)));
  ASSERT_TRUE(after.service);
  int calls = 0;
  auto again = SubmitPreparedContext(
      Context::Background(), *after.service,
      [&] {
        ++calls;
        return Error();
      },
      GovernWorld::SubmitRequest(p, "req-2"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "knowledge context dispatch token has already been consumed");
  // The refusal must come before the controller is reached, or the model could get the input
  // twice.
  EXPECT_EQ(calls, 0);
}

// Ends the process with SIGKILL at the publishing rename of the n-th commit, before or
// after the rename took effect.
void FaultKillAtCommit(int n, bool after_publish) {
  // Static because the lambda outlives this function and has to count across calls; the captures
  // made by value are constant inside it. It is reset so that each installation starts from zero.
  static int published = 0;
  published = 0;
  auto real = detail::defaultKnowledgeStoreFileOps();
  detail::knowledgeStoreFileOps().rename = [=](const std::string& from, const std::string& to) {
    // Renames from other paths are passed through uncounted, so n counts commits and not file
    // operations.
    const bool publish = from.find("/.tmp-") != std::string::npos;
    // The increment comes before the test of after_publish, so the count advances in both modes.
    // With n = 2 and a kill before, the first commit is published, the second rename is never made
    // and one commit remains.
    if (publish && ++published == n && !after_publish) std::raise(SIGKILL);
    Error err = real.rename(from, to);
    if (publish && published == n && after_publish) std::raise(SIGKILL);
    return err;
  };
}

// Walks through the three commits of a preparation, grant, decision and admission, and kills each
// one on either side of its rename: six cases, each in a world of its own.
TEST(DispatchFaults, APreparationKilledInAnyCommitLeavesAPrefixAndCanBeRepeated) {
  for (int n = 1; n <= 3; ++n) {
    for (bool after_publish : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (after_publish ? " after" : " before"));
      GovernWorld w;
      const ContextReceipt original = w.Receipt();
      auto outcomes = RunChildren(1, [&](int, int out) -> int {
        FaultProcess child(w.state_dir(), kGovernStart);
        if (!child.service) return 2;
        // Installed after the service is open, so that renames made while opening do not shift the
        // count.
        FaultKillAtCommit(n, after_publish);
        auto p = PrepareContextDispatch(Context::Background(), *child.service, GovernWorld::PrepareRequest());
        Report(out, p ? "prepared" : p.error().Text());
        return 3;
      });
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_TRUE(outcomes[0].killed()) << outcomes[0].status;

      // The number of commits that survived: n = 2 killed before gives 1, so a grant but no
      // decision; n = 2 killed after gives 2, so both, with the receipt still untouched.
      const int made = n - 1 + (after_publish ? 1 : 0);
      EXPECT_EQ(FaultCount(w.state_dir(), "policy_grant"), made >= 1 ? 1u : 0u);
      EXPECT_EQ(FaultCount(w.state_dir(), "policy_decision"), made >= 2 ? 1u : 0u);
      const ContextReceipt stored = FaultStoredReceipt(w.state_dir());
      if (made == 3) {
        EXPECT_FALSE(stored.policy_decision_id.empty());
        EXPECT_EQ(stored.purpose, "chat");
      } else {
        // The whole receipt is compared, so a half-written admission would show in any field.
        EXPECT_EQ(stored, original);
      }

      // The repeat works on whatever the kill left, including a complete admission when made is 3,
      // which the new preparation replaces. A successful submission shows that the result is
      // usable.
      FaultProcess again(w.state_dir(), kGovernStart.Add(std::chrono::minutes(1)));
      ASSERT_TRUE(again.service);
      auto p = PrepareContextDispatch(Context::Background(), *again.service, GovernWorld::PrepareRequest());
      ASSERT_TRUE(p) << p.error().Text();
      auto sent = SubmitPreparedContext(
          Context::Background(), *again.service, [] { return Error(); }, GovernWorld::SubmitRequest(*p));
      ASSERT_TRUE(sent) << sent.error().Text();
    }
  }
}

TEST(DispatchFaults, TwoProcessesCitingOneReceiptBothKeepTheirEntries) {
  GovernWorld w;
  PreparedContextDispatch p = w.Prepare();
  ASSERT_TRUE(w.Submit(GovernWorld::SubmitRequest(p)));
  constexpr int kRounds = 1;  // each citation wins its race within its attempts
  auto outcomes = RunChildren(2, [&](int index, int out) -> int {
    // The clocks start a minute apart, so the two writers do not share the same times.
    FaultProcess child(w.state_dir(), kGovernStart.Add(std::chrono::minutes(1 + index)));
    if (!child.service) return 2;
    for (int round = 0; round < kRounds; ++round) {
      // Unique to process and round, such as resp-1-0, and stored as the entry's reason, which is
      // how the checks below tell the writers apart.
      const std::string response = "resp-" + std::to_string(index) + "-" + std::to_string(round);
      auto r = RecordContextCited(
          Context::Background(), *child.service,
          RecordCitedRequest{
              .receipt_id = "receipt-1", .object_ids = {"claim-a", "item-b"}, .response_id = response});
      if (!r) {
        Report(out, r.error().Text());
        return 3;
      }
    }
    Report(out, "cited");
    return 0;
  });
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) {
    EXPECT_TRUE(o.exited_zero()) << o.status << " " << (o.lines.empty() ? "" : o.lines.back());
  }
  const ContextReceipt stored = FaultStoredReceipt(w.state_dir());
  // Two processes citing two objects for one round make 4 entries; if one writer had overwritten
  // the other, 2 would remain.
  EXPECT_EQ(CountStage(stored, "cited"), 2u * 2u * kRounds);
  for (int index = 0; index < 2; ++index) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string response = "resp-" + std::to_string(index) + "-" + std::to_string(round);
      // The total alone could hide one response recorded twice and the other lost, so each
      // response must have exactly its two entries.
      EXPECT_EQ(std::count_if(stored.entries->begin(), stored.entries->end(),
                              [&](const ReceiptEntry& e) { return e.reason == response; }),
                2)
          << response;
    }
  }
}

}  // namespace
}  // namespace kestrune::knowledge::govern
