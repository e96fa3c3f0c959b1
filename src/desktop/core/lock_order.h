// The order in which the desktop's locks may be taken, outermost first, and a check
// of it: each lock taken beside a LockRankGuard records its rank for the thread, and
// a rank taken while a later or equal one is held breaks the order. A debug build
// ends the process there, naming both ranks, so a deadlock in waiting is seen the
// first time the wrong order runs rather than the day two threads meet in it.
//
//   LockRankGuard rank(LockRank::kApp);
//   std::unique_lock lock(mu_);
#pragma once

#include <string_view>

namespace kestrune::desktop {

enum class LockRank : int {
  // The settings writers' locks come before every tab lock: a scope's write stripe,
  // then the App's settings write lock, then the appearance lease.
  kSettingsScopeWrite = 1,
  kSettingsWrite = 2,
  kAppearanceLease = 3,
  kSingleSurface = 10,
  kRuntimeRemoval = 20,
  kTabController = 30,  // several, taken in ascending tab-id order
  kApp = 40,
  // The protected vault's locks of the knowledge bridge, outermost first: the close
  // holds the archive export lock and the clipboard-install lock around everything it
  // takes; a confirmation holds its lock while it reads the protected state.
  kProtectedExport = 41,
  kProtectedClipboardInstall = 42,
  kProtectedConfirmation = 43,
  // The knowledge bridge's open lock: a capture holds a tab's controller lock and
  // takes the App lock (and lets it go) before the service is reached; nothing takes
  // the App lock under this one.
  kKnowledge = 44,
  // The protected state of the bridge: the vault's open runs under it, inside the
  // knowledge lock; no dialog, clipboard or authentication is waited for under it.
  kProtected = 45,
  // The user settings file's write lock: under the App lock where a bot settings
  // write, a typed settings change, a snapshot operation or the settings
  // diagnostics hold that (each takes the App lock once, before this one, and
  // revalidates its scope inside without taking it again); a rebuild of the active
  // tab takes its controller lock only after this one is released.
  kConfigFile = 46,
  // The bot runtime's restart lock: held through a gateway restart, which takes
  // nothing of the App's; the App lock is never taken under it.
  kBotRuntime = 47,
  kSinkRoute = 50,
  kTelemetryRetry = 60,
  kTelemetryPersist = 70,
  kTelemetry = 80,
  kSharedHosts = 90,
  // The workspace-change snapshot cache: innermost, taken by CloseTab under any of the above.
  kWorkspaceChangeSnapshots = 100,
  // The skill-profiles file: nothing is taken under it, so it may follow any of the above.
  kSkillProfiles = 110,
  // The review delivery plans: held only to put or take one plan.
  kReviewDeliveryPlans = 120,
};

std::string_view LockRankName(LockRank rank);

// Whether this thread may take rank now: every rank it holds comes strictly before
// it (tab controller locks may follow each other).
bool LockOrderAllows(LockRank rank);

// Whether this thread holds a lock of rank now.
bool LockRankHeld(LockRank rank);
// For a step that must never run under a lock of rank (stopping, saving or closing a
// controller, moving files): a debug build ends the process there, naming the step.
void ExpectLockNotHeld(LockRank rank, std::string_view step);

class LockRankGuard {
 public:
  explicit LockRankGuard(LockRank rank);
  ~LockRankGuard();
  LockRankGuard(const LockRankGuard&) = delete;
  LockRankGuard& operator=(const LockRankGuard&) = delete;

 private:
  LockRank rank_;
};

}  // namespace kestrune::desktop
