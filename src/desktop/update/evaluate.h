// Judging a verified manifest against this build: whether it is newer, what it
// weighs for this platform and whether the cache already holds its package.
#pragma once

#include <string>

#include "desktop/update/cache.h"
#include "desktop/update/settings.h"
#include "desktop/update/update_info.h"
#include "updatecontract/manifest.h"

namespace kestrune::desktop::update {

UpdateInfo Evaluate(const Settings& settings, const std::string& current,
                    const updatecontract::Manifest& manifest, const UpdateCache& cache);

// The fields every answer shares: this build's version, channel and install mode,
// and the default download page.
UpdateInfo BaseInfo(const Settings& settings);

// Whether release is a valid version strictly higher than a valid current one.
bool IsNewer(const std::string& release, const std::string& current);

}  // namespace kestrune::desktop::update
