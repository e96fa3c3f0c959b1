// The official price tables of outside model services, per million tokens: DeepSeek's
// V4 models in yuan (the defaults applied to official DeepSeek providers) and in
// dollars (recognised only, so that a price copied from the dollar price list is
// still known as official), and Xiaomi MiMo's domestic prices. Every record handed
// out is new; nothing returned shares storage with the tables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/usage.h"

namespace kestrune::config::detail {

// The official yuan price of a DeepSeek V4 model (white space around the model is
// ignored), as a new record; none for any other model. The language is not
// consulted: the yuan prices are the defaults whatever the interface language.
std::optional<provider::Pricing> deepSeekV4PriceForModel(std::string_view language, std::string_view model);

// Both official yuan prices, keyed by model.
std::map<std::string, provider::Pricing> deepSeekV4Prices();

// Whether price is exactly (numbers and currency bytes) the official yuan or dollar
// price of model (trimmed). An absent price or a blank model is never official.
bool isKnownDeepSeekOfficialPricing(std::string_view model, const provider::Pricing* price);

// One record per listed model that has a domestic MiMo price, keyed by the model as
// listed (looked up trimmed); models without a price get no entry.
std::map<std::string, provider::Pricing> mimoDomesticPrices(const std::vector<std::string>& models);

}  // namespace kestrune::config::detail
