// The three operations the overview manager needs from the program around it, apart
// from any application object: the environment of a request (the time, the local zone
// with its fingerprint and date, the canonical session roots), one full computation
// (the scan of the roots handed record by record to the aggregation), and the check
// of a persisted result against the sources on disk.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "desktop/overview/manager.h"
#include "desktop/overview/request.h"
#include "desktop/overview/scan.h"

namespace kestrune::desktop::overview {

// The context's error when it has ended before or after the directories were asked
// for; the request itself is not used.
Result<SettingsOverviewEnvironment> CaptureSettingsOverviewEnvironment(
    const Context& ctx, const std::function<std::vector<std::string>()>& session_dirs, const Time& now);

// settings_overview_unavailable without a zone or a time, or when no aggregation can
// be set up; the scan's error unchanged; the context's error once it has ended (the
// scan stops at its next record). progress, when given, hears 1, 2, 3 ... for every
// record handed over, duplicates and invalid ones included.
Result<SettingsOverviewComputation> ScanAndAggregateSettingsOverview(
    const Context& ctx, const NormalizedSettingsOverviewRequest& request,
    const SettingsOverviewEnvironment& env, const SettingsOverviewProgress& progress,
    const SettingsOverviewScanOps& ops = {});

Error VerifySettingsOverviewPersistedManifest(const Context& ctx, const SettingsOverviewEnvironment& env,
                                              const SettingsOverviewFingerprint& fingerprint);

}  // namespace kestrune::desktop::overview
