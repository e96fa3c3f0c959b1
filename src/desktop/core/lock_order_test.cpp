#include "desktop/core/lock_order.h"

#include <gtest/gtest.h>

namespace kestrune::desktop {
namespace {

TEST(LockOrder, OuterLocksComeFirst) {
  struct Case {
    LockRank held, next;
    bool allowed;
  };
  const Case cases[] = {
      {LockRank::kSingleSurface, LockRank::kRuntimeRemoval, true},
      {LockRank::kTabController, LockRank::kApp, true},
      {LockRank::kTabController, LockRank::kTabController, true},  // ascending ids
      {LockRank::kApp, LockRank::kSinkRoute, true},
      {LockRank::kApp, LockRank::kTelemetryPersist, true},
      {LockRank::kApp, LockRank::kSharedHosts, true},
      {LockRank::kApp, LockRank::kTabController, false},  // never a controller lock under the App's
      {LockRank::kApp, LockRank::kApp, false},
      {LockRank::kSinkRoute, LockRank::kApp, false},
      {LockRank::kTelemetry, LockRank::kTelemetryPersist, false},
      // The settings writers: stripe, settings write lock, appearance lease, then the
      // tab locks, the App lock and the configuration file lock.
      {LockRank::kSettingsScopeWrite, LockRank::kSettingsWrite, true},
      {LockRank::kSettingsWrite, LockRank::kAppearanceLease, true},
      {LockRank::kAppearanceLease, LockRank::kTabController, true},
      {LockRank::kSettingsWrite, LockRank::kApp, true},
      {LockRank::kApp, LockRank::kConfigFile, true},
      {LockRank::kConfigFile, LockRank::kApp, false},
      {LockRank::kApp, LockRank::kAppearanceLease, false},
      {LockRank::kTabController, LockRank::kSettingsWrite, false},
      {LockRank::kSettingsWrite, LockRank::kSettingsScopeWrite, false},
      {LockRank::kSettingsScopeWrite, LockRank::kSettingsScopeWrite, false},
      // The protected vault's: the close's export and clipboard-install locks, a
      // confirmation's lock, then the knowledge lock and the protected state's.
      {LockRank::kProtectedExport, LockRank::kProtectedClipboardInstall, true},
      {LockRank::kProtectedClipboardInstall, LockRank::kProtected, true},
      {LockRank::kProtectedConfirmation, LockRank::kKnowledge, true},
      {LockRank::kKnowledge, LockRank::kProtected, true},
      {LockRank::kProtected, LockRank::kKnowledge, false},
      {LockRank::kProtected, LockRank::kProtectedConfirmation, false},
      {LockRank::kKnowledge, LockRank::kProtectedExport, false},
  };
  for (const Case& c : cases) {
    LockRankGuard held(c.held);
    EXPECT_EQ(LockOrderAllows(c.next), c.allowed)
        << LockRankName(c.next) << " under " << LockRankName(c.held);
  }
  EXPECT_TRUE(LockOrderAllows(LockRank::kSingleSurface)) << "every guard let its rank go";
}

#ifndef NDEBUG
TEST(LockOrderDeathTest, DebugBuildStopsAtTheWrongOrder) {
  EXPECT_DEATH(
      {
        LockRankGuard app(LockRank::kApp);
        LockRankGuard controller(LockRank::kTabController);
      },
      "lock order broken: tab controller lock taken while holding the App lock");
}

// Stopping, saving or closing a controller and moving files never happen under the
// App lock; outside it (or under an outer lock only) they go on.
TEST(LockOrderDeathTest, StepsThatMustNotRunUnderALockStopThere) {
  {
    LockRankGuard removal(LockRank::kRuntimeRemoval);
    ExpectLockNotHeld(LockRank::kApp, "closing a removed runtime");
    EXPECT_TRUE(LockRankHeld(LockRank::kRuntimeRemoval));
    EXPECT_FALSE(LockRankHeld(LockRank::kApp));
  }
  EXPECT_DEATH(
      {
        LockRankGuard app(LockRank::kApp);
        ExpectLockNotHeld(LockRank::kApp, "moving a session's files");
      },
      "desktop: moving a session's files while holding the App lock");
}
#endif

}  // namespace
}  // namespace kestrune::desktop
