// The usage overview interface's own answer (core/services.h), for a service that
// computes no overview: it sits with the overview's errors, so that the interface
// itself needs nothing above the desktop's core.
#include "desktop/core/services.h"

#include "desktop/overview/manager.h"
#include "desktop/overview/request.h"
#include "desktop/overview/view.h"

namespace kestrune::desktop {

Result<overview::SettingsOverviewView> UsageOverview::Get(const Context&,
                                                         const overview::NormalizedSettingsOverviewRequest&) {
  return Fail(overview::kErrSettingsOverviewUnavailable);
}

}  // namespace kestrune::desktop
