// The slash catalog's skills as the configuration switches them. A skill is switched
// in the user's own settings file, loaded inside its lock: one that cannot be read is
// left as it is.
#include "base/format.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/roots.h"
#include "config/save.h"
#include "config/setters.h"
#include "control/command_catalog.h"
#include "i18n/shown.h"
#include "skill/index.h"
#include "skill/skill.h"

namespace kestrune::control {

namespace {

// The configuration whose disabled-skill list the session shows: its workspace's,
// whatever folder the program was started in; a session without a workspace keeps
// the working directory the desktop settled at start-up.
std::string_view SkillSettingsRoot(const std::string& workspace_root) {
  return workspace_root.empty() ? std::string_view(".") : std::string_view(workspace_root);
}

}  // namespace

std::vector<skill::Skill> SlashCatalog::DisabledSkills() const {
  auto cfg = config::LoadForRoot(SkillSettingsRoot(workspace_root_));
  if (!cfg) return {};
  std::vector<skill::Skill> out;
  for (auto& s : skills_.All()) {
    if (config::IsSkillDisabled(*cfg, s.name)) out.push_back(std::move(s));
  }
  return out;
}

bool SlashCatalog::SkillEnabled(std::string_view name) const {
  auto cfg = config::LoadForRoot(SkillSettingsRoot(workspace_root_));
  return !cfg || !config::IsSkillDisabled(*cfg, name);
}

Error SlashCatalog::SetSkillEnabled(std::string_view name, bool enabled) const {
  const std::string key = config::SkillNameKey(name);
  std::optional<skill::Skill> found;
  for (auto& s : skills_.All()) {
    if (!key.empty() && config::SkillNameKey(s.name) == key) {
      found = std::move(s);
      break;
    }
  }
  if (!found) return i18n::SayError(i18n::text::kErrUnknownSkillFmt, name);
  const std::string path = config::UserConfigPath();
  if (path.empty()) return i18n::SayError(i18n::text::kErrSkillsNoSettingsFile);
  return config::EditSettingsFile(
      path, [&](config::Config& cfg) { return config::SetSkillEnabled(cfg, found->name, enabled); });
}

}  // namespace kestrune::control
