// The store's skills as capability routing reads them.
#pragma once

#include <vector>

#include "capability/entry.h"
#include "skill/skill.h"

namespace kestrune::skill {

std::vector<capability::Skill> RoutingSkills(const std::vector<Skill>& skills);

}  // namespace kestrune::skill
