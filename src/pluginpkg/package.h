// A plugin package: a directory that brings skills, hooks and MCP servers under one
// name. ParseDir reads it through its native manifest "kestrune-plugin.json" or the
// alternative ".codex-plugin/plugin.json", adds the hooks that Claude-compatible
// packages carry, and validates the result; the views below derive what the rest of
// the system uses. Nothing is cached: every call reads the files afresh.
//
//   Parsed p = TRY(ParseDir(dir));
//   for (const std::string& r : SkillRoots(p.package)) AddSkillPath(r);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "i18n/shown.h"

namespace kestrune::pluginpkg {

inline constexpr std::string_view kNativeManifest = "kestrune-plugin.json";
inline constexpr std::string_view kCodexManifest = ".codex-plugin/plugin.json";
inline constexpr std::string_view kKindKestrune = "kestrune";
inline constexpr std::string_view kKindCodex = "codex";

// ParseDir's only failure, whatever made both manifests unusable. The model and the
// log read its English; the plugins page says it again in the interface's language.
inline const Error kErrNoManifest = i18n::KeptEnglishError(i18n::text::kPluginPackageNoManifest);

struct Hook {
  std::string match;
  std::string command;  // relative to the package root, absolute, or a shell line
  std::string context_file;
  bool shell_command = false;
  std::string description;
  int64_t timeout = 0;  // milliseconds; 0 is the event's default
  std::string cwd;
  std::map<std::string, std::string> env;
};

struct MCPServer {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<bool> auto_start;  // absent and false differ
  std::string tier;
};

struct Manifest {
  std::string name;
  std::string version;
  std::string description;
  std::string homepage;
  std::string repository;
  std::vector<std::string> skills;  // cleaned, relative, unique, sorted
  std::map<std::string, std::vector<Hook>> hooks;
  std::map<std::string, MCPServer> mcp_servers;
};

struct Package {
  std::string root;  // cleaned
  std::string manifest_kind;
  Manifest manifest;
};

struct Parsed {
  Package package;
  std::vector<std::string> warnings;  // in English, as the model and the log read them
  // Beside each warning, its words in each language where they are the program's own
  // ("en", "zh", "zh-TW"); empty for one that has none.
  std::vector<std::map<std::string, std::string>> warning_forms;
};

// The package in dir, with the warnings of its Claude settings file.
Result<Parsed> ParseDir(std::string_view dir);

// Package, MCP server and skill names: trimmed, 1 to 64 ASCII letters, digits, '.',
// '_' or '-', starting with a letter or digit.
bool IsValidName(std::string_view name);

struct SkillRef {
  std::string name;
  std::string description;
  std::string path;  // the skill's Markdown file, cleaned
  std::string invocation;
  std::string run_as;  // "inline" or "subagent"
};

struct HookRef {
  std::string event;
  std::string match;
  std::string command;
  std::string context_file;
  std::string description;
};

struct MCPServerRef {
  std::string name;
  std::string transport;
  std::string command;
  std::string url;
};

struct Inventory {
  std::vector<SkillRef> skills;
  std::vector<HookRef> hooks;
  std::vector<MCPServerRef> mcp_servers;
};

struct CapabilityCount {
  size_t skills = 0;
  size_t hooks = 0;
  size_t mcp_servers = 0;
};

// The root joined with each skill path, sorted; whether they exist is not tested.
std::vector<std::string> SkillRoots(const Package& pkg);
// Scans the skill paths afresh on every call.
CapabilityCount CapabilityCounts(const Package& pkg);
Inventory PackageInventory(const Package& pkg);

namespace detail {
// Trimmed and cleaned, the path names the root or something below it.
bool validateRelativePath(std::string_view path);
}  // namespace detail

}  // namespace kestrune::pluginpkg
