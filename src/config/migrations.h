// Repairs of configurations written by earlier versions, applied in memory on every
// load (a save by scope afterwards writes what they produced): the two official
// DeepSeek providers "deepseek-flash" and "deepseek-pro" offered as one "deepseek",
// Mimo providers under their older names, providers that name no model, an effort of
// "off", GPT-5 models without a context window, official providers without prices.
// Each migration changes the record in place; running them twice changes nothing
// more than running them once.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kestrune::config {

// Fills an empty desktop.provider_access from the references that resolve to
// configured providers and from the configured providers with models; nullptr and a
// non-empty list are left alone.
void NormalizeLegacyDesktopProviderAccess(Config* cfg);

// Adds the legacy Mimo providers that the references name but the configuration
// lacks, and completes the catalogues of those present. Reports a change.
bool NormalizeLegacyMimoCustomProvidersForRefs(Config& cfg, const std::vector<std::string>& refs);

namespace detail {

// Every migration below, with the official DeepSeek pricing and the effort fields,
// in the order loading runs them.
void applyLoadMigrations(Config& cfg);

// The migrations one by one.
void normalizeLegacyEffort(Config& cfg);
void normalizeLegacyMCPTiers(Config& cfg);
bool normalizeLegacyMimoCustomProviders(Config& cfg);
void normalizeLegacyProviderModels(Config& cfg);
void normalizeKnownProviderContextWindows(Config& cfg);
void normalizeDesktopOfficialProviderAccess(Config& cfg);
void normalizeOfficialDeepSeekModels(Config& cfg);
void backfillDeepSeekOfficialPrices(Config& cfg);
void backfillDeepSeekPro(Config& cfg);

// Supporting rules.
bool normalizeLegacyMimoCustomProvidersForRefs(Config& cfg, const std::vector<std::string>& refs);
bool normalizeLegacyMimoProviderCatalogs(Config& cfg);
bool applyLegacyMimoCatalog(ProviderEntry& p, const std::vector<std::string>& catalogue,
                            const std::vector<std::string>& vision, std::string_view fallback);
void ensureProviderModels(ProviderEntry& p, const std::vector<std::string>& catalogue, std::string_view fallback);
void ensureDeepSeekOfficialProvider(Config& cfg);
void retargetDesktopOfficialRefs(Config& cfg, const std::set<std::string>& access);
std::string desktopProviderAccessNameForConfig(const Config& cfg, std::string_view name);
std::string canonicalDesktopOfficialProviderName(std::string_view name);
std::vector<std::string> mergeModelLists(const std::vector<std::string>& first, const std::vector<std::string>& second);
std::string firstKnownModel(std::string_view preferred, const std::vector<std::string>& list, std::string_view fallback);
std::string legacyMimoProviderName(std::string_view name);
std::string legacyOfficialProviderModel(std::string_view name);
std::string legacyMimoProviderNameForRef(std::string_view ref);
ProviderEntry legacyMimoCustomProvider(std::string_view name);
bool isGPT5Family(std::string_view model);
bool isOpenAIProviderKind(const ProviderEntry& p);

}  // namespace detail
}  // namespace kestrune::config
