// The stand-ins: each does what its subsystem promises in the simplest way that keeps
// the program working, and nothing where the effect would only show in the
// subsystem itself.
#include "desktop/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/roots.h"
#include "desktop/overview/manager.h"
#include "desktop/overview/request.h"
#include "desktop/overview/view.h"

namespace kestrune::desktop {

Result<overview::SettingsOverviewView> UsageOverview::Get(const Context&,
                                                         const overview::NormalizedSettingsOverviewRequest&) {
  return Fail(overview::kErrSettingsOverviewUnavailable);
}

}  // namespace kestrune::desktop
