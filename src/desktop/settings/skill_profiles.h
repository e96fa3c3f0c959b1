// The two skill profiles a tab runs in: "standard" (the configured catalogue) and
// "student" (an isolated catalogue whose own roots and disabled skills live in
// "desktop-skill-profiles.json" in the desktop state root). Each profile owns a
// global and a per-workspace managed root; the profiles never share a root, and a
// root the other profile owns is dropped from the resolved profile with a warning.
// Every build of a tab's controller gets a fresh RuntimeProfile from here, so an edit
// takes effect at the next build; nothing is cached.
//
//   skill::RuntimeProfile p = DesktopSkillRuntimeProfileForMode(tab->place.workspace_root, tab->settings.student_mode);
//   TRY(UpdateDesktopSkillProfile("student", [&](DesktopSkillProfileSettings& s) {
//     s.roots.push_back(root);   // the save normalises again
//     return Error();
//   }));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/core/services.h"
#include "skill/skill.h"

namespace kestrune::desktop {

inline constexpr std::string_view kDesktopSkillProfilesFile = "desktop-skill-profiles.json";

struct DesktopSkillProfileSettings {
  std::vector<std::string> roots;
  std::vector<std::string> disabled_skills;
  bool operator==(const DesktopSkillProfileSettings&) const = default;
};

struct DesktopSkillProfilesFile {
  int64_t schema_version = 0;
  DesktopSkillProfileSettings standard;
  DesktopSkillProfileSettings student;
  bool operator==(const DesktopSkillProfilesFile&) const = default;
};
void to_json(Json& j, const DesktopSkillProfileSettings& v);
Error FromJson(const Json& j, DesktopSkillProfileSettings* out);
void to_json(Json& j, const DesktopSkillProfilesFile& v);
Error FromJson(const Json& j, DesktopSkillProfilesFile* out);

// The desktop state root the file and the managed roots lie below; "" when the
// process's roots cannot be resolved.
std::string DesktopSkillProfilesStateRoot();

// (global root, project root) of profile for workspace root; pure. An empty state
// root gives two empty roots, an empty workspace root no project root.
std::pair<std::string, std::string> ManagedSkillProfileRoots(std::string_view state_root,
                                                             std::string_view workspace_root,
                                                             std::string_view profile);
// Trimmed and lexically cleaned; no "~" expansion, no absolute form, no link resolution.
std::string CanonicalSkillProfilePath(std::string_view path);
// Equal canonical forms, or one inside the other; false when either is empty.
bool SkillProfilePathsOverlap(std::string_view a, std::string_view b);
// Trimmed, blanks dropped, the first of each canonical path (paths) or of each skill
// name key (names) kept as trimmed text, in order.
std::vector<std::string> UniqueProfileStrings(const std::vector<std::string>& list, bool paths);

// Both take the skill-profiles lock, which holds across the processes on the state
// folder (an flock of "desktop-skill-profiles.json.lock" beside the file): two
// processes' updates each keep the other's. The first load writes the seeded file.
Result<DesktopSkillProfilesFile> LoadDesktopSkillProfiles();
// Loads, lets edit change the profile's section (nothing is saved when it fails) and
// saves the whole document normalised. edit runs under the lock and must not load or
// update the profiles itself.
Error UpdateDesktopSkillProfile(std::string_view profile,
                                const std::function<Error(DesktopSkillProfileSettings&)>& edit);
// "Skill root %q overlaps the %s profile root %q" when the candidate overlaps any
// root a tab of the other profile searches for the workspace.
Error ValidateSkillRootForProfile(std::string_view candidate, std::string_view workspace_root,
                                  std::string_view profile);

struct ResolvedSkillProfile {
  skill::RuntimeProfile profile;
  Error warnings;  // one per line; the profile is usable either way
};
ResolvedSkillProfile ResolveDesktopSkillRuntimeProfile(std::string_view workspace_root, bool student_mode);
// The profile for a tab's workspace root (blank for a global tab) in the mode; the
// warnings are logged, never returned.
skill::RuntimeProfile DesktopSkillRuntimeProfileForMode(std::string_view workspace_root, bool student_mode);

// The settings service of the program: every build of a tab gets the profile above.
std::shared_ptr<SettingsService> NewDesktopSkillProfileSettings();

namespace detail {
Result<DesktopSkillProfilesFile> normalizeDesktopSkillProfiles(DesktopSkillProfilesFile doc);
// The bytes a save writes: two-space indentation and a trailing line feed.
Result<std::string> encodeDesktopSkillProfiles(const DesktopSkillProfilesFile& doc);
std::pair<std::vector<std::string>, std::vector<std::string>> filterOverlappingSkillProfilePaths(
    const std::vector<std::string>& candidates, const std::vector<std::string>& owners);
Error appendSkillProfileOverlapError(Error err, std::string_view profile, const std::vector<std::string>& dropped);
}  // namespace detail

}  // namespace kestrune::desktop
