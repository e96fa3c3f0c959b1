// Reading a hook settings file: {"hooks": {event: [HookConfig, ...]}}. Keys match
// without regard to case, unknown keys are ignored, and a value of the wrong type
// anywhere makes the whole file unusable rather than dropping one entry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hook/settings.h"

namespace kestrune::hook::detail {

struct Settings {
  bool has_hooks = false;
  std::map<std::string, std::vector<HookConfig>> hooks;
};

Result<Settings> decodeSettings(const Json& doc);
// nullopt when the file cannot be read or decoded.
std::optional<Settings> readSettings(const std::string& path);
// The config as JSON: "command" always, every other key only when set.
Json encodeHookConfig(const HookConfig& h);

}  // namespace kestrune::hook::detail
