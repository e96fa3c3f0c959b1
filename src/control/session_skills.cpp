// The session's skills are the slash catalog's, switched by the configuration.
#include "control/session_skills.h"

#include "control/command_catalog.h"
#include "control/controller.h"
#include "control/management_commands.h"

namespace kestrune::control {

std::vector<skill::Skill> Controller::Skills() const {
  return management_->Catalog().skills().Enabled();
}

std::vector<skill::Skill> Controller::AllSkills() const {
  return management_->Catalog().skills().All();
}

std::vector<skill::Skill> Controller::DisabledSkills() const {
  return management_->Catalog().DisabledSkills();
}

bool Controller::SkillEnabled(std::string_view name) const {
  return management_->Catalog().SkillEnabled(name);
}

Error Controller::SetSkillEnabled(std::string_view name, bool enabled) {
  return management_->Catalog().SetSkillEnabled(name, enabled);
}

std::optional<skill::Skill> Controller::skillByName(std::string_view name) const {
  return management_->Catalog().skills().ByName(name);
}

}  // namespace kestrune::control
