// The texts of the local management commands ("/model", "/provider", "/memory",
// "/skills", "/hooks", "/mcp", "/memory-v5"), built from what the session holds and
// from its workspace's configuration. Each text ends without a line feed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "control/collaborators.h"
#include "memory/docs.h"
#include "plugin/host.h"
#include "skill/skill.h"

namespace kestrune::control {

inline constexpr std::string_view kMemoryV5Usage = "usage: /memory-v5 off|observe|compact|on|status";

struct MemoryV5Setting {
  bool enabled = false;
  std::optional<std::string> verbosity;  // "compact" or "observe" when the text gives one
};
// Trimmed and lower-cased; an unknown text quotes the input as typed.
Result<MemoryV5Setting> parseMemoryV5Setting(std::string_view text);
// "off", else the normalised verbosity ("compact" or "observe").
std::string memoryV5Mode(const config::Config& cfg);

// label is the session's model label, model_ref its "provider/model".
std::string modelListText(const config::Config& cfg, std::string_view label);
std::string providerListText(const config::Config& cfg, std::string_view model_ref);
std::string providerSwitchText(const config::Config& cfg, std::string_view name);
// A null set is a session without memory.
std::string memoryListText(const memory::Set* set);
std::string skillListText(const std::vector<skill::Skill>& skills);
std::string hookListText(const std::vector<ListedHook>& hooks);
std::string mcpListText(const std::vector<std::string>& names, const std::vector<plugin::Failure>& failures);

// The title on one line, else the name with "-" made blanks.
std::string memoryDisplayTitle(std::string_view title, std::string_view name);
// Runs of white space made single blanks.
std::string memoryOneLine(std::string_view text);

}  // namespace kestrune::control
