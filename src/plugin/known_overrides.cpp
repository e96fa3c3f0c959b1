/*
 * Recognizes two known servers, codegraph and codebase-memory, from their launch settings and
 * fills in defaults for them. ApplyKnownOverrides works on a copy: a directory or environment
 * value already set stays, and low priority is switched on. The read-only tool names are handed
 * out under a stricter check than the rest, since they need the name, the source, the transport
 * and the command to agree.
 */
#include "plugin/known_overrides.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace kestrune::plugin {
namespace {

constexpr std::array<std::string_view, 10> kCodeGraphQueryTools = {
    "callees", "callers", "context", "explore", "files", "impact", "node", "search", "status", "trace"};

// Adds every query tool under two names, such as "callers" and "codegraph_callers"; names already
// in the set are kept and not doubled.
std::set<std::string> mergeReadOnlyToolNames(const std::set<std::string>& names) {
  std::set<std::string> out = names;
  for (std::string_view tool : kCodeGraphQueryTools) {
    out.emplace(tool);
    out.emplace("codegraph_" + std::string(tool));
  }
  return out;
}

std::map<std::string, std::string> mergeDefaultEnv(const std::map<std::string, std::string>& env,
                                                   std::string_view key, std::string_view value) {
  std::map<std::string, std::string> out = env;
  out.emplace(key, value);  // the server's own value stays
  return out;
}

std::string trimmed(std::string_view s) {
  return std::string(strings::TrimSpace(s));
}

// The name a program, script or package goes by: its last path element, lower-cased,
// without a version ("name@1.2") and without the ending Windows or node give it.
std::string programID(std::string_view text) {
  std::string id = strings::ReplaceAll(strings::ToLower(strings::TrimSpace(text)), "\\", "/");
  if (auto slash = id.rfind('/'); slash != std::string::npos) id = id.substr(slash + 1);
  // The search begins at the second character, so a leading "@" is not taken for the start of a
  // version. At most one ending is cut afterwards: "x.js.cmd" gives "x.js".
  if (auto at = id.find('@', 1); at != std::string::npos) id.resize(at);
  for (std::string_view ending : {".exe", ".cmd", ".js"}) {
    if (id.ends_with(ending)) {
      id.resize(id.size() - ending.size());
      break;
    }
  }
  return id;
}

}  // namespace

// A launch without a type counts as stdio; case and outer blanks do not matter.
bool isStdioLaunchType(std::string_view type) {
  const std::string t = strings::ToLower(strings::TrimSpace(type));
  return t.empty() || t == "stdio";
}

bool isCodeGraphServerName(std::string_view name) {
  return strings::EqualFold(strings::TrimSpace(name), kCodeGraphName);
}

bool isCodeGraphCommand(std::string_view command, const std::vector<std::string>& args) {
  if (programID(command) == kCodeGraphName) return true;
  // A launcher (node, npx) runs the first word that is not one of its options.
  auto script =
      std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with("-"); });
  return script != args.end() && programID(*script) == kCodeGraphName;
}

// The name alone is not enough, as any program can be configured under it. A launch that fails
// this check still gets the directory, environment and priority defaults that apply to its name.
bool codeGraphTrustApplies(const ServerLaunch& launch) {
  return isCodeGraphServerName(launch.name) && !launch.untrusted_source && isStdioLaunchType(launch.type) &&
         isCodeGraphCommand(launch.command, launch.args);
}

bool isCodebaseMemoryID(std::string_view text) {
  std::string id = strings::ToLower(strings::TrimSpace(text));
  if (id.ends_with(".exe")) id.resize(id.size() - 4);
  // A registry reference carries its publisher's namespace in front ("ns/name").
  if (auto slash = id.rfind('/'); slash != std::string::npos) id = id.substr(slash + 1);
  return id == "codebase-memory-mcp" || id == "codebase-memory" || id.starts_with("codebase-memory-mcp@");
}

// Cuts the path here because isCodebaseMemoryID splits at "/" only and would not see the end of a
// path with backslashes.
bool isCodebaseMemoryCommand(std::string_view command) {
  std::string c = trimmed(command);
  if (c.empty()) return false;
  c = strings::ReplaceAll(c, "\\", "/");
  return isCodebaseMemoryID(c.substr(c.rfind('/') == std::string::npos ? 0 : c.rfind('/') + 1));
}

bool isCodebaseMemoryLaunch(const ServerLaunch& launch) {
  if (isCodebaseMemoryID(launch.name) || isCodebaseMemoryCommand(launch.command)) return true;
  // Any argument may name the server, not only the first word, so it is found behind a launcher
  // whatever options precede it.
  for (const auto& arg : launch.args) {
    if (isCodebaseMemoryID(arg)) return true;
  }
  return false;
}

ServerLaunch ApplyKnownOverrides(std::string_view workspace_root, const ServerLaunch& launch) {
  ServerLaunch out = launch;
  if (isCodeGraphServerName(launch.name)) {
    if (codeGraphTrustApplies(launch))
      out.read_only_tool_names = mergeReadOnlyToolNames(launch.read_only_tool_names);
    if (isStdioLaunchType(launch.type)) {
      // Only an empty directory is filled, and only for stdio launches.
      if (out.dir.empty()) out.dir = trimmed(workspace_root);
      out.env = mergeDefaultEnv(launch.env, kCodeGraphIdleEnv, kCodeGraphIdleDefault);
    }
    out.low_priority = true;
  }
  // Not an alternative to the block above: a launch named codegraph whose arguments name
  // codebase-memory passes through both, and the second then finds the directory already filled if
  // the workspace root was not blank.
  if (isCodebaseMemoryLaunch(launch)) {
    if (isStdioLaunchType(launch.type) && out.dir.empty()) out.dir = trimmed(workspace_root);
    out.low_priority = true;
  }
  return out;
}

}  // namespace kestrune::plugin
