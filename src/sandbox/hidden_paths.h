// The paths a confined command may not read, made to stay where they were: a hidden
// path inside a writable folder, and every folder between it and that folder, is a
// mount point inside the sandbox, which no command can rename, so none can move a
// secret aside and read it at the next launch under a name nobody forbade. Where
// that cannot be guaranteed (a hidden path reached through a link a confined command
// could have planted, or one that was there at an earlier launch and is gone now),
// no command runs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "sandbox/settings.h"

namespace kestrune::sandbox {

// The settings' forbidden read roots and the application's secrets (secrets.h),
// resolved, those that exist; writable are the resolved write roots. Fails with
// "sandbox forbidden path %s resolves through a link inside a writable folder ..."
// or "sandbox forbidden path %s was hidden at an earlier launch and is gone ...".
Result<std::vector<std::string>> CheckedHiddenPaths(const Confinement& settings,
                                                    const std::vector<std::string>& writable);

// The bwrap options that bind every folder between a hidden path and the writable
// folder holding it onto itself (outermost first, each once).
std::vector<std::string> PinOptions(const std::vector<std::string>& hidden,
                                    const std::vector<std::string>& writable);

// The bwrap options that hide each path: a folder behind an empty read-only one, a
// file behind /dev/null.
std::vector<std::string> HideOptions(const std::vector<std::string>& hidden);

}  // namespace kestrune::sandbox
