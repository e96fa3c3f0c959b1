// The plain rules behind the model and agent setters of the settings pages: which
// model references a user may pick, and how the stored agent values read back.
//
//   std::string ref = TRY(SelectableDesktopModelRef(cfg, typed));  // "provider/model"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "desktop/tabs/provider_access.h"

namespace kestrune::desktop {

// The canonical "provider/model" for a reference as typed (not trimmed), refused when
// it resolves to nothing ("unknown model %q"), to a provider not added, or to one
// without a key.
Result<std::string> SelectableDesktopModelRef(const config::Config& cfg, std::string_view ref);

// The sub-agent depth stored for a requested one: 1 stays 1, everything else is 2.
int64_t DesktopMaxSubagentDepth(int64_t depth);

// The two-valued reading of an auto-plan value: "on" for on and ask, else "off".
std::string DesktopAutoPlanMode(std::string_view value);

// The entries trimmed, blank ones dropped; order and repeats kept.
std::vector<std::string> TrimList(const std::vector<std::string>& items);

}  // namespace kestrune::desktop
