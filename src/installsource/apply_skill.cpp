// Carrying out the skill actions: a root registered in the settings, a skill copied
// or linked into an install root, and their removal. None of them is undone when
// verification fails afterwards; the action reports the failure instead.
#include <algorithm>
#include <sstream>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/save.h"
#include "config/setters.h"
#include "fileutil/mkdir.h"
#include "installsource/copy_dir.h"
#include "installsource/errors.h"
#include "installsource/install_fs.h"
#include "installsource/install_tool.h"
#include "installsource/skill_actions.h"

namespace kestrune::installsource::detail {
Result<std::string> installSourceTool::freeSkillPath(const Action& a) const {
  const SkillCandidate& c = *a.skill;
  const std::array<std::string, 3> targets = TRY(skillConflictTargets(c.name, a.scope));
  for (const std::string& path : targets) {
    if (TRY(occupied(path))) {
      return Fail(newErr(kErrTargetExists, Sprintf("skill %q already exists at %s", c.name, path)));
    }
  }
  return targets[1];
}

Error installSourceTool::applySkillRoot(Action& a) const {
  std::vector<std::string> custom;
  TRY(config::EditSettingsFile(a.config_path, [&](config::Config& cfg) -> Error {
    TRY(config::AddSkillPath(cfg, a.source));
    custom = config::SkillCustomPaths(cfg);
    return {};
  }));
  custom.push_back(a.source);
  std::ostringstream diagnostics;
  const skill::Store store = skill::New(skillStoreOptions(custom, true, &diagnostics));
  for (const std::string& name : a.skills) {
    auto found = store.Read(name);
    if (!found) {
      return newErr(kErrNotReadable, Sprintf("skill %q was registered but is not discoverable", name));
    }
    a.discoverable = true;
    if (a.canonical_path.empty()) a.canonical_path = found->path;
    if (strings::TrimSpace(found->description).empty()) {
      a.warnings.push_back(
          Sprintf("skill %q has no description frontmatter; it is installed but the skills index will use "
                  "a placeholder",
                  name));
    }
  }
  const std::vector<skill::Skill> listed = store.List();
  a.indexed = std::any_of(listed.begin(), listed.end(), [&](const skill::Skill& s) {
    return std::find(a.skills.begin(), a.skills.end(), s.name) != a.skills.end();
  });
  a.target = a.source;
  return {};
}

Error installSourceTool::applyCopySkill(Action& a) const {
  if (!a.skill) return newErr(kErrInvalidManifest, "copy_skill action has no skill");
  const SkillCandidate& c = *a.skill;
  const std::string canonical = TRY(freeSkillPath(a));
  const std::string folder = filepath::Dir(canonical);
  TRY(fileutil::MkdirAllPath(filepath::Dir(folder), 0755));
  if (c.is_dir) {
    if (Error err = copyDir(c.source_path, folder)) {
      (void)removeTree(folder);  // nothing stood there before the copy
      return err;
    }
    // The folder as installed must be the one the plan was approved with.
    auto digest = installTreeDigest(folder);
    if (!digest) {
      (void)removeTree(folder);
      return digest.error();
    }
    if (!a.content_digests.empty() && *digest != a.content_digests.front()) {
      (void)removeTree(folder);
      return newErr(kErrHostDenied, Sprintf("skill folder %s changed since it was planned; re-plan and "
                                            "re-approve",
                                            c.source_path));
    }
  } else {
    TRY(fileutil::MkdirAllPath(folder, 0755));
    TRY(writeNewFile(canonical, c.content));
  }
  a.target = canonical;
  a.canonical_path = canonical;
  return verifySkill(a.scope, c.name, a);
}

Error installSourceTool::applyLinkSkill(Action& a) const {
  if (!a.skill) return newErr(kErrInvalidManifest, "link_skill action has no skill");
  const SkillCandidate& c = *a.skill;
  const std::string canonical = TRY(freeSkillPath(a));
  const std::string link = c.is_dir ? filepath::Dir(canonical) : canonical;
  if (!isLinkTargetSafe(c.source_path, home_, root_)) {
    a.risk_level = "high";
    const std::string reason = "link target is an absolute path outside the project or home root";
    if (std::find(a.risk_reasons.begin(), a.risk_reasons.end(), reason) == a.risk_reasons.end())
      a.risk_reasons.push_back(reason);
    return newErr(kErrLinkEscapes,
                  Sprintf("skill %q source %s is outside %s and %s", c.name, c.source_path, root_, home_));
  }
  TRY(fileutil::MkdirAllPath(filepath::Dir(link), 0755));
  TRY(makeSymlink(c.source_path, link));
  a.target = link;
  a.canonical_path = canonical;
  return verifySkill(a.scope, c.name, a);
}

Error installSourceTool::applyRemoveSkill(Action& a) const {
  if (a.target.empty()) return newErr(kErrInvalidManifest, "remove_skill action is missing target");
  if (TRY(occupied(a.target))) TRY(removeTree(a.target));
  a.target.clear();
  return {};
}

Error installSourceTool::applyRemoveSkillRoot(Action& a) const {
  if (a.target.empty()) return newErr(kErrInvalidManifest, "remove_skill_root action is missing target");
  // The folder itself stays: only the settings stop naming it.
  return config::EditSettingsFileIfChanged(
      a.config_path, [&](config::Config& cfg) { return config::RemoveSkillPath(cfg, a.target); });
}

}  // namespace kestrune::installsource::detail
