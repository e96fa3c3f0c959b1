/*
 * Moves the stored prices of providers on the DeepSeek API host to the current yuan prices, in two
 * strengths. The apply path swaps a price only once it is recognised as official for that model,
 * while the reset path throws the entry's own price away first and then refills from the table.
 * Both pick their entries through officialProviderKind and edit the record in place.
 */
#include "config/pricing.h"

#include "base/strings.h"
#include "config/hosts.h"
#include "config/official_prices.h"
#include "config/vendor_hosts.h"

namespace kestrune::config {

std::string DeepSeekOfficialPricingLanguage(const Config& /*cfg*/) { return "zh"; }

void ApplyDeepSeekOfficialDefaultPricing(Config& cfg) { detail::applyDeepSeekOfficialDefaultPricing(&cfg); }

namespace detail {

std::string officialProviderKind(const ProviderEntry* entry) {
  if (entry == nullptr) return "";
  return urlHost(entry->base_url) == kDeepSeekAPIHost ? "deepseek" : "";
}

void applyDeepSeekOfficialDefaultPricing(Config* cfg) {
  if (cfg == nullptr) return;
  for (auto& p : cfg->providers) {
    if (officialProviderKind(&p) != "deepseek") continue;
    if (p.price && isKnownDeepSeekOfficialPricing(p.model, &*p.price)) {
      p.price = deepSeekV4PriceForModel(DeepSeekOfficialPricingLanguage(*cfg), p.model);
    }
    for (auto& [model, price] : p.prices) {
      if (!isKnownDeepSeekOfficialPricing(model, &price)) continue;
      // A key of the yuan or dollar table always has a yuan price.
      if (auto current = deepSeekV4PriceForModel(DeepSeekOfficialPricingLanguage(*cfg), model)) price = *current;
    }
  }
}

void resetOfficialProviderPricingDefaults(Config& cfg) {
  for (auto& p : cfg.providers) {
    if (officialProviderKind(&p) == "deepseek") resetDeepSeekOfficialPricing(p);
  }
}

void resetDeepSeekOfficialPricing(ProviderEntry& entry) {
  entry.price.reset();
  const std::string_view single = strings::TrimSpace(entry.model);
  // An entry that also fills models, or whose model has no yuan price, goes on to the list below.
  if (!single.empty() && entry.models.empty()) {
    if (auto price = deepSeekV4PriceForModel("zh", single)) {
      entry.price = std::move(price);
      entry.prices.clear();
      return;
    }
  }
  const std::vector<std::string> listed = entry.ModelList();
  // Single keys are overwritten here and the map is not cleared, so a price under a custom model
  // name survives.
  for (auto& [model, price] : deepSeekV4Prices()) {
    for (const auto& m : listed) {
      if (m == model) {
        entry.prices[model] = price;
        break;
      }
    }
  }
}

}  // namespace detail
}  // namespace kestrune::config
