// The session's skills are the slash catalog's, switched by the configuration.
#include "control/session_skills.h"

#include "control/command_catalog.h"
#include "control/management_commands.h"

namespace kestrune::control {

// With a store set, each call lists it again, so two calls can differ.
std::vector<skill::Skill> ManagementCommands::Skills() const {
  return Catalog().skills().Enabled();
}

// Without a store of all skills, an empty full list falls back to the enabled list kept at
// construction, not to the enabled store's fresh listing.
std::vector<skill::Skill> ManagementCommands::AllSkills() const {
  return Catalog().skills().All();
}

std::vector<skill::Skill> ManagementCommands::DisabledSkills() const {
  return Catalog().DisabledSkills();
}

bool ManagementCommands::SkillEnabled(std::string_view name) const {
  return Catalog().SkillEnabled(name);
}

Error ManagementCommands::SetSkillEnabled(std::string_view name, bool enabled) {
  return Catalog().SetSkillEnabled(name, enabled);
}

}  // namespace kestrune::control
