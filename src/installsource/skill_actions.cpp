/*
 * Plans the install of skills and checks the result. Building an action settles the scope first,
 * then derives the config path, install root and canonical path from it, and adds the risk of the
 * chosen mode. A runtime profile, when present, can replace the install roots and the folders the
 * store searches. After the files are in place, verifySkill opens a fresh store over the same
 * folders and records in the action what that store can see.
 */
#include "installsource/skill_actions.h"

#include <algorithm>
#include <sstream>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/paths.h"
#include "installsource/copy_dir.h"
#include "installsource/errors.h"
#include "installsource/install_tool.h"

namespace kestrune::installsource {
namespace {

// Compares by path steps and not by text, so /home/u2/skill is not below /home/u: the relative
// path is ../u2/skill. Testing for ".." and "../" separately lets a child whose name merely begins
// with two dots still count as below. A blank base contains nothing, so an unset home or root
// admits no path.
bool atOrBelow(const std::string& path, std::string_view base) {
  if (strings::TrimSpace(base).empty()) return false;
  auto rel = filepath::Rel(filepath::Clean(base), path);
  return rel && (*rel == "." || (*rel != ".." && !rel->starts_with("../")));
}

}  // namespace

bool isLinkTargetSafe(std::string_view path, std::string_view home, std::string_view root) {
  if (path.empty()) return false;
  if (!filepath::IsAbs(path)) return true;
  // Cleaning comes before the comparison, so /home/u/../x is judged as /home/x and falls outside
  // /home/u.
  const std::string clean = filepath::Clean(path);
  return atOrBelow(clean, home) || atOrBelow(clean, root);
}

// A link starts at medium and is raised to high when its target lies outside both roots; it then
// carries both reasons. Copying a single file, or a mode other than link and copy, stays low with
// no reasons.
Risk skillActionRisk(std::string_view mode, const SkillCandidate& candidate, std::string_view home,
                     std::string_view root) {
  Risk r{"low", {}};
  if (mode == "link") {
    r = {"medium", {"symlink to a foreign path"}};
    if (!isLinkTargetSafe(candidate.source_path, home, root)) {
      r.level = "high";
      r.reasons.push_back("link target is an absolute path outside the project or home root");
    }
  } else if (mode == "copy" && candidate.is_dir) {
    r = {"medium", {"copy of a directory"}};
  }
  return r;
}

namespace detail {

// No profile and a profile with a blank key both give the empty string, so callers cannot tell
// them apart here.
std::string installSourceTool::skillProfileKey() const {
  return profile_ ? std::string(strings::TrimSpace(profile_->key)) : std::string();
}

// A profile's root is tried before the home check, so a global install with such a root works
// without a Kestrune home. Blank profile roots count as unset. Any scope other than "global" ends
// in the project's folder.
Result<std::string> installSourceTool::skillInstallRoot(std::string_view scope) const {
  if (profile_ && scope == "global" && !strings::TrimSpace(profile_->global_install_root).empty()) {
    return profile_->global_install_root;
  }
  if (profile_ && scope == "project" && !strings::TrimSpace(profile_->project_install_root).empty()) {
    return profile_->project_install_root;
  }
  if (scope == "global") {
    if (kestrune_home_.empty()) {
      return Fail(newErr(kErrNotReadable, "global skill install requires a Kestrune home directory"));
    }
    return filepath::Join(kestrune_home_, "skills");
  }
  return filepath::Join(root_, ".kestrune", "skills");
}

Result<std::string> installSourceTool::skillCanonicalPath(std::string_view name,
                                                          std::string_view scope) const {
  // The name is checked before it is joined, so one like "../x" cannot move the path out of the
  // install root.
  if (!config::IsValidSkillName(name))
    return Fail(newErr(kErrInvalidManifest, Sprintf("invalid skill name %q", name)));
  return filepath::Join(TRY(skillInstallRoot(scope)), name, "SKILL.md");
}

// One skill name can be taken in two forms, a folder with SKILL.md or a flat markdown file. For
// "deploy" the three paths are root/deploy, root/deploy/SKILL.md and root/deploy.md, in that
// order.
Result<std::array<std::string, 3>> installSourceTool::skillConflictTargets(std::string_view name,
                                                                           std::string_view scope) const {
  const std::string canonical = TRY(skillCanonicalPath(name, scope));
  const std::string folder = filepath::Dir(canonical);
  return std::array<std::string, 3>{folder, canonical, folder + ".md"};
}

Action installSourceTool::skillAction(std::string_view mode, const Request& req,
                                      const SkillCandidate& candidate) const {
  Action a;
  a.kind = "skill";
  a.action = mode == "link" ? "link_skill" : "copy_skill";
  Risk risk = skillActionRisk(mode, candidate, home_, root_);
  a.risk_level = std::move(risk.level);
  a.risk_reasons = std::move(risk.reasons);
  a.name = candidate.name;
  a.source = candidate.source_path;
  // The scope has to be settled before the lines below, since the config path, canonical path and
  // install root are all derived from it.
  a.scope = installScope("skill", candidate.source_path, req);
  a.config_path = configPath(a.scope);
  // A name or home that cannot give a path leaves these empty; applying reports why.
  a.canonical_path = skillCanonicalPath(candidate.name, a.scope).value_or("");
  a.target = a.canonical_path;
  a.install_root = skillInstallRoot(a.scope).value_or("");
  a.mode = std::string(mode);
  a.profile = skillProfileKey();
  a.skills = {candidate.name};
  a.skill_count = 1;
  a.layout = "canonical_dir";
  // A folder is copied as it is at apply time: the plan is bound to its files, so
  // one changed in between is not installed under the user's approval.
  if (candidate.is_dir && mode != "link") {
    if (auto digest = installTreeDigest(candidate.source_path)) a.content_digests.push_back(*digest);
  }
  a.skill = candidate;
  return a;
}

// The folder is used where it stands, so source, target and install root are the same path and no
// canonical path is set. The skills found in it are only listed; they do not change the fixed
// medium risk.
Action installSourceTool::skillRootAction(const std::string& root, std::vector<std::string> names,
                                          const Request& req) const {
  Action a;
  a.kind = "skill";
  a.action = "register_skill_root";
  a.risk_level = "medium";
  a.risk_reasons = {"adds a new skill root to the active config"};
  a.source = root;
  a.target = root;
  a.scope = installScope("skill", root, req);
  a.config_path = configPath(a.scope);
  a.mode = "register";
  a.profile = skillProfileKey();
  // The count is taken before the next line moves names away; swapped, it would no longer be
  // reliable.
  a.skill_count = static_cast<int64_t>(names.size());
  a.skills = std::move(names);
  a.layout = "registered_root";
  a.install_root = root;
  return a;
}

// The stream is held as a bare pointer and may be null; a caller that passes one must keep it
// alive as long as the store built from these options.
skill::Options installSourceTool::skillStoreOptions(std::vector<std::string> custom_paths,
                                                    bool disable_builtins, std::ostream* diagnostics) const {
  skill::Options o;
  o.home_dir = home_;
  o.kestrune_home_dir = kestrune_home_;
  o.project_root = root_;
  // Copied and not moved, because the same list may be appended again after the profile has
  // changed the options.
  o.custom_paths = custom_paths;
  o.disable_builtins = disable_builtins;
  o.warnings = diagnostics;
  if (!profile_) return o;
  // The profile can put its own custom paths in place of the given ones, which is why they are
  // added back below: own {"/own"} and given {"/given"} end as {"/own", "/given"}.
  o = profile_->StoreOptions(std::move(o));
  // The student profile sees only its own folders.
  if (skillProfileKey() != "student") {
    o.custom_paths.insert(o.custom_paths.end(), custom_paths.begin(), custom_paths.end());
  }
  return o;
}

// Reads the config and the skill folders from disk on each call, so it has to run after the files
// are written. Only a skill the store cannot find is an error; a missing description or store
// diagnostics become warnings on the action.
Error installSourceTool::verifySkill(std::string_view scope, const std::string& name, Action& action) const {
  const std::string path = scope == "project" ? filepath::Join(root_, "kestrune.toml") : configPath(scope);
  const config::Config cfg = config::LoadForEdit(path);
  // Declared before the store so that it outlives it, as the store's options point to this stream.
  std::ostringstream diagnostics;
  // Built-in skills are disabled, so one of the same name cannot stand in for the skill just
  // installed.
  const skill::Store store = skill::New(skillStoreOptions(config::SkillCustomPaths(cfg), true, &diagnostics));
  auto found = store.Read(name);
  // Returns before the action is touched, so its discoverable flag keeps the value it came with.
  if (!found) return newErr(kErrNotReadable, Sprintf("skill %q is installed but not discoverable", name));
  action.discoverable = true;
  action.canonical_path = found->path;
  const std::vector<skill::Skill> listed = store.List();
  // Kept apart from discoverable: that flag says the skill can be read by name, this one that it
  // also appears in the store's listing.
  action.indexed =
      std::any_of(listed.begin(), listed.end(), [&](const skill::Skill& s) { return s.name == name; });
  if (strings::TrimSpace(found->description).empty()) {
    action.warnings.push_back(
        Sprintf("skill %q has no description frontmatter; it is installed but the skills index will use a "
                "placeholder",
                name));
  }
  // Taken last so that it holds what the store wrote during both the read and the listing.
  if (std::string text(strings::TrimSpace(diagnostics.str())); !text.empty()) action.warnings.push_back(text);
  return {};
}

}  // namespace detail
}  // namespace kestrune::installsource
