// Retry owners through the App's own shutdown: a split after it gives the record up,
// and an owner paused by a deletion is released unwritten. The retry owners' other
// cases run over the tab owners alone (telemetry_retry_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/app/app.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/telemetry_retry.h"
#include "desktop/tabs/telemetry_retry_test_util.h"

namespace kestrune::desktop {
namespace {

class TelemetryRetryAppShutdown : public testing::TelemetryRetryOver<App> {};

TEST_F(TelemetryRetryAppShutdown, ASplitDuringADeletionOrAfterShutdownGivesTheRecordUp) {
  const std::string deleting = Session("deleting.jsonl");
  auto finish = app_.tab_runtimes().telemetry_retries().BeginTelemetryRetryOwnerDeletion(deleting);
  EXPECT_EQ(SplitAfterFailure(DirtyTab("tab_a", deleting), deleting), nullptr);
  EXPECT_TRUE(LeaseFree(deleting));
  finish();

  const std::string late = Session("late.jsonl");
  app_.ShutdownForExit();
  EXPECT_EQ(SplitAfterFailure(DirtyTab("tab_b", late), late), nullptr);
  EXPECT_TRUE(LeaseFree(late));
  EXPECT_TRUE(timers_.Pending().empty());
}

TEST_F(TelemetryRetryAppShutdown, ShutdownDuringADeletionReleasesThePausedOwnerUnwritten) {
  const std::string session = Session();
  SplitAfterFailure(DirtyTab("tab_a", session), session);
  auto txn = app_.tab_runtimes().telemetry_retries().PauseTelemetryRetryOwnerDeletion(session);
  disk_failing_ = false;
  app_.ShutdownForExit();
  EXPECT_TRUE(LeaseFree(session));
  EXPECT_FALSE(std::filesystem::exists(TelemetrySidecarPath(session)));
  txn.Finish(true);
  EXPECT_EQ(app_.tab_runtimes().telemetry_retries().TelemetryRetryOwner(session), nullptr);
}

}  // namespace
}  // namespace kestrune::desktop
