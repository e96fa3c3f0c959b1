// Per-user and per-workspace locations derived from the roots of config/roots.h: the
// roots as plain accessors, the directory-safe slug of a workspace, the memory
// compiler's directory, the custom-command directories, the settings file that a
// workspace's save goes to, and the canonical form of a configured skill path. None
// keeps state or reports an error: an empty result means the place is unavailable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::config {

std::string KestruneHomeDir();  // the configuration home, or ""
std::string MemoryUserDir();    // the state home, or ""
std::string CacheDir();         // the cache home, or ""

// The path with every "/", "\" and ":" replaced by "-": /Users/ana/app gives
// -Users-ana-app. Callers pass an absolute path.
std::string WorkspaceSlug(std::string_view path);

// state home / "projects" / slug of the absolute root / "memory" / "compiler"; "" when
// the state home or the trimmed root is empty.
std::string MemoryCompilerDir(std::string_view root);

// The custom-command directories, lowest precedence first and without two naming the
// same place: "commands" in ~/.claude, ~/.agent and ~/.agents, in the configuration
// home, in the state home, then in the root's .claude, .agent, .agents and .kestrune.
std::vector<std::string> CommandDirsForRoot(std::string_view root);

// The file a save of the root's settings goes to: its "kestrune.toml" when that
// exists, else the user file when that exists, else "". Never creates a file.
std::string SourcePathForRoot(std::string_view root);

// A configured skill path as one spelling of its place: trimmed, references expanded
// from the process environment, "~" taken as the home directory, absolute, cleaned.
std::string CanonicalSkillPath(std::string_view path);

// Whether name (not trimmed) is a skill name: an ASCII letter or digit, then up to 63
// ASCII letters, digits, ".", "_" or "-".
bool IsValidSkillName(std::string_view name);

namespace detail {

// "" and "." stay "."; any other root is lexically cleaned.
std::string normalizeWorkspaceRoot(std::string_view root);
// The file name in that root: the bare name for ".", else joined to the cleaned root.
std::string workspaceFile(std::string_view root, std::string_view name);

// base/<name>/leaf for .claude, .agent, .agents and .kestrune, in that order (lowest
// precedence first).
std::vector<std::string> conventionSubdirsAsc(std::string_view base, std::string_view leaf);

}  // namespace detail
}  // namespace kestrune::config
