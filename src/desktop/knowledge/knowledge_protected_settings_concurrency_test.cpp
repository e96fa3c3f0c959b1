// The settings methods under contention (also run under ThreadSanitizer, make tsan):
// one confirmed change presented by many threads at once through the App's bound
// method is applied once, and reads beside the changes see whole views.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_settings.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

// Runs six rounds against one open vault, with a confirmer and an authenticator that agree at
// once, so no dialog slows the race. In each round six threads present the same revoke-all
// capability while a seventh reads with a capability of its own. A shared flag holds them back
// until all are started, and joining them ends the round before its results are checked. The epoch
// ties the rounds together, since each successful revoke raises it by one.
struct SettingsYes final : ProtectedActionConfirmer {
  Error Confirm(const ProtectedNativeConfirmationRequest&) override { return {}; }
};
struct OwnerYes final : PlatformProtectedAuthenticator {
  Error Authenticate(std::string_view) override { return {}; }
};

class ProtectedSettingsConcurrencyTest : public boot::testing::BootTest {
 protected:
  ProtectedSettingsConcurrencyTest() { WriteUserConfig(); }
  ~ProtectedSettingsConcurrencyTest() override { app_->ShutdownForExit(); }

  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  // The store seam captures its own shared_ptr to this keychain, so the bridge can still use it
  // while app_ is destroyed, although this member goes first.
  std::shared_ptr<testing::MemoryKeychain> keychain_ = std::make_shared<testing::MemoryKeychain>();
};

TEST_F(ProtectedSettingsConcurrencyTest, OneConfirmedChangeIsAppliedOnceWhateverTheThreads) {
  KnowledgeDesktop& bridge = *app_->knowledge();
  KnowledgeDesktopSeams seams;
  seams.protected_credential_store = [store = keychain_] { return store; };
  seams.protected_confirmer = std::make_shared<SettingsYes>();
  seams.protected_authenticator = std::make_shared<OwnerYes>();
  ASSERT_FALSE(bridge.ReplaceSeamsForTesting(std::move(seams)));
  // Opens the vault before the race, because the bound methods refuse to work on one that is not
  // open.
  ASSERT_TRUE(bridge.protected_knowledge().ProtectedVaultForBridge());
  shell::Methods methods = app_->Methods();
  const shell::Method& revoke_all = methods.at("KnowledgeRevokeAllProtectedGrants");
  const shell::Method& read = methods.at("KnowledgeProtectedSettings");

  // A new vault starts at epoch 1. The threads read this plain variable without a lock, which
  // holds only because it changes after they are joined.
  uint64_t epoch = 1;
  for (int round = 0; round < 6; ++round) {
    auto cap = bridge.protected_knowledge().KnowledgeConfirmProtectedAction(
        {.purpose = "settings_change", .scope = "settings:revoke-all"});
    // Must come before any thread starts: returning from the test with unjoined threads would
    // terminate the program.
    ASSERT_TRUE(cap);
    std::atomic<int> passed{0};
    std::atomic<int> reads{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (revoke_all(Context::Background(), Json::array({{{"capability", cap->capability}}}))) ++passed;
      });
    }
    threads.emplace_back([&] {
      auto read_cap =
          bridge.protected_knowledge().KnowledgeConfirmProtectedAction({.purpose = "settings_read", .scope = "settings:read"});
      while (!go) std::this_thread::yield();
      auto view =
          read(Context::Background(), Json::array({{{"capability", read_cap ? read_cap->capability : ""}}}));
      // The read may land on either side of the revoke, so in the first round 1 and 2 are both
      // right. A failed confirmation sends an empty capability, which is refused and leaves reads
      // at 0.
      if (view && (*view)["epoch"].get<uint64_t>() >= epoch) ++reads;
    });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed, 1) << "round " << round;
    EXPECT_EQ(reads, 1) << "round " << round;
    ++epoch;
  }
  auto cap = bridge.protected_knowledge().KnowledgeConfirmProtectedAction({.purpose = "settings_read", .scope = "settings:read"});
  auto view = read(Context::Background(), Json::array({{{"capability", cap->capability}}}));
  ASSERT_TRUE(view);
  // Six rounds take the epoch from 1 to 7; a second revoke slipping through would push it higher.
  EXPECT_EQ((*view)["epoch"], epoch) << "each round advanced the epoch once";
}

}  // namespace
}  // namespace kestrune::desktop
