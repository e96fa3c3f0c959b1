// The App's own knowledge bridge, the one the program runs: the App's shutdown closes
// its service and its protected vault. The bridge's other cases run over the
// knowledge owners alone (knowledge_app_test.cpp, knowledge_protected_app_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "boot/test_util.h"
#include "desktop/app/app.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_app.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "knowledge/assembly/assembly.h"

namespace kestrune::desktop {
namespace {

using testing::MemoryKeychain;

class KnowledgeBridgeTest : public boot::testing::BootTest {
 protected:
  KnowledgeBridgeTest() { WriteUserConfig(); }
  std::unique_ptr<App> app_ = std::make_unique<App>();
};

// The App's shutdown closes the service: its tasks end there, and nothing opens it
// again afterwards.
TEST_F(KnowledgeBridgeTest, ShutdownClosesTheService) {
  ASSERT_NE(app_->knowledge(), nullptr);
  auto service = app_->knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  (*service)->tasks().Go([ended](const Context& ctx) {
    ctx.Wait();
    *ended = true;
  });
  app_->ShutdownForExit();
  EXPECT_TRUE(*ended);
  EXPECT_EQ(app_->knowledge()->OrvelKnowledge().error().Text(), "knowledge service is closed");
  auto m = app_->Methods();
  EXPECT_EQ(m["KnowledgeOverview"](Context::Background(), Json::array()).error().Text(),
            "knowledge service is closed");
}

class ProtectedLifecycleTest : public boot::testing::BootTest {
 protected:
  ProtectedLifecycleTest() { WriteUserConfig(); }

  std::unique_ptr<App> app_ = std::make_unique<App>();
  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
};

// The App's own bridge is the one the program runs: its shutdown closes the vault.
TEST_F(ProtectedLifecycleTest, TheAppsShutdownClosesItsVault) {
  ASSERT_FALSE(app_->knowledge()->ReplaceSeamsForTesting(
      {.protected_credential_store = [store = keychain_] { return std::shared_ptr<keychain::SecretStore>(store); }}));
  auto service = app_->knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service);
  std::shared_ptr<knowledge::Service> kept = *service;
  ASSERT_TRUE(app_->knowledge()->protected_knowledge().ProtectedVaultForBridge());
  EXPECT_NE(kept->protectedVault(), nullptr);
  app_->ShutdownForExit();
  EXPECT_EQ(kept->protectedVault(), nullptr);
  EXPECT_TRUE((app_->knowledge()->protected_knowledge().ProtectedVaultForBridge().error()).Is(kErrProtectedKnowledgeUnavailable));
}

}  // namespace
}  // namespace kestrune::desktop
