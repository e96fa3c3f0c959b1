// Whether a provider entry's current model accepts images. In order: the vision
// setting of the model override that applies to the model; the entry's vision flag
// or its vision_models list; and, without any setting, the official MiMo vision
// models on MiMo's own API hosts (relays of the same ids decide for themselves).
#pragma once

#include <string>
#include <string_view>

#include "config/provider_entry.h"

namespace kestrune::config {

// false for nullptr.
bool EffectiveVision(const ProviderEntry* entry);
inline bool EffectiveVision(const ProviderEntry& entry) { return EffectiveVision(&entry); }

namespace detail {

// An "openai" entry (kind trimmed, any case) whose model, trimmed and lower-cased,
// is mimo-v2.5 or mimo-v2-omni, on the MiMo API host or the MiMo token plan's
// China host.
bool isOfficialMimoVisionEntry(const ProviderEntry& entry);

// The host of url as the MiMo rule compares it: trimmed, parsed, without port,
// lower-cased; "" when it does not parse.
std::string officialMimoHost(std::string_view url);

}  // namespace detail
}  // namespace kestrune::config
