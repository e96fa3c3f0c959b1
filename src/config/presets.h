// The catalogue of curated provider presets: ready provider entries for outside
// model services, each with a label, a one-line description and the name of the
// credential holding its key. The catalogue is built once and never changes; every
// reader gets deep copies whose entries carry preset_id and preset_version 1.
//
//   auto [preset, found] = CuratedProviderPreset(" Kimi-CN ");
//   if (found) cfg.providers.push_back(preset.entries.front());
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/provider_entry.h"

namespace kestrune::config {

inline constexpr int64_t kCuratedPresetVersion = 1;

struct ProviderPreset {
  std::string id;  // lower case, unique in the catalogue
  std::string label;
  std::string description;
  std::string key_env;
  std::vector<ProviderEntry> entries;  // one per catalogue preset

  bool operator==(const ProviderPreset&) const = default;
};

// Copies of all presets, in catalogue order.
std::vector<ProviderPreset> CuratedProviderPresets();

// The preset whose id equals id trimmed and lower-cased, as a copy; {{}, false} when
// there is none.
std::pair<ProviderPreset, bool> CuratedProviderPreset(std::string_view id);

namespace detail {

// A copy sharing nothing with the source, with empty lists and maps made absent.
ProviderEntry cloneProviderEntry(const ProviderEntry& entry);
// A copy of the preset whose entries are stamped with its id and version 1.
ProviderPreset cloneProviderPreset(const ProviderPreset& preset);
// An object copied to any depth; null for an absent or empty one.
Json cloneAnyMap(const Json& map);

}  // namespace detail
}  // namespace kestrune::config
