// Sensitive tokens and copied values under contention (also run under
// ThreadSanitizer, make tsan): one token presented by many threads passes once, and
// copies, timer expiries, detaches and the close running together end without a
// deadlock, with at most one value armed and none after the close.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

struct AlwaysYes final : ProtectedActionConfirmer {
  Error Confirm(const ProtectedNativeConfirmationRequest&) override { return {}; }
};

struct SharedClipboard final : ProtectedClipboard {
  std::mutex mu;
  std::string text;
  Error WriteText(std::string_view t) override {
    std::lock_guard lock(mu);
    text = std::string(t);
    return {};
  }
  Result<std::string> ReadText() override {
    std::lock_guard lock(mu);
    return text;
  }
};

class SensitiveConcurrencyTest : public boot::testing::BootTest {
 protected:
  SensitiveConcurrencyTest() {
    WriteUserConfig();
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "t1";
    tab->settings.model = "openai/gpt-x";
    app_->tab_steps().AddTab(tab);
  }
  std::unique_ptr<KnowledgeDesktop> Bridge(ProtectedClipboardWait wait = nullptr) {
    KnowledgeDesktopSeams seams;
    seams.protected_credential_store = [store = keychain_] { return store; };
    seams.protected_confirmer = std::make_shared<AlwaysYes>();
    seams.protected_clipboard = clipboard_;
    seams.protected_clipboard_wait = std::move(wait);
    auto bridge = std::make_unique<KnowledgeDesktop>(*app_, std::move(seams));
    EXPECT_TRUE(bridge->protected_knowledge().ProtectedVaultForBridge());
    return bridge;
  }

  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  std::shared_ptr<testing::MemoryKeychain> keychain_ = std::make_shared<testing::MemoryKeychain>();
  std::shared_ptr<SharedClipboard> clipboard_ = std::make_shared<SharedClipboard>();
};

TEST_F(SensitiveConcurrencyTest, OneTokenPassesOnceWhateverTheThreads) {
  auto bridge = Bridge();
  const std::string text = "key ghp_aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5 here";
  for (int round = 0; round < 10; ++round) {
    auto token = bridge->protected_knowledge().sensitive_submissions().KnowledgeAuthorizeSensitiveSubmission({"t1", text});
    ASSERT_TRUE(token) << token.error().Text();
    std::atomic<int> passed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (!bridge->protected_knowledge().sensitive_submissions().RequireSensitiveSubmissionAuthorization("t1", text, token->authorization)) ++passed;
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed, 1) << "round " << round;
  }
}

// Timers that expire at once race the copies that detach them and the close.
TEST_F(SensitiveConcurrencyTest, CopiesTimersAndTheCloseNeverDeadlock) {
  auto bridge = Bridge([](const Context& ctx, std::chrono::milliseconds) {
    std::this_thread::yield();
    return !ctx.Done();
  });
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < 25; ++n)
        (void)bridge->protected_knowledge().clipboard().PlaceProtectedClipboardValue("value-" + std::to_string(i) + "-" + std::to_string(n));
    });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    std::this_thread::yield();
    bridge->CloseProtectedKnowledge();
  });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bridge->protected_knowledge().clipboard().ProtectedClipboardArmedForTesting());
  EXPECT_TRUE(bridge->protected_knowledge().clipboard().PlaceProtectedClipboardValue("after").Is(kErrProtectedKnowledgeUnavailable));
  std::lock_guard lock(clipboard_->mu);
  EXPECT_FALSE(clipboard_->text.starts_with("value-")) << "a value outlived the close: " << clipboard_->text;
}

}  // namespace
}  // namespace kestrune::desktop
