/*
 * Copies each skill's routing fields into the capability layer's type, keeping input order; the
 * braces fill it by position.
 */
#include "skill/routing.h"

namespace kestrune::skill {

std::vector<capability::Skill> RoutingSkills(const std::vector<Skill>& skills) {
  std::vector<capability::Skill> out;
  out.reserve(skills.size());
  for (const Skill& s : skills) {
    out.push_back({s.name, s.description, s.scope, s.triggers, s.negative_triggers, s.auto_use,
                   s.needs_fresh_data, s.cost});
  }
  return out;
}

}  // namespace kestrune::skill
