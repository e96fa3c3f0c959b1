/*
 * Finds what is installed under a name and removes it. The scopes are searched in order, and the
 * first one with any match supplies all the actions; each action is then run through apply, or
 * through the seam when one is set. Within a scope the search covers a skill's own file or folder,
 * else a registered root that holds it, then MCP servers in the config and, for global, plugin
 * packages. Finding only builds actions and changes nothing on disk.
 */
#include <sys/stat.h>

#include <algorithm>

#include "base/filepath.h"
#include "base/strings.h"
#include "config/expand.h"
#include "config/load.h"
#include "config/paths.h"
#include "installsource/install_tool.h"
#include "installsource/names.h"
#include "installsource/skill_scan.h"
#include "pluginpkg/installed.h"

namespace kestrune::installsource::detail {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;  // a dangling link is still an installed skill
}

// The order decides the result, since uninstall stops at the first scope with a match. A scope the
// user named is searched alone; without a workspace root there is no project to look in.
std::vector<std::string> uninstallSearchScopes(const Request& req, const std::string& root) {
  if (req.scope_explicit && !req.scope.empty()) return {req.scope};
  if (!strings::TrimSpace(root).empty()) return {"project", "global"};
  return {"global"};
}

}  // namespace

// Looks for the skill "deploy" first as skills/deploy.md, then as skills/deploy/SKILL.md. In the
// second case the folder is returned, so the target is the whole folder and not just the file in
// it.
std::optional<std::string> installSourceTool::resolveSkillPath(std::string_view name,
                                                               std::string_view scope) const {
  // Comes before the name is joined into a path, so a name that is no valid skill name never
  // reaches the file system.
  if (!config::IsValidSkillName(name)) return std::nullopt;
  std::string dir;
  if (scope == "global") {
    if (kestrune_home_.empty()) return std::nullopt;
    dir = filepath::Join(kestrune_home_, "skills");
  } else {
    dir = filepath::Join(root_, ".kestrune", "skills");
  }
  const std::string flat = filepath::Join(dir, std::string(name) + ".md");
  if (exists(flat)) return flat;
  const std::string folder = filepath::Join(dir, name);
  if (exists(filepath::Join(folder, "SKILL.md"))) return folder;
  return std::nullopt;
}

// Finds the first registered root whose scan yields the name. The action covers the root, not the
// one skill, so it lists every skill found there to show what else goes with it.
std::optional<Action> installSourceTool::registeredRootAction(const std::string& name,
                                                              const std::string& scope,
                                                              const std::string& config_path,
                                                              const std::vector<std::string>& paths) const {
  if (!config::IsValidSkillName(name)) return std::nullopt;
  for (const std::string& entry : paths) {
    // Variables are expanded for the scan only; target below keeps the entry as the config has it,
    // such as "${SKILL_LIB}".
    auto found = scanSkillRoot(resolvePath(config::ExpandVars(entry)), false);
    // A root that cannot be scanned is passed over, so one bad entry does not hide the later ones.
    if (!found) continue;
    bool holds =
        std::any_of(found->begin(), found->end(), [&](const SkillCandidate& c) { return c.name == name; });
    if (!holds) continue;
    Action a;
    a.kind = "skill";
    a.action = "remove_skill_root";
    a.risk_level = "medium";
    a.name = name;
    a.scope = scope;
    a.config_path = config_path;
    a.target = entry;
    for (const SkillCandidate& c : *found) a.skills.push_back(c.name);
    // Makes the list independent of the order in which the scan met the files.
    std::sort(a.skills.begin(), a.skills.end());
    a.skill_count = static_cast<int64_t>(a.skills.size());
    a.risk_reasons = {
        "removes a registered skill root from [skills].paths and may hide every skill in that folder"};
    return a;
  }
  return std::nullopt;
}

// Collects up to three actions, one per kind, because a skill, a server and a package may share a
// name.
std::vector<Action> installSourceTool::uninstallActionsForScope(const Request& req,
                                                                const std::string& scope) const {
  const std::string config_path = configPath(scope);
  const config::Config cfg = config::LoadForEdit(config_path);
  std::vector<Action> out;
  if (auto path = resolveSkillPath(req.name, scope)) {
    Action a;
    a.kind = "skill";
    a.action = "remove_skill";
    a.risk_level = "low";
    a.name = req.name;
    a.target = *path;
    a.scope = scope;
    a.config_path = config_path;
    out.push_back(std::move(a));
  } else if (auto root = registeredRootAction(req.name, scope, config_path, cfg.skills.paths)) {
    out.push_back(std::move(*root));
  }
  for (const config::PluginEntry& entry : cfg.plugins) {
    if (entry.name != req.name) continue;
    Action a;
    a.kind = "mcp";
    a.action = "remove_mcp_server";
    a.risk_level = "medium";
    a.name = req.name;
    a.scope = scope;
    a.config_path = config_path;
    a.target = entry.url;
    a.transport = pluginTransport(entry);
    a.risk_reasons = {"disconnects a running server and drops its tools from the active session"};
    out.push_back(std::move(a));
    break;
  }
  // Package state is kept under kestrune_home_ and not per project, so a project search ends here.
  if (scope != "global" && !scope.empty()) return out;
  auto state = pluginpkg::LoadState(kestrune_home_);
  // If the state cannot be loaded, the skill and server actions already found are still returned.
  if (!state) return out;
  for (const pluginpkg::InstalledPlugin& p : state->plugins) {
    if (p.name != req.name) continue;
    Action a;
    a.kind = "plugin";
    a.action = "remove_plugin_package";
    a.risk_level = "medium";
    a.scope = "global";
    a.name = req.name;
    a.target = pluginpkg::ResolveRoot(kestrune_home_, p.root);
    a.config_path = pluginpkg::StatePath(kestrune_home_);
    a.manifest_kind = p.manifest_kind;
    a.version = p.version;
    a.risk_reasons = {"removes a plugin package and disables its skills, hooks, and MCP servers"};
    out.push_back(std::move(a));
    break;
  }
  return out;
}

Response installSourceTool::uninstall(const Request& req) const {
  const std::vector<std::string> scopes = uninstallSearchScopes(req, root_);
  std::vector<Action> actions;
  for (const std::string& scope : scopes) {
    actions = uninstallActionsForScope(req, scope);
    // A same-named item in a later scope stays installed; removing it takes another call.
    if (!actions.empty()) break;
  }
  Response r;
  r.op = req.op;
  r.source = req.source;
  r.name = req.name;
  if (actions.empty()) {
    r.status = "blocked";
    // Names all scopes searched, "project/global" when both were.
    r.scope = strings::Join(scopes, "/");
    r.next = "No installed skill or MCP server matched that name in the chosen scope.";
    return r;
  }
  // A removal is never left half-way by a cancelled call.
  const Context never = Context::Background();
  size_t done = 0;
  for (Action& a : actions) {
    Error err = apply_seam_ ? apply_seam_(never, a, req) : apply(never, a, req);
    if (err) {
      FailAction(a, err, shown_);
      a.next = "Inspect the error, then retry op=uninstall.";
      continue;
    }
    a.status = "done";
    ++done;
  }
  r.ok = done == actions.size();
  // The list is not empty here, so done == 0 does mean that all failed; one of two gives
  // "partial".
  r.status = r.ok ? "done" : done == 0 ? "failed" : "partial";
  r.applied = true;
  r.kind = summarizeKind(actions);
  r.kinds = kindCounts(actions);
  r.scope = commonActionScope(actions);
  r.actions = publicActions(actions);
  r.next =
      r.ok ? "Removed."
           : "Some removals failed; see each failed action's error, fix the cause, then retry op=uninstall.";
  return r;
}

}  // namespace kestrune::installsource::detail
