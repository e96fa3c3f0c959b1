// The usage overview inside the App: the job manager built over the App's session
// directories, clock and window, behind the App's UsageOverview.
#pragma once

#include <memory>

#include "desktop/core/services.h"
#include "desktop/overview/manager.h"

namespace kestrune::desktop {

class App;

// The manager's operations over app: the environment from the App's known session
// directories and the local zone, the scan and aggregation, the check of a persisted
// result, the cache root of the configuration, and events through the App's queue
// once its window exists (none before).
overview::SettingsOverviewManagerDeps AppSettingsOverviewDeps(App& app);

// A manager over deps, as the App's UsageOverview.
std::shared_ptr<UsageOverview> NewManagedUsageOverview(overview::SettingsOverviewManagerDeps deps);

// The manager over AppSettingsOverviewDeps(app); app must outlive its Shutdown.
std::shared_ptr<UsageOverview> NewAppSettingsOverviewManager(App& app);

}  // namespace kestrune::desktop
