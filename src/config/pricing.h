// Keeping official DeepSeek prices at their current defaults. A provider on the
// DeepSeek API host whose price is recognisably an official one (the yuan or the
// dollar list, exactly) gets the current yuan price; any price the user changed, and
// every provider on another host (a relay that lists DeepSeek models at its own
// prices), is left alone. Loading and language changes apply the rule; the reset
// on upgrade rewrites the official entries' prices outright.
#pragma once

#include <string>

#include "config/config.h"

namespace kestrune::config {

// Always "zh": the yuan prices are the defaults whatever the configured language.
std::string DeepSeekOfficialPricingLanguage(const Config& cfg);

// applyDeepSeekOfficialDefaultPricing on cfg.
void ApplyDeepSeekOfficialDefaultPricing(Config& cfg);

namespace detail {

// "deepseek" when the entry's base URL (trimmed) has the DeepSeek API host (any
// case, port ignored); "" otherwise, also for nullptr or an unparsable URL.
std::string officialProviderKind(const ProviderEntry* entry);

// For each official DeepSeek provider: its price, and each of its prices entries,
// that is a known official price of its model is replaced by the model's current
// yuan price. nullptr is ignored.
void applyDeepSeekOfficialDefaultPricing(Config* cfg);

// resetDeepSeekOfficialPricing of every official DeepSeek provider.
void resetOfficialProviderPricingDefaults(Config& cfg);

// Clears the entry's price and sets the yuan prices outright: a single-model entry
// (model set, models empty) with a yuan price gets it as price and no prices map;
// otherwise prices gets the yuan price of each table model the entry lists.
void resetDeepSeekOfficialPricing(ProviderEntry& entry);

}  // namespace detail
}  // namespace kestrune::config
