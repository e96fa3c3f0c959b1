// The thread's held ranks, kept in every build so that the order can be asked; only
// a debug build stops the process on a wrong order.
#include "desktop/core/lock_order.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kestrune::desktop {

namespace {

thread_local std::vector<LockRank> held_ranks;

}  // namespace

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

bool LockOrderAllows(LockRank rank) {
  if (held_ranks.empty()) return true;
  LockRank last = held_ranks.back();
  return last < rank || (last == rank && rank == LockRank::kTabController);
}

bool LockRankHeld(LockRank rank) { return std::find(held_ranks.begin(), held_ranks.end(), rank) != held_ranks.end(); }

void ExpectLockNotHeld(LockRank rank, std::string_view step) {
#ifndef NDEBUG
  if (LockRankHeld(rank)) {
    std::fprintf(stderr, "desktop: %.*s while holding the %s lock\n", int(step.size()), step.data(),
                 LockRankName(rank).data());
    std::abort();
  }
#else
  (void)rank;
  (void)step;
#endif
}

LockRankGuard::LockRankGuard(LockRank rank) : rank_(rank) {
#ifndef NDEBUG
  if (!LockOrderAllows(rank_)) {
    std::fprintf(stderr, "desktop: lock order broken: %s lock taken while holding the %s lock\n",
                 LockRankName(rank_).data(), LockRankName(held_ranks.back()).data());
    std::abort();
  }
#endif
  held_ranks.push_back(rank_);
}

LockRankGuard::~LockRankGuard() {
  auto it = std::find(held_ranks.rbegin(), held_ranks.rend(), rank_);
  if (it != held_ranks.rend()) held_ranks.erase(std::next(it).base());
}

}  // namespace kestrune::desktop
