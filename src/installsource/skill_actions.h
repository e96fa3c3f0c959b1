// The risk of installing a skill by copy or link, and the rule for where a link may
// point: inside the workspace or the user's home.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "installsource/install_source.h"
#include "installsource/records.h"

namespace kestrune::installsource {

// An empty path is unsafe and a relative one safe; an absolute one is safe only at or
// below home or root, compared in clean form.
bool isLinkTargetSafe(std::string_view path, std::string_view home, std::string_view root);

Risk skillActionRisk(std::string_view mode, const SkillCandidate& candidate, std::string_view home,
                     std::string_view root);

}  // namespace kestrune::installsource
