// The skills a session was built with: the enabled ones and all of them, each as a
// list and, when the session has one, as a store that reads the disk afresh. Never
// changed after construction.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace kestrune::control {

struct SessionSkills {
  std::vector<skill::Skill> enabled;
  std::vector<skill::Skill> all;                  // disabled ones included
  std::shared_ptr<const skill::Store> store;      // of the enabled skills; may be null
  std::shared_ptr<const skill::Store> all_store;  // of all skills; may be null

  std::vector<skill::Skill> Enabled() const { return store ? store->List() : enabled; }
  std::vector<skill::Skill> All() const {
    if (all_store) return all_store->List();
    return all.empty() ? enabled : all;
  }
  // The enabled skill of exactly that name.
  std::optional<skill::Skill> ByName(std::string_view name) const {
    if (store) return store->Read(name);
    for (const auto& s : enabled) {
      if (s.name == name) return s;
    }
    return std::nullopt;
  }
};

}  // namespace kestrune::control
