// The tool list of each MCP server's last successful start, kept in a small file
// under the cache root so that a server started in the background can show its
// tools to the model before it runs. A fingerprint of everything in the server's
// description that could change its tools keys the list: a changed launch, or another
// server sharing the file name, finds no cache.
//
//   if (auto cached = LoadCachedSchema(launch.name, LaunchFingerprint(launch))) ...;
//   (void)SaveCachedSchema(launch.name, {.spec_hash = LaunchFingerprint(launch), .tools = ...});
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "plugin/server_launch.h"
#include "tool/tool.h"

namespace kestrune::plugin {

struct CachedTool {
  std::string name;  // as the server reports it, before any prefix is stripped
  std::string description;
  Json schema;  // canonical input schema
  bool read_only = false;

  bool operator==(const CachedTool&) const = default;
};

struct CachedSchema {
  int version = 0;
  std::string spec_hash;
  std::map<std::string, bool> capabilities;  // "prompts", "resources"; empty from a lazy start
  std::vector<CachedTool> tools;
  Time last_validated;  // UTC
};

// SHA-256 over the launch's fields that can change its tools, as 64 lower-case hex digits.
// The name, time-outs, stderr copy, stripped prefix and priority stay out.
std::string LaunchFingerprint(const ServerLaunch& launch);

// The cache of name when it decodes, has version 1 and was made for fingerprint.
// Anything else, a missing cache root too, is no cache, silently.
std::optional<CachedSchema> LoadCachedSchema(const std::string& name, std::string_view fingerprint);

// Replaces the cache file of name whole (version 1, the current time when
// last_validated is zero); readers see the old file or the new one. Failures are
// logged at debug level and returned; callers may ignore them. No cache root: nothing.
Error SaveCachedSchema(const std::string& name, CachedSchema schema);

// The cache file of name, or "" without a cache root.
std::string cachePath(const std::string& name);

// The file-name form of a server name: lower-cased, runs outside [a-z0-9_-] as one
// "-", no "-" at either end, "_" when nothing is left.
std::string slug(std::string_view name);

// The cacheable form of the live MCP tools among tools; other kinds are skipped.
std::vector<CachedTool> cacheableToolsOf(const std::vector<tool::ToolPtr>& tools);

}  // namespace kestrune::plugin
