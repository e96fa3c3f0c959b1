/*
 * Turns hook declarations from three kinds of source into one flat list. Load appends the project
 * file's hooks, then those of plugin packages, then the global file's, and the path functions
 * decide which files are read. Settings hooks are copied nearly as written, while plugin hooks are
 * first resolved against their package root and given extra environment variables. An unknown
 * event name is dropped in each source, and a source that yields nothing is passed over without an
 * error.
 */
#include "hook/settings.h"

#include <algorithm>

#include "base/filepath.h"
#include "base/strings.h"
#include "config/paths.h"
#include "config/roots.h"
#include "hook/settings_codec.h"
#include "pluginpkg/installed.h"

namespace kestrune::hook {
namespace {

bool blank(std::string_view s) {
  return strings::TrimSpace(s).empty();
}

// Walks kAllEvents instead of the map, which fixes the order and drops unknown event names in one
// step. A file listing "Stop" before "PreToolUse" still yields the PreToolUse hooks first; within
// one event the file's order stays.
void appendResolved(std::vector<ResolvedHook>& out, const detail::Settings& s, std::string_view scope,
                    const std::string& source) {
  if (!s.has_hooks) return;
  for (std::string_view event : kAllEvents) {
    auto it = s.hooks.find(std::string(event));
    if (it == s.hooks.end()) continue;
    for (const HookConfig& h : it->second) {
      // Blankness is tested on a trimmed view, but the command is stored untrimmed. An entry with
      // only a contextFile is dropped here too.
      if (blank(h.command)) continue;
      ResolvedHook r;
      // Assigns just the HookConfig part; event, scope and source are filled in below.
      static_cast<HookConfig&>(r) = h;
      r.event = event;
      r.scope = scope;
      r.source = source;
      out.push_back(std::move(r));
    }
  }
}

std::string underRoot(const std::string& root, const std::string& path) {
  // An empty path stays empty, so an unset context file does not turn into the package root
  // itself.
  if (path.empty() || filepath::IsAbs(path)) return path;
  return filepath::Join(root, path);
}

ResolvedHook resolvePluginHook(const pluginpkg::InstalledPackage& p, const pluginpkg::Hook& h,
                               const std::string& event, const std::string& home,
                               std::string_view workspace) {
  const std::string& root = p.package.root;
  ResolvedHook r;
  r.match = h.match;
  r.description = h.description;
  r.timeout = h.timeout;
  // A shell command is text for the shell and stays as written. Otherwise it is a path:
  // "scripts/check.sh" in a package at "/p/fmt" becomes "/p/fmt/scripts/check.sh".
  r.command = h.shell_command ? h.command : underRoot(root, h.command);
  r.context_file = underRoot(root, h.context_file);
  r.cwd = h.cwd.empty() ? root : underRoot(root, h.cwd);
  // The manifest's variables go in first so that the fixed ones below overwrite any of the same
  // name.
  for (const auto& [name, value] : h.env) {
    if (!blank(name)) r.env[name] = value;
  }
  r.env["KESTRUNE_PLUGIN_ROOT"] = root;
  r.env["KESTRUNE_PLUGIN_NAME"] = p.installed.name;
  r.env["KESTRUNE_HOME"] = home;
  r.env["KESTRUNE_WORKSPACE_ROOT"] = std::string(workspace);
  r.env["CLAUDE_PROJECT_DIR"] = std::string(workspace);
  if (!p.installed.version.empty()) r.env["KESTRUNE_PLUGIN_VERSION"] = p.installed.version;
  r.event = event;
  r.scope = kScopePlugin;
  const bool codex = p.package.manifest_kind == pluginpkg::kKindCodex;
  r.source = filepath::Join(root, codex ? pluginpkg::kCodexManifest : pluginpkg::kNativeManifest);
  return r;
}

void appendPluginHooks(std::vector<ResolvedHook>& out, const std::string& home, std::string_view workspace) {
  if (blank(home)) return;
  for (const pluginpkg::InstalledPackage& p : pluginpkg::LoadInstalled(home).packages) {
    // The manifest's map is already in byte order of the event names.
    for (const auto& [event, hooks] : p.package.manifest.hooks) {
      // Unlike appendResolved, this keeps hooks without a command, because a plugin hook may carry
      // only a context file.
      if (!ValidEvent(event)) continue;
      for (const pluginpkg::Hook& h : hooks) out.push_back(resolvePluginHook(p, h, event, home, workspace));
    }
  }
}

}  // namespace

bool ValidEvent(std::string_view name) {
  return std::ranges::find(kAllEvents, name) != kAllEvents.end();
}

std::string ProductHome(std::string_view home_override) {
  // An override is used without consulting the environment, which lets tests work on a private
  // home.
  if (!home_override.empty()) return filepath::Join(home_override, ".kestrune");
  std::string home = config::KestruneHomeDir();
  if (!home.empty()) return home;
  const std::string user = config::UserHomeDir();
  // An empty user home must not be joined, or the result would be a relative ".kestrune".
  return user.empty() ? "" : filepath::Join(user, ".kestrune");
}

std::string GlobalSettingsPath(std::string_view home_override) {
  const std::string home = ProductHome(home_override);
  return home.empty() ? "" : filepath::Join(home, "settings.json");
}

std::string ProjectSettingsPath(std::string_view root) {
  if (root.empty()) return "";
  return filepath::Join(root, ".kestrune", "settings.json");
}

std::vector<ResolvedHook> Load(std::string_view root, std::string_view home_override, bool trusted) {
  std::vector<ResolvedHook> out;
  // Trust gates the project file alone; plugin and global hooks are loaded either way.
  if (!root.empty() && trusted) {
    const std::string path = ProjectSettingsPath(root);
    if (auto s = detail::readSettings(path)) appendResolved(out, *s, kScopeProject, path);
  }
  const std::string home = ProductHome(home_override);
  // The root goes along only to fill the workspace variables, so an empty root leaves those empty
  // but still loads the plugin hooks.
  appendPluginHooks(out, home, root);
  const std::string global = GlobalSettingsPath(home_override);
  if (!global.empty()) {
    if (auto s = detail::readSettings(global)) appendResolved(out, *s, kScopeGlobal, global);
  }
  return out;
}

// Applies the same two filters as appendResolved, valid event and non-blank command, so it is true
// exactly when Load with trust would list a project hook.
bool ProjectDefinesHooks(std::string_view root) {
  if (root.empty()) return false;
  std::optional<detail::Settings> s = detail::readSettings(ProjectSettingsPath(root));
  if (!s) return false;
  for (const auto& [event, hooks] : s->hooks) {
    if (!ValidEvent(event)) continue;
    if (std::ranges::any_of(hooks, [](const HookConfig& h) { return !blank(h.command); })) return true;
  }
  return false;
}

}  // namespace kestrune::hook
