// One-line MCP server commands. Users often paste a whole command line ("npx -y
// some-server /data") into the single command of a local server; this splits such a
// line into a program and its arguments, but only where that reading is safe: never
// for remote servers, never when arguments are already given, never for a line with
// shell syntax ($VAR, pipes, redirections), and never for an unquoted path that itself
// holds blanks. Every path by which a plugin entry enters the configuration applies it.
//
//   auto [entry, split] = NormalizePluginCommandLine(std::move(entry));
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/provider_entry.h"

namespace kestrune::config {

struct NormalizedPlugin {
  PluginEntry entry;
  bool split = false;
};

// The entry with its command trimmed and, for a local server without arguments whose
// command line reads safely as words, split into command and args. type never changes.
NormalizedPlugin NormalizePluginCommandLine(PluginEntry entry);

namespace detail {

// "stdio" for "" and "stdio", "http" for "http" and "streamable-http", "sse"; any
// other type trimmed and lower-cased.
std::string pluginEntryTransport(const PluginEntry& entry);

// The words of the line read as one static simple command (quotes removed); false
// for a line with shell syntax or an unquoted Windows path with blanks.
std::pair<std::vector<std::string>, bool> splitPluginCommandLine(std::string_view line);

// Whether a split line may replace the command: it starts with a quote, or its first
// word is a known runner, or the first word holds no path separator.
bool shouldSplitPluginCommand(std::string_view line, std::string_view first_word);

// npx, uvx, node, python, docker and the other runners, by base name in any case and
// without .exe/.cmd/.bat/.ps1.
bool knownMCPCommandRunner(std::string_view name);

// The last path element, "\" counting as a separator too.
std::string commandBase(std::string_view name);

// An unquoted first word with a "\" in a line that holds blanks: a Windows path that
// must stay whole.
bool preservesUnquotedWindowsPath(std::string_view line);

}  // namespace detail
}  // namespace kestrune::config
