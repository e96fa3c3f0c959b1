// One background computation of the overview manager, shared by the manager's files
// and nothing else.
#pragma once

#include <atomic>
#include <cstdint>

#include "desktop/overview/manager.h"

namespace kestrune::desktop::overview {

struct SettingsOverviewManager::Job {
  SettingsOverviewCacheKey key{};
  uint64_t generation = 0;
  // The manager's count of hard invalidation runs when the job was made: a result of
  // an older generation may still be kept (stale) when only soft ones came since.
  uint64_t hard_runs = 0;
  NormalizedSettingsOverviewRequest request;
  SettingsOverviewEnvironment environment;  // a private copy
  CancelableContext ctx;
  std::atomic<bool> force{false};  // once set, never cleared
  // Under the manager's mu_; result and err are meaningful once done is set.
  bool done = false;
  bool finished = false;
  SettingsOverviewView result;
  Error err;
  int64_t waiters = 0;
  std::atomic<int64_t> progress{0};   // the last count announced
  std::atomic<int64_t> processed{0};  // the last count the scan reported
};

}  // namespace kestrune::desktop::overview
