// The fence around the usage overview as the tab machinery holds it: an operation that
// changes session files (a removal's cleanup, a delayed session removal) begins a hard
// invalidation and ends it once the files are changed, so that no overview computed
// from files on their way is kept. The settings page's overview answers it.
//
//   std::function<void()> end = fence.BeginSettingsOverviewHardInvalidation();
//   ...  // change session files
//   end();
#pragma once

#include <functional>

namespace kestrune::desktop {

class UsageOverviewFence {
 public:
  // The returned end runs at most once; later calls do nothing.
  virtual std::function<void()> BeginSettingsOverviewHardInvalidation() = 0;

 protected:
  ~UsageOverviewFence() = default;
};

}  // namespace kestrune::desktop
