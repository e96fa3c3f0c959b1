// The names the lock order's checks say a rank by.
#include "desktop/core/lock_order.h"

namespace kestrune::desktop {

std::string_view LockRankName(LockRank rank) {
  switch (rank) {
    case LockRank::kSettingsScopeWrite:
      return "settings scope write";
    case LockRank::kSettingsWrite:
      return "settings write";
    case LockRank::kAppearanceLease:
      return "appearance lease";
    case LockRank::kConfigFile:
      return "configuration file";
    case LockRank::kBotRuntime:
      return "bot runtime";
    case LockRank::kSingleSurface:
      return "single-surface";
    case LockRank::kRuntimeRemoval:
      return "runtime-removal";
    case LockRank::kSkillProfiles:
      return "skill profiles";
    case LockRank::kTabController:
      return "tab controller";
    case LockRank::kApp:
      return "App";
    case LockRank::kProtectedExport:
      return "protected export";
    case LockRank::kProtectedClipboardInstall:
      return "protected clipboard install";
    case LockRank::kProtectedConfirmation:
      return "protected confirmation";
    case LockRank::kKnowledge:
      return "knowledge";
    case LockRank::kProtected:
      return "protected";
    case LockRank::kSinkRoute:
      return "sink route";
    case LockRank::kTelemetryRetry:
      return "telemetry retry";
    case LockRank::kTelemetryPersist:
      return "telemetry persist";
    case LockRank::kTelemetry:
      return "telemetry";
    case LockRank::kSharedHosts:
      return "shared hosts";
    case LockRank::kWorkspaceChangeSnapshots:
      return "workspace change snapshots";
    case LockRank::kReviewDeliveryPlans:
      return "review delivery plans";
  }
  return "unknown";
}

}  // namespace kestrune::desktop
