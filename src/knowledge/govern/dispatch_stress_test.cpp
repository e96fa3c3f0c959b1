// Submissions, preparations and citations of one receipt from many threads at once,
// under ThreadSanitizer: the token goes out once and no committed change is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/govern/dispatch.h"
#include "knowledge/govern/govern_test_world.h"
#include "knowledge/govern/receipts.h"

namespace kestrune::knowledge::govern {
namespace {

using testing::CountStage;
using testing::GovernWorld;

// The sixteen threads share one prepared admission but use the request ids req-0 to req-15, so a
// refused thread is refused for the spent token and not for repeating a request id.
TEST(DispatchStress, SixteenSubmissionsOfOneTokenCallTheControllerOnce) {
  GovernWorld w;
  const PreparedContextDispatch p = w.Prepare();
  constexpr int kThreads = 16;
  std::atomic<int> calls{0};
  std::atomic<int> consumed{0};
  // Each thread writes only its own slot, and the slots are read after the joins, so the vector
  // needs no lock. Any error other than the consumed one ends up here and fails the test with its
  // text.
  std::vector<std::string> others(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = w.Submit(GovernWorld::SubmitRequest(p, "req-" + std::to_string(i)), [&] {
        calls.fetch_add(1);
        // An empty Error is the controller's success, so the winning submission goes on to record
        // its "sent" entries.
        return Error();
      });
      if (r) return;
      if (r.error().Text() == "knowledge context dispatch token has already been consumed") {
        consumed.fetch_add(1);
      } else {
        others[i] = r.error().Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& e : others) EXPECT_TRUE(e.empty()) << e;
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(consumed.load(), kThreads - 1);
  // One "sent" entry for each of the receipt's two assembled entries; a second submission getting
  // through would raise this to 4.
  EXPECT_EQ(CountStage(w.Receipt(), "sent"), 2u);
}

// Citers wait for the "sent" entries while preparations rewrite the admission and
// one submitter sends; every change that committed is in the final receipt.
TEST(DispatchStress, PreparationsCitationsAndASubmissionLoseNothing) {
  GovernWorld w;
  const PreparedContextDispatch first = w.Prepare("receipt-1", "shown");
  std::mutex mu;
  // Starts with the first decision, because every later preparation may fail and leave that one on
  // the receipt.
  std::set<std::string> decisions{first.decision.id};
  std::vector<std::string> citations;
  // Only the submitter thread touches this before the joins, so it is a plain string; the citers
  // watch submit_done instead.
  std::string submitted;
  std::atomic<bool> submit_done{false};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Every preparation shows the same bytes, so the submitter can follow the latest.
    for (int attempt = 0; attempt < 200 && submitted.empty(); ++attempt) {
      const ContextReceipt now = w.Receipt();
      if (!now.request_id.empty()) break;
      SubmitPreparedContextRequest request = GovernWorld::SubmitRequest(first, "req-s");
      // A preparation may replace the decision between reading the receipt and submitting. That
      // submission is refused, and the next attempt reads the newer id.
      request.policy_decision_id = now.policy_decision_id;
      if (auto r = w.Submit(request)) submitted = r->request_id;
    }
    // Set after the last attempt, whether or not one succeeded, so that citers stop waiting for
    // entries that will not come.
    submit_done.store(true);
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto p = PrepareContextDispatch(Context::Background(), w.service(),
                                        GovernWorld::PrepareRequest("receipt-1", "shown"));
        // A failed preparation is not counted; only decisions that were returned may appear on the
        // final receipt.
        if (!p) continue;
        std::lock_guard lock(mu);
        decisions.insert(p->decision.id);
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // The header does not advance i: a citation refused because nothing is sent yet is tried
      // again with the same response id.
      for (int i = 0; i < 3;) {
        const std::string response = "resp-" + std::to_string(t) + "-" + std::to_string(i);
        auto r = RecordContextCited(
            Context::Background(), w.service(),
            RecordCitedRequest{
                .receipt_id = "receipt-1", .object_ids = {"claim-a", "item-b"}, .response_id = response});
        if (r) {
          std::lock_guard lock(mu);
          citations.push_back(response);
          // The flag is read before the entries are counted. Once it is set no submission is still
          // running, so a count of 0 is final.
          ++i;
        } else if (submit_done.load() && CountStage(w.Receipt(), "sent") == 0) {
          return;  // nothing was sent, so nothing can be cited
        } else if (!r.error().Text().ends_with("was not sent and cannot be marked cited")) {
          ++i;  // lost its race three times: allowed, as long as nothing committed is lost
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  const ContextReceipt final = w.Receipt();
  EXPECT_TRUE(decisions.contains(final.policy_decision_id)) << final.policy_decision_id;
  EXPECT_EQ(final.prepared_display_hash, hashBytes("shown"));
  EXPECT_EQ(final.prepared_input_hash, hashBytes(first.input));
  EXPECT_EQ(final.provider, "openai");
  EXPECT_EQ(final.purpose, "chat");
  if (!submitted.empty()) {
    EXPECT_EQ(final.request_id, "req-s");
    EXPECT_FALSE(final.dispatch_decision_id.empty());
  }
  // Not an equality, because the submitter may use up its attempts and leave no "sent" entry.
  EXPECT_LE(CountStage(final, "sent"), 2u);
  for (const std::string& response : citations) {
    EXPECT_EQ(
        std::count_if(final.entries->begin(), final.entries->end(),
                      [&](const ReceiptEntry& e) { return e.stage == "cited" && e.reason == response; }),
        2)
        << response;
  }
  EXPECT_EQ(CountStage(final, "cited"), 2 * citations.size());
  // The receipt starts with 6 entries. With a submission and all 9 citations recorded the total is
  // 6 + 2 + 18 = 26; a lost or doubled write changes it.
  EXPECT_EQ(final.entries->size(), 6 + CountStage(final, "sent") + 2 * citations.size());
}

}  // namespace
}  // namespace kestrune::knowledge::govern
