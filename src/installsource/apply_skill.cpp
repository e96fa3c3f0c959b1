// Carrying out the skill actions: a root registered in the settings, a skill copied
// or linked into an install root, and their removal. A skill appears and goes in one
// rename; none of them is undone when verification fails afterwards, the action
// reports the failure instead.
#include <algorithm>
#include <sstream>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/paths.h"
#include "config/save.h"
#include "config/setters.h"
#include "fileutil/mkdir.h"
#include "fileutil/sibling.h"
#include "i18n/shown.h"
#include "installsource/copy_dir.h"
#include "installsource/errors.h"
#include "installsource/install_fs.h"
#include "installsource/install_tool.h"
#include "installsource/install_txn.h"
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
      AddWarning(a.warnings, a.warning_forms,
                 i18n::KeptEnglishError(i18n::text::kInstallSkillWithoutDescriptionFmt, name));
    }
  }
  const std::vector<skill::Skill> listed = store.List();
  a.indexed = std::any_of(listed.begin(), listed.end(), [&](const skill::Skill& s) {
    return std::find(a.skills.begin(), a.skills.end(), s.name) != a.skills.end();
  });
  a.target = a.source;
  return {};
}

// Builds the skill in a staging folder beside its target under the name's lock and
// renames it into place, so the install root holds the whole skill or none of it.
// fill makes the staged form of the skill folder (or of the link standing for it) at
// the free path it is given.
Error installSourceTool::stageSkill(const Action& a, const std::string& canonical,
                                    const std::function<Error(const std::string& staging)>& fill) const {
  const std::string& name = a.skill->name;
  const std::string folder = filepath::Dir(canonical);
  const std::string install_root = filepath::Dir(folder);
  TRY(fileutil::MkdirAllPath(install_root, 0755));
  return withNameLock(install_root, name, [&]() -> Error {
    TRY(sweepNameLeftovers(install_root, name));
    TRY(freeSkillPath(a));
    const std::string staging = TRY(fileutil::ReserveSibling(install_root, name, kStaging));
    Error err = fill(staging);
    // A folder's bounded copy flushed each file as it wrote it; their folders remain.
    const bool copied_folder = a.skill->is_dir && a.action == "copy_skill";
    if (!err) err = fileutil::SyncTree(staging, !copied_folder);
    if (!err) err = detail::installStep("skill-staged");
    if (!err) err = fileutil::RenameNoReplaceDurable(staging, folder);
    if (err) (void)removeTree(staging);
    return err;
  });
}

Error installSourceTool::applyCopySkill(Action& a) const {
  if (!a.skill) return newErr(kErrInvalidManifest, "copy_skill action has no skill");
  const SkillCandidate& c = *a.skill;
  const std::string canonical = TRY(freeSkillPath(a));
  TRY(stageSkill(a, canonical, [&](const std::string& staging) -> Error {
    if (!c.is_dir) {
      TRY(fileutil::MkdirAllPath(staging, 0755));
      return writeNewFile(filepath::Join(staging, "SKILL.md"), c.content);
    }
    TRY(copyDir(c.source_path, staging));
    // The folder as installed must be the one the plan was approved with.
    const std::string digest = TRY(installTreeDigest(staging));
    if (!a.content_digests.empty() && digest != a.content_digests.front()) {
      return newErr(kErrHostDenied, Sprintf("skill folder %s changed since it was planned; re-plan and "
                                            "re-approve",
                                            c.source_path));
    }
    return {};
  }));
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
  // A folder skill is the link itself; a one-file skill is a folder holding a link
  // named SKILL.md, staged whole so no empty folder is ever left at the name.
  TRY(stageSkill(a, canonical, [&](const std::string& staging) -> Error {
    if (c.is_dir) return makeSymlink(c.source_path, staging);
    TRY(fileutil::MkdirAllPath(staging, 0755));
    return makeSymlink(c.source_path, filepath::Join(staging, "SKILL.md"));
  }));
  a.target = link;
  a.canonical_path = canonical;
  return verifySkill(a.scope, c.name, a);
}

Error installSourceTool::applyRemoveSkill(Action& a) const {
  if (a.target.empty()) return newErr(kErrInvalidManifest, "remove_skill action is missing target");
  const std::string dir = filepath::Dir(a.target);
  // The lock an install of the name takes; a target of no valid name gets its own.
  std::string name = filepath::Base(a.target);
  if (config::IsValidSkillName(a.name)) {
    name = a.name;
  } else if (name.ends_with(".md") && name.size() > 3) {
    name.resize(name.size() - 3);
  }
  if (TRY(occupied(dir))) {
    // Renamed aside in one step, then deleted: a crash never leaves half a skill.
    TRY(withNameLock(dir, name, [&]() -> Error {
      TRY(sweepNameLeftovers(dir, name));
      return removeAtomically(a.target, name);
    }));
  }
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
