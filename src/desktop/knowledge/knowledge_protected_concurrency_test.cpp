// Capabilities under contention (also run under ThreadSanitizer, make tsan): one
// capability presented by many threads passes once, and confirmations,
// consumptions, a retry and the close running together end without a deadlock and
// leave no capability usable after the close.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_protected_call.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

// Answers at once and holds no state, so threads can share it and contend for the bridge's own
// locks instead of waiting on a dialog.
struct YesConfirmer final : ProtectedActionConfirmer {
  Error Confirm(const ProtectedNativeConfirmationRequest&) override { return {}; }
};

class ProtectedConcurrencyTest : public boot::testing::BootTest {
 protected:
  ProtectedConcurrencyTest() { WriteUserConfig(); }
  // Opens the vault before any thread starts, so the threads do not also race to open it. EXPECT
  // is used because a function that returns a value cannot use ASSERT.
  std::unique_ptr<KnowledgeDesktop> Bridge() {
    auto bridge = std::make_unique<KnowledgeDesktop>(
        *app_, KnowledgeDesktopSeams{.protected_credential_store = [store = keychain_] { return store; },
                                     .protected_confirmer = std::make_shared<YesConfirmer>()});
    EXPECT_TRUE(bridge->protected_knowledge().ProtectedVaultForBridge());
    return bridge;
  }
  static DesktopKnowledgeProtectedActionRequest Export() {
    DesktopKnowledgeProtectedActionRequest r;
    r.purpose = "export";
    return r;
  }

  // The bridges are local to the tests and refer to app_, which therefore has to outlive them.
  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  std::shared_ptr<testing::MemoryKeychain> keychain_ = std::make_shared<testing::MemoryKeychain>();
};

TEST_F(ProtectedConcurrencyTest, OneCapabilityPassesOnceWhateverTheThreads) {
  auto bridge = Bridge();
  for (int round = 0; round < 20; ++round) {
    auto cap = bridge->protected_knowledge().KnowledgeConfirmProtectedAction(Export());
    ASSERT_TRUE(cap);
    std::atomic<int> passed{0};
    // Holds the threads back until all are created, so that they present the capability as nearly
    // together as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (bridge->protected_knowledge().ConsumeProtectedCapability(cap->capability, "export", "")) ++passed;
      });
    go = true;
    for (auto& t : threads) t.join();
    // None would mean that the threads lost the capability between them, two that it was spent
    // twice.
    EXPECT_EQ(passed, 1) << "round " << round;
  }
}

TEST_F(ProtectedConcurrencyTest, EverythingAtOnceWithTheCloseLeavesNothingUsable) {
  // The keychain is locked while the bridge first opens, so the protected part cannot initialize
  // and the retry below has real work. The rest of the knowledge must open all the same.
  keychain_->FailWith(keychain::kErrLocked);
  auto bridge = std::make_unique<KnowledgeDesktop>(
      *app_, KnowledgeDesktopSeams{.protected_credential_store = [store = keychain_] { return store; },
                                   .protected_confirmer = std::make_shared<YesConfirmer>()});
  ASSERT_TRUE(bridge->OrvelKnowledge());
  // From here on a retry can succeed, unless the close comes first.
  keychain_->FailWith(Error{});
  std::mutex mu;
  std::vector<std::string> issued;
  std::atomic<bool> go{false}, closed{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < 30; ++n) {
        auto cap = bridge->protected_knowledge().KnowledgeConfirmProtectedAction(Export());
        // A refusal is no failure here, since the close may already have run. The table's bound
        // plays no part: 4 threads with 30 confirmations and one retry make 121, below 128.
        if (!cap) continue;
        // Even rounds spend their capability at once; odd ones keep it, at most 60 in all, for the
        // check after the close.
        if (n % 2 == 0) {
          (void)bridge->protected_knowledge().ConsumeProtectedCapability(cap->capability, "export", "");
        } else {
          std::lock_guard lock(mu);
          issued.push_back(cap->capability);
        }
      }
    });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    DesktopKnowledgeProtectedActionRequest retry;
    retry.purpose = "initialization_retry";
    // Whether the retry gets its capability, and whether it then succeeds, depends on when the
    // close runs, so neither outcome is checked.
    if (auto cap = bridge->protected_knowledge().KnowledgeConfirmProtectedAction(retry))
      (void)bridge->protected_knowledge().KnowledgeRetryProtectedInitialization({.capability = cap->capability});
  });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    bridge->CloseProtectedKnowledge();
    closed = true;
  });
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(closed);
  // All threads are joined, so issued needs no lock. It may include capabilities handed out just
  // before the close, and those must be void as well.
  for (const std::string& cap : issued) EXPECT_FALSE(bridge->protected_knowledge().ConsumeProtectedCapability(cap, "export", ""));
  EXPECT_FALSE(bridge->protected_knowledge().KnowledgeConfirmProtectedAction(Export()));
  // Whichever of the retry and the close ran last, the state must end as closed: a late retry may
  // not open the vault again.
  EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kClosed);
}

}  // namespace
}  // namespace kestrune::desktop
