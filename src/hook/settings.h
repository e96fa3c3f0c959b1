// Where hooks are declared and how one workspace's declarations become one ordered
// list: the project's own settings file (only once the workspace is trusted), the
// hooks of the enabled plugin packages, then the user's global settings file. Every
// call reads the files afresh; nothing is cached.
//
//   std::vector<ResolvedHook> hooks = Load(root, "", IsTrusted(root, ""));
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::hook {

// The twelve events in their fixed order, which is also the order in which a
// settings file's groups are resolved. Names compare exactly, case included.
inline constexpr std::array<std::string_view, 12> kAllEvents = {
    "PreToolUse",  "PostToolUse",  "PermissionRequest", "UserPromptSubmit", "Stop",         "CompletionGate",
    "PostLLMCall", "SessionStart", "SessionEnd",        "SubagentStop",     "Notification", "PreCompact"};

inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopePlugin = "plugin";
inline constexpr std::string_view kScopeGlobal = "global";

struct HookConfig {
  std::string match;
  std::string command;
  std::string context_file;  // honoured for plugin hooks only
  std::string description;
  int64_t timeout = 0;  // milliseconds; 0 or less is the event's default
  std::string cwd;
  std::map<std::string, std::string> env;
};

struct ResolvedHook : HookConfig {
  std::string event;
  std::string scope;
  std::string source;  // the settings file or the package's manifest
};

bool ValidEvent(std::string_view name);

// The product home: the override's ".kestrune" when an override is given, else the
// configuration home; "" when neither can be determined.
std::string ProductHome(std::string_view home_override);
// "" when there is no product home: nothing is read relative to the working directory.
std::string GlobalSettingsPath(std::string_view home_override);
std::string ProjectSettingsPath(std::string_view root);

// Never fails: a source that cannot be read or decoded contributes nothing. A hook
// declared in two sources is listed twice.
std::vector<ResolvedHook> Load(std::string_view root, std::string_view home_override, bool trusted);

// Whether the project file declares a hook with a non-blank command, trusted or not.
bool ProjectDefinesHooks(std::string_view root);

}  // namespace kestrune::hook
