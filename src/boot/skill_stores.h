// The session's two skill stores, made once per build: the one whose skills the
// session offers (the disabled ones left out), and one that lists every skill, for
// the views that show the disabled ones too. Both follow the workspace's
// configuration, or the skill profile of the tab's mode when there is one.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "skill/skill.h"

namespace kestrune::boot {

struct SkillStores {
  std::shared_ptr<const skill::Store> store;
  std::vector<skill::Skill> enabled;
  std::shared_ptr<const skill::Store> all_store;
  std::vector<skill::Skill> all;
};

// warnings receives the first store's messages about skill files it cannot use (null:
// the process's standard error); the second store's repeat them and are dropped.
SkillStores LoadSkillStores(const config::Config& cfg, const std::string& root,
                            const std::optional<skill::RuntimeProfile>& profile, std::ostream* warnings);

}  // namespace kestrune::boot
