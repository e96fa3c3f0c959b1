/*
 * Builds the skills page's folder rows by opening a skill store for a workspace and profile,
 * grouping its skills under their roots and flagging which roots are configured or removable.
 * Roots, skills and profile paths meet on one key, the form config::CanonicalSkillPath gives, so a
 * comparison on raw paths could split what belongs together. The path helpers turn typed input
 * into a root and recognise conventional ones. The cache holds a single result, stored under
 * whatever key its caller passes and refilled by the function passed with it.
 */
#include "desktop/settings/skills_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "base/filepath.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/roots.h"

namespace kestrune::desktop {

constexpr auto kSkillViewFields =
    json::Fields(json::Field{"name", &SkillView::name}, json::Field{"description", &SkillView::description},
                 json::Field{"scope", &SkillView::scope}, json::Field{"runAs", &SkillView::run_as},
                 json::Field{"enabled", &SkillView::enabled});
KESTRUNE_WIRE_RECORD(SkillView, kSkillViewFields, "SkillView");
void to_json(Json& j, const SkillView& v) { json::Encode(j, v, kSkillViewFields); }

constexpr auto kSkillRootSkillViewFields = json::Fields(
    json::Field{"name", &SkillRootSkillView::name}, json::Field{"description", &SkillRootSkillView::description},
    json::Field{"scope", &SkillRootSkillView::scope}, json::Field{"runAs", &SkillRootSkillView::run_as});
KESTRUNE_WIRE_RECORD(SkillRootSkillView, kSkillRootSkillViewFields, "SkillRootSkillView");
void to_json(Json& j, const SkillRootSkillView& v) { json::Encode(j, v, kSkillRootSkillViewFields); }

constexpr auto kSkillRootViewFields = json::Fields(
    json::Field{"dir", &SkillRootView::dir}, json::Field{"scope", &SkillRootView::scope},
    json::Field{"priority", &SkillRootView::priority}, json::Field{"status", &SkillRootView::status},
    json::Field{"configured", &SkillRootView::configured}, json::Field{"removable", &SkillRootView::removable},
    json::Field{"skills", &SkillRootView::skills},
    json::Field{"skillItems", &SkillRootView::skill_items, json::Omit::kEmpty},
    json::Field{"warning", &SkillRootView::warning, json::Omit::kEmpty});
KESTRUNE_WIRE_RECORD(SkillRootView, kSkillRootViewFields, "SkillRootView");
void to_json(Json& j, const SkillRootView& v) { json::Encode(j, v, kSkillRootViewFields); }

constexpr auto kSkillsSettingsViewFields = json::Fields(json::Field{"skills", &SkillsSettingsView::skills},
                                                        json::Field{"skillRoots", &SkillsSettingsView::skill_roots});
KESTRUNE_WIRE_RECORD(SkillsSettingsView, kSkillsSettingsViewFields, "SkillsSettingsView");
void to_json(Json& j, const SkillsSettingsView& v) { json::Encode(j, v, kSkillsSettingsViewFields); }

const std::vector<std::string>& ConventionSkillDirNames() {
  static const std::vector<std::string> names = {".kestrune", ".agents", ".agent", ".claude"};
  return names;
}

namespace {

bool isRegular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Goes by the name alone and never asks the disk: "/r/foo/SKILL.md" gives "/r/foo", and "/r/foo"
// stays as it is.
std::string skillRootPath(const std::string& path) {
  if (filepath::Base(path) == "SKILL.md") return filepath::Dir(path);
  return path;
}

}  // namespace

std::string NormalizeSkillPath(std::string_view in) {
  std::string p(strings::TrimSpace(in));
  if (p.empty()) return "";
  const std::string home = config::UserHomeDir();
  if (!home.empty()) {
    // Only a bare "~" or one followed by a slash or backslash is the home; "~bob/x" is kept as an
    // ordinary name. substr(2) drops the tilde and its separator.
    if (p == "~")
      p = home;
    else if (p.starts_with("~/") || p.starts_with("~\\"))
      p = filepath::Join(home, p.substr(2));
  }
  p = filepath::AbsOrAsIs(p);
  // From here the disk decides, so a path that does not exist is only cleaned. For an existing
  // "/r/foo/SKILL.md" the two Dir calls climb from the file to the skill's folder and then to
  // "/r".
  if (isRegular(p)) {
    if (filepath::Base(p) == "SKILL.md") return filepath::Dir(filepath::Dir(p));
    return filepath::Dir(p);
  }
  if (isDir(p) && isRegular(filepath::Join(p, "SKILL.md"))) return filepath::Dir(p);
  return filepath::Clean(p);
}

bool IsConventionSkillRoot(std::string_view path, std::string_view workspace_root) {
  const std::string key = config::CanonicalSkillPath(path);
  if (key.empty()) return false;
  std::vector<std::string> bases;
  if (!strings::TrimSpace(workspace_root).empty()) bases.emplace_back(strings::TrimSpace(workspace_root));
  if (std::string home = config::UserHomeDir(); !home.empty()) bases.push_back(home);
  for (const std::string& base : bases)
    for (const std::string& name : ConventionSkillDirNames())
      if (config::CanonicalSkillPath(filepath::Join(base, name, "skills")) == key) return true;
  return false;
}

// Takes the first root in list order with the skill's scope that contains its path, not the
// deepest one, so the order of roots decides between nested folders.
std::string SkillDisplayRoot(const std::vector<skill::Root>& roots, const skill::Skill& s) {
  const std::string path = filepath::Clean(s.path);
  for (const skill::Root& r : roots) {
    if (r.scope != s.scope) continue;
    const std::string dir = filepath::Clean(r.dir);
    // The added slash keeps "/a/skills" from claiming "/a/skills-old/x". "/" already ends in one,
    // and "//" would match no cleaned path.
    if (path == dir || path.starts_with(dir == "/" ? dir : dir + "/"))
      return config::CanonicalSkillPath(r.dir);
  }
  return config::CanonicalSkillPath(filepath::Dir(skillRootPath(path)));
}

std::vector<SkillRootView> SkillRootsViewForRuntimeProfile(std::string_view workspace_root,
                                                           const skill::RuntimeProfile& profile) {
  std::string ws(strings::TrimSpace(workspace_root));
  if (ws.empty()) ws = filepath::AbsOrAsIs(".");
  int64_t depth = 3;
  if (auto cfg = config::LoadForRoot(ws)) depth = config::SkillMaxDepth(&*cfg);
  // Zero counts as unset and must be caught before the clamp, which would turn it into 1. Other
  // values are forced into range: 9 becomes 5 and -2 becomes 1.
  if (depth == 0) depth = 3;
  depth = std::clamp<int64_t>(depth, 1, 5);
  skill::Options opts;
  opts.project_root = ws;
  opts.max_depth = static_cast<int>(depth);
  opts.disable_builtins = true;
  std::ostringstream warnings;
  opts.warnings = &warnings;
  opts = profile.StoreOptions(opts);
  // Has to follow StoreOptions, whose result replaces opts; cleared earlier, the profile's
  // disabled names could come back and their skills would be missing from the counts.
  opts.disabled_names.clear();
  skill::Store store = skill::New(opts);
  std::vector<skill::Root> roots = store.Roots();
  std::map<std::string, std::vector<SkillRootSkillView>> by_root;
  for (const skill::Skill& s : store.List())
    by_root[SkillDisplayRoot(roots, s)].push_back({s.name, s.description, s.scope, s.run_as});
  for (auto& [_, list] : by_root)
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::set<std::string> install, configured;
  for (const std::string& p : {profile.global_install_root, profile.project_install_root})
    if (!strings::TrimSpace(p).empty()) install.insert(config::CanonicalSkillPath(p));
  for (const auto* list :
       {&profile.custom_paths, &profile.explicit_global_paths, &profile.explicit_project_paths})
    for (const std::string& p : *list) configured.insert(config::CanonicalSkillPath(p));
  std::vector<SkillRootView> out;
  for (const skill::Root& r : roots) {
    const std::string key = config::CanonicalSkillPath(r.dir);
    SkillRootView v;
    v.dir = r.dir;
    v.scope = r.scope;
    v.priority = r.priority + 1;
    v.status = r.status;
    // An install root counts as configured but cannot be removed, even when it is also listed
    // among the custom paths. A root in neither set is unconfigured yet removable.
    v.configured = configured.contains(key) || install.contains(key);
    v.removable = !install.contains(key);
    if (auto it = by_root.find(key); it != by_root.end()) {
      v.skills = static_cast<int>(it->second.size());
      // Copied rather than moved, since two roots with the same canonical path would both look up
      // this list.
      v.skill_items = it->second;
    }
    out.push_back(std::move(v));
  }
  return out;
}

void SkillRootsCache::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

std::vector<SkillRootView> SkillRootsCache::Get(const std::string& key, const Compute& compute) {
  std::chrono::steady_clock::time_point now;
  {
    std::lock_guard lock(mu_);
    // The clock runs under the lock, so it must not call back into this cache. Age counts from
    // before the computation: a view that took 4 seconds to build is served for 6 more.
    now = clock_ ? clock_() : std::chrono::steady_clock::now();
    // An empty key never hits, which is how Invalidate forces the next call to compute.
    if (!key_.empty() && key_ == key && now - at_ < std::chrono::seconds(10)) return roots_;
  }
  std::vector<SkillRootView> roots = compute();
  std::lock_guard lock(mu_);
  key_ = key;
  at_ = now;
  roots_ = roots;
  return roots;
}

void SkillRootsCache::Invalidate() {
  std::lock_guard lock(mu_);
  key_.clear();
  at_ = {};
  roots_.clear();
}

// Each list is its own array element, so moving a path from one list to another changes the key,
// as does reordering it. The workspace is taken untrimmed.
std::string SkillRootsCacheKey(std::string_view workspace_root, const skill::RuntimeProfile& p) {
  Json j = Json::array();
  j.push_back(std::string(workspace_root));
  j.push_back(p.key);
  j.push_back(p.explicit_project_paths);
  j.push_back(p.explicit_global_paths);
  j.push_back(p.custom_paths);
  j.push_back(p.excluded_paths);
  j.push_back(p.disabled_names);
  j.push_back(p.disable_project_conventions);
  j.push_back(p.disable_global_conventions);
  j.push_back(p.project_install_root);
  j.push_back(p.global_install_root);
  return MustMarshal(j);
}

}  // namespace kestrune::desktop
