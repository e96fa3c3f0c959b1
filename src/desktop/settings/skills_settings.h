// The skills page's views: every skill of a tab with its enabled state, and the
// folders skills are found in, with their state and the skills found in each. The
// folders' view rescans every root, so the extensions pages keep the last one for
// ten seconds, keyed by the workspace and the whole runtime profile, and hand out
// copies.
//
//   std::vector<SkillRootView> roots = SkillRootsViewForRuntimeProfile(root, profile);
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "skill/skill.h"

namespace kestrune::desktop {

struct SkillView {
  std::string name, description, scope, run_as;
  bool enabled = true;
};
void to_json(Json& j, const SkillView& v);

struct SkillRootSkillView {
  std::string name, description, scope, run_as;
  bool operator==(const SkillRootSkillView&) const = default;
};
void to_json(Json& j, const SkillRootSkillView& v);

struct SkillRootView {
  std::string dir, scope;
  int priority = 0;
  std::string status;
  bool configured = false, removable = true;
  int skills = 0;
  std::vector<SkillRootSkillView> skill_items;
  std::string warning;
  bool operator==(const SkillRootView&) const = default;
};
void to_json(Json& j, const SkillRootView& v);

// The skills page: every skill of the active tab, and the folders skills are found in.
struct SkillsSettingsView {
  std::vector<SkillView> skills;
  std::vector<SkillRootView> skill_roots;
};
void to_json(Json& j, const SkillsSettingsView& v);

// ".kestrune", ".agents", ".agent", ".claude".
const std::vector<std::string>& ConventionSkillDirNames();

// A path the user gives, as the root to add or remove: "~" expanded, made absolute,
// a SKILL.md file or a folder holding one turned into the root that contains the
// skill's folder, any other file into its folder. Blank gives "".
std::string NormalizeSkillPath(std::string_view path);
// Whether path is "<base>/<convention>/skills" for the workspace root or the home.
bool IsConventionSkillRoot(std::string_view path, std::string_view workspace_root);
// The roots as the store of that workspace and profile finds them, disabled skills
// counted too.
std::vector<SkillRootView> SkillRootsViewForRuntimeProfile(std::string_view workspace_root,
                                                           const skill::RuntimeProfile& profile);
// The canonical root a skill of the store's roots belongs to.
std::string SkillDisplayRoot(const std::vector<skill::Root>& roots, const skill::Skill& s);

// The ten-second cache of the roots view. Its lock guards the entry alone and is
// never held while a view is computed, so two misses may both compute.
class SkillRootsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Compute = std::function<std::vector<SkillRootView>()>;
  void SetClock(Clock clock);
  std::vector<SkillRootView> Get(const std::string& key, const Compute& compute);
  void Invalidate();

 private:
  std::mutex mu_;
  Clock clock_;
  std::string key_;
  std::chrono::steady_clock::time_point at_{};
  std::vector<SkillRootView> roots_;
};

// The cache key of a workspace and profile: every field of the profile takes part.
std::string SkillRootsCacheKey(std::string_view workspace_root, const skill::RuntimeProfile& profile);

}  // namespace kestrune::desktop
