// Reasoning effort across the providers' dialects: OpenAI levels, DeepSeek's
// thinking switch with a maximum, MiniMax's adaptive thinking, Zhipu's on/off,
// Ollama Cloud's levels with "none", Anthropic's levels up to "max". For a resolved
// entry this decides the reasoning protocol, whether effort can be set and to which
// levels (always offered after "auto"), how a level typed at /effort is checked and
// mapped onto the provider's words, and which level is in force.
//
//   auto stored = NormalizeEffort(&entry, typed);   // usage text on a bad level
//   if (!stored) return stored.error();
//   entry.effort = *stored;                          // "" means automatic
//
// Every function takes nullptr as "no entry".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/provider_entry.h"

namespace kestrune::config {

struct EffortCapability {
  bool configurable = false;
  std::vector<std::string> levels;  // starting with "auto" when configurable
  std::string default_level;

  bool operator==(const EffortCapability&) const = default;
};

EffortCapability EffortCapabilityForEntry(const ProviderEntry* entry);

// The level to store for what the user typed ("" for auto), or the /effort usage
// text; the entry is not changed.
Result<std::string> NormalizeEffort(const ProviderEntry* entry, std::string_view typed);

// The stored effort as typed (normalised) when set, else "auto".
std::string EffortDisplay(const ProviderEntry* entry);

// The stored effort (auto and off count as unset), else the supported default, else "".
std::string EffectiveEffort(const ProviderEntry* entry);

// "openai", "deepseek", "none" or "" (decide from the model and the vendor).
std::string ReasoningProtocolForEntry(const ProviderEntry* entry);

// Whether a reply that ends with reasoning alone counts as a finished answer.
bool ReasoningOnlyStopAllowedForEntry(const ProviderEntry* entry);

// Normalises headers and the effort fields of an entry in place, as loading and
// provider edits store them.
void normalizeProviderEffortFields(ProviderEntry& entry);

namespace detail {

std::string normalizeEffortLevel(std::string_view level);
// "none", "openai", "deepseek"; anything else (auto included) "".
std::string normalizeReasoningProtocol(std::string_view protocol);
// Levels normalised, without blanks, "auto" and repeats, first-seen order.
std::vector<std::string> normalizeEffortLevels(const std::vector<std::string>& levels);
// A level with "auto" and "off" as "".
std::string normalizeStoredEffort(std::string_view effort);

// The reasoning capability an "openai" entry's model is known to have.
struct ModelReasoningCapability {
  std::string protocol;
  std::vector<std::string> levels;
  std::string default_level;
};
std::optional<ModelReasoningCapability> modelReasoningCapability(const ProviderEntry& entry);

}  // namespace detail
}  // namespace kestrune::config
