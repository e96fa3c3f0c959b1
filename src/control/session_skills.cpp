// The session's skills are the slash catalog's, switched by the configuration.
#include "control/command_catalog.h"
#include "control/controller.h"
#include "control/session_skills.h"

namespace kestrune::control {

std::vector<skill::Skill> Controller::Skills() const { return catalog_->skills().Enabled(); }

std::vector<skill::Skill> Controller::AllSkills() const { return catalog_->skills().All(); }

std::vector<skill::Skill> Controller::DisabledSkills() const { return catalog_->DisabledSkills(); }

bool Controller::SkillEnabled(std::string_view name) const { return catalog_->SkillEnabled(name); }

Error Controller::SetSkillEnabled(std::string_view name, bool enabled) {
  return catalog_->SetSkillEnabled(name, enabled);
}

std::optional<skill::Skill> Controller::skillByName(std::string_view name) const {
  return catalog_->skills().ByName(name);
}

}  // namespace kestrune::control
