// Review deliveries beside other work, under ThreadSanitizer in its own build: an
// apply and an agent write on one workspace wait for each other through the lease,
// and tabs preview and apply at once over the one plan cache.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/workspace/review_delivery.h"
#include "desktop/workspace/review_delivery_test_util.h"
#include "desktop/workspace/workspace_review_page.h"
#include "mutation/lease.h"

namespace kestrune::desktop {
namespace {

using testing::ReviewDeliveryTest;

class ReviewConcurrency : public ReviewDeliveryTest {};

// Covers both orders of contention by waiting for recorded lease events, not by sleeping: first
// the agent holds the lease and the apply queues behind it, then the apply holds it and a writer
// queues.
TEST_F(ReviewConcurrency, AnApplyAndAnAgentWriteTakeTurnsOnTheLease) {
  Put(repo_ + "/a.txt", "a\nreviewed\n");
  const std::string plan = Plan({"a.txt"});
  auto lease = shared_hosts_.LookupSharedMutationLease(tab_->shared_host_key);
  ASSERT_TRUE(lease);

  // Guards events, which the observer appends to from whichever thread is using the lease.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  lease->SetTestObserver([&](std::string_view owner, std::string_view event) {
    std::lock_guard lock(mu);
    events.push_back(Sprintf("%s %s", owner, event));
    cv.notify_all();
  });
  // Searches the whole history under the lock, so an event recorded before the call counts too;
  // gives false after two minutes.
  auto seen = [&](const std::string& e) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(2),
                       [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  };

  // The agent writes first; the apply waits for it.
  auto agent = lease->Acquire(Context::Background(), "agent-write");
  ASSERT_TRUE(agent);
  Result<Json> applied = Fail(Error::New("not run"));
  std::thread apply([&] { applied = Apply("t", plan); });
  // The agent lets go only once the apply is known to be queued; released earlier, the apply could
  // take a free lease and the wait would go untested.
  ASSERT_TRUE(seen("review-delivery waiting"));
  (*agent)();
  apply.join();
  ASSERT_TRUE(applied) << applied.error().Text();

  // A write that comes while the apply runs its git waits until the apply ends.
  Put(repo_ + "/a.txt", "a\nsecond\n");
  // The first apply used up its plan and the file has changed since, so a new preview is needed.
  const std::string second = Plan({"a.txt"});
  std::thread writer;
  review_.SetReviewDeliveryHooks({.before_step = [&](std::string_view step) {
    // The hook runs before each step, but the writer must start once: assigning to a thread that
    // is still joinable terminates the program.
    if (step != "seed") return;
    writer = std::thread([&] { (void)lease->Acquire(Context::Background(), "agent-later"); });
    // Holds the apply inside its step, with the lease taken, until the writer is queued.
    EXPECT_TRUE(seen("agent-later waiting"));
  }});
  applied = Apply("t", second);
  writer.join();
  ASSERT_TRUE(applied) << applied.error().Text();
  std::lock_guard lock(mu);
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("review-delivery releasing"), at("agent-later acquired"));
  lease->SetTestObserver(nullptr);
}

TEST_F(ReviewConcurrency, TabsPreviewAndApplyAtOnce) {
  constexpr int kTabs = 4;
  std::vector<std::string> repos;
  for (int i = 0; i < kTabs; ++i) {
    repos.push_back(NewRepo(Sprintf("c%d", i)));
    Tab(Sprintf("c%d", i), repos.back());
    Put(repos.back() + "/a.txt", Sprintf("a\ntab %d\n", i));
  }
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed; the main thread reads them after the joins.
  std::vector<std::string> plans(kTabs), commits(kTabs), errors(kTabs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTabs; ++i) {
    threads.emplace_back([&, i] {
      // Only the last of the three plans is applied. The 4 tabs make 12 plans in all, well under
      // the cache's limit of 64.
      for (int round = 0; round < 3; ++round) {
        auto p = Preview(Sprintf("c%d", i), {"a.txt"}, "Concurrent");
        if (!p) {
          errors[i] = p.error().Text();
          return;
        }
        plans[i] = (*p)["planId"];
      }
      auto r = Apply(Sprintf("c%d", i), plans[i]);
      if (r) commits[i] = (*r)["commitHash"];
      else errors[i] = r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(plans.begin(), plans.end());
  EXPECT_EQ(distinct.size(), size_t(kTabs));
  for (int i = 0; i < kTabs; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    // Each repository's HEAD must be the commit its own tab reported, so a delivery that landed in
    // another tab's repository would show here.
    EXPECT_EQ(Head(repos[i]), commits[i]);
  }
}

}  // namespace
}  // namespace kestrune::desktop
