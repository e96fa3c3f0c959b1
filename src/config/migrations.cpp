/*
 * Rewrites a loaded configuration in place so that older provider names, model references and
 * fields take the form used now. The load sequence runs the steps in a fixed order over one shared
 * Config: each reads what earlier ones left, so a provider added early is completed later. Most of
 * the work concerns Mimo and DeepSeek providers, which are recognised by name, by host or by both,
 * then given model lists, prices and context windows. Desktop access names are folded to their
 * official names along with the references to them. Filled-in values mostly yield to ones already
 * set.
 */
#include "config/migrations.h"

#include <algorithm>

#include "base/strings.h"
#include "config/effort.h"
#include "config/hosts.h"
#include "config/official_prices.h"
#include "config/pricing.h"
#include "config/providers.h"
#include "config/vendor_hosts.h"

namespace kestrune::config {
namespace {

using Models = std::vector<std::string>;

// Order matters: applyLegacyMimoCatalog merges a catalogue in front of the provider's own models
// and makes the first name its model.
const Models kMimoAPICatalogue = {"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"};
const Models kMimoAPIVision = {"mimo-v2.5", "mimo-v2-omni"};
const Models kMimoTokenPlanCatalogue = {"mimo-v2.5-pro", "mimo-v2.5"};
const Models kMimoTokenPlanVision = {"mimo-v2.5"};
constexpr std::string_view kMimoFallback = "mimo-v2.5-pro";
constexpr int64_t kMimoContextWindow = 1048576;

std::string Endpoint(std::string_view host) { return "https://" + std::string(host) + "/v1"; }

// Compares exactly, so callers trim names first.
bool modelsContain(const Models& list, std::string_view v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// A price equal to a default-built one counts as not set, and the filling steps may replace it.
bool IsEmptyPrice(const Pricing& p) { return p == Pricing{}; }

bool IsOfficialDeepSeek(const ProviderEntry& p) { return detail::officialProviderKind(&p) == "deepseek"; }

// Returns the first provider of exactly that name. The pointer goes into cfg.providers, so adding
// a provider can leave it dangling.
ProviderEntry* FindProvider(Config& cfg, std::string_view name) {
  for (ProviderEntry& p : cfg.providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The references loading repairs Mimo providers for; the guardian model is not one.
std::vector<std::string> MimoReferences(const Config& cfg) {
  std::vector<std::string> refs = {cfg.default_model, cfg.agent.planner_model, cfg.agent.subagent_model,
                                   cfg.agent.auto_plan_classifier, cfg.bot.model};
  for (const auto& [_, model] : cfg.agent.subagent_models) refs.push_back(model);
  for (const BotConnectionConfig& c : cfg.bot.connections) refs.push_back(c.model);
  for (const std::string& name : cfg.desktop.provider_access) refs.push_back(name);
  return refs;
}

}  // namespace

// Builds the desktop access list for a config that has none; a list with entries is left alone.
// Providers behind the model references come first, then the remaining usable ones, each name
// once.
void NormalizeLegacyDesktopProviderAccess(Config* cfg) {
  if (cfg == nullptr || !cfg->desktop.provider_access.empty()) return;
  std::vector<std::string> names;
  auto add = [&names](std::string name) {
    if (!name.empty() && !modelsContain(names, name)) names.push_back(std::move(name));
  };
  std::vector<std::string> refs = {cfg->default_model, cfg->agent.planner_model, cfg->agent.subagent_model,
                                   cfg->agent.auto_plan_classifier};
  for (const auto& [_, model] : cfg->agent.subagent_models) refs.push_back(model);
  refs.push_back(cfg->bot.model);
  for (const BotConnectionConfig& c : cfg->bot.connections) refs.push_back(c.model);
  for (const std::string& ref : refs) {
    // A reference that resolves to no provider, or to one that is not configured, adds nothing.
    std::optional<ProviderEntry> p = ResolveModel(*cfg, ref);
    if (p && p->Configured()) add(detail::desktopProviderAccessNameForConfig(*cfg, p->name));
  }
  for (const ProviderEntry& p : cfg->providers) {
    const bool has_models = !p.ModelList().empty();
    // A legacy Mimo provider is listed as soon as it has models, even when not configured. Others
    // need both.
    if (!detail::legacyMimoProviderName(p.name).empty() ? has_models : (has_models && p.Configured())) {
      add(detail::desktopProviderAccessNameForConfig(*cfg, p.name));
    }
  }
  if (names.empty()) return;
  cfg->desktop.provider_access = std::move(names);
  // Has to follow the assignment, since it returns at once on an empty list.
  detail::normalizeDesktopOfficialProviderAccess(*cfg);
}

// For callers that bring their own references instead of those gathered from the config.
bool NormalizeLegacyMimoCustomProvidersForRefs(Config& cfg, const std::vector<std::string>& refs) {
  return detail::normalizeLegacyMimoCustomProvidersForRefs(cfg, refs);
}

namespace detail {

// The order counts. Model names are filled in before the steps that look at model lists, and the
// access step may add a "deepseek" provider that the model and price steps then treat like the
// others. The "deepseek-pro" backfill comes last, so a provider that has gained "deepseek-v4-pro"
// by then stops it from adding a second one.
void applyLoadMigrations(Config& cfg) {
  normalizeLegacyEffort(cfg);
  normalizeLegacyMCPTiers(cfg);
  normalizeLegacyMimoCustomProviders(cfg);
  normalizeLegacyProviderModels(cfg);
  normalizeKnownProviderContextWindows(cfg);
  normalizeDesktopOfficialProviderAccess(cfg);
  normalizeOfficialDeepSeekModels(cfg);
  applyDeepSeekOfficialDefaultPricing(&cfg);
  backfillDeepSeekOfficialPrices(cfg);
  for (ProviderEntry& p : cfg.providers) normalizeProviderEffortFields(p);
  backfillDeepSeekPro(cfg);
}

// Joins two lists in order, trimming names and dropping blanks and repeats: {"a", "b"} with {" b
// ", "", "c"} gives a, b, c. The first list therefore settles the front element.
std::vector<std::string> mergeModelLists(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> out;
  for (const auto* list : {&first, &second}) {
    for (const std::string& v : *list) {
      std::string m(strings::TrimSpace(v));
      if (!m.empty() && !modelsContain(out, m)) out.push_back(std::move(m));
    }
  }
  return out;
}

// Tries the preferred name, then the fallback, then the head of the list. The result is in the
// list, or empty when the list is empty.
std::string firstKnownModel(std::string_view preferred, const std::vector<std::string>& list, std::string_view fallback) {
  const std::string_view p = strings::TrimSpace(preferred);
  if (modelsContain(list, p)) return std::string(p);
  if (modelsContain(list, fallback)) return std::string(fallback);
  return list.empty() ? "" : list.front();
}

// Gives a provider without a model list the catalogue plus its own model. With catalogue
// {"deepseek-v4-flash", "deepseek-v4-pro"} and model "x", the list becomes those two and then "x".
void ensureProviderModels(ProviderEntry& p, const std::vector<std::string>& catalogue, std::string_view fallback) {
  if (!p.models.empty()) return;
  std::vector<std::string> merged = mergeModelLists(catalogue, {p.model});
  if (merged.empty()) return;
  p.model = merged.front();
  // A single name is held in model alone, with no list and no default: "deepseek-pro" with model
  // "deepseek-v4-pro" merges to one name and ends here.
  if (merged.size() == 1) {
    p.models.clear();
    p.default_model.clear();
    return;
  }
  p.default_model = firstKnownModel(p.default_model, merged, fallback);
  p.models = std::move(merged);
}

// Returns the trimmed name when it is one of the legacy names, else an empty text, which callers
// use as "no". Case counts.
std::string legacyMimoProviderName(std::string_view name) {
  const std::string_view n = strings::TrimSpace(name);
  for (std::string_view legacy :
       {"mimo", "mimo-api", "mimo-pro", "mimo-flash", "xiaomi-mimo", "xiaomi_mimo", "mimo-token-plan"}) {
    if (n == legacy) return std::string(n);
  }
  return "";
}

std::string legacyOfficialProviderModel(std::string_view name) {
  const std::string_view n = strings::TrimSpace(name);
  // Has to come before the general Mimo test below, which also accepts "mimo-flash" and would give
  // it "mimo-v2.5-pro".
  if (n == "mimo-flash") return "mimo-v2.5";
  if (n == "deepseek-pro") return "deepseek-v4-pro";
  if (n == "deepseek-flash") return "deepseek-v4-flash";
  if (!legacyMimoProviderName(n).empty()) return "mimo-v2.5-pro";
  return "";
}

// Finds which legacy provider a reference needs: "mimo-api/x" gives "mimo-api", and the bare model
// "mimo-v2.5" gives "mimo-flash".
std::string legacyMimoProviderNameForRef(std::string_view ref) {
  const std::string_view r = strings::TrimSpace(ref);
  if (r.empty()) return "";
  const auto cut = strings::Cut(r, "/");
  if (std::string name = legacyMimoProviderName(cut.before); !name.empty()) return name;
  // A prefix that is not a legacy name belongs to some other provider, so "other/mimo-v2.5" must
  // not bring in a Mimo one.
  if (cut.found) return "";
  if (r == "mimo-v2-omni") return "mimo-api";
  if (r == "mimo-v2.5-pro") return "mimo-pro";
  if (r == "mimo-v2.5") return "mimo-flash";
  return "";
}

// Builds the provider for a legacy name. The branches with a catalogue are complete as built;
// "mimo-flash" and "mimo-pro" get one model and no list, which lets the later catalogue pass
// extend them.
ProviderEntry legacyMimoCustomProvider(std::string_view raw) {
  const std::string name(strings::TrimSpace(raw));
  ProviderEntry p;
  p.kind = "openai";
  p.api_key_env = "MIMO_API_KEY";
  p.no_proxy = true;
  if (name == "mimo" || name == "mimo-api" || name == "xiaomi-mimo" || name == "xiaomi_mimo") {
    p.name = name;
    p.base_url = Endpoint(kMiMoAPIHost);
    p.models = kMimoAPICatalogue;
    p.default_model = "mimo-v2.5-pro";
    p.vision_models = kMimoAPIVision;
    p.context_window = kMimoContextWindow;
    p.prices = mimoDomesticPrices(kMimoAPICatalogue);
  } else if (name == "mimo-token-plan") {
    p.name = name;
    p.base_url = Endpoint(kMiMoTokenPlanChinaHost);
    p.models = kMimoTokenPlanCatalogue;
    p.default_model = "mimo-v2.5-pro";
    p.vision_models = kMimoTokenPlanVision;
    p.context_window = kMimoContextWindow;
    p.prices = mimoDomesticPrices(kMimoTokenPlanCatalogue);
  } else if (name == "mimo-flash") {
    p.name = name;
    p.base_url = Endpoint(kMiMoTokenPlanChinaHost);
    p.model = "mimo-v2.5";
    p.context_window = 1000000;
    p.price = Pricing{0.02, 1, 2, "¥"};
  } else {
    // Any name not matched above ends up as "mimo-pro"; of the legacy names, that is the only one
    // left.
    p.name = "mimo-pro";
    p.base_url = Endpoint(kMiMoTokenPlanChinaHost);
    p.model = "mimo-v2.5-pro";
    p.context_window = 1000000;
    p.price = Pricing{0.025, 3, 6, "¥"};
  }
  return p;
}

// Merges a catalogue into a provider while keeping its own models, its choice of default and its
// non-empty prices. For a fresh "mimo-flash" the list becomes "mimo-v2.5-pro", "mimo-v2.5"; model
// is the first, and default_model stays "mimo-v2.5".
bool applyLegacyMimoCatalog(ProviderEntry& p, const std::vector<std::string>& catalogue,
                            const std::vector<std::string>& vision, std::string_view fallback) {
  const ProviderEntry before = p;
  // Taken before model is overwritten below; otherwise a provider with no default would lose the
  // model it had chosen.
  const std::string preferred(
      strings::TrimSpace(p.default_model).empty() ? strings::TrimSpace(p.model) : strings::TrimSpace(p.default_model));
  p.models = mergeModelLists(catalogue, p.ModelList());
  p.model = p.models.empty() ? "" : p.models.front();
  p.default_model = firstKnownModel(preferred, p.models, fallback);
  p.vision_models = mergeModelLists(vision, p.vision_models.value_or(std::vector<std::string>{}));
  if (p.context_window <= 0) p.context_window = kMimoContextWindow;
  p.no_proxy = true;
  for (auto& [model, price] : mimoDomesticPrices(catalogue)) {
    // A price already given is kept; a missing or empty one is filled from the table.
    auto it = p.prices.find(model);
    if (it == p.prices.end()) {
      p.prices.emplace(model, price);
    } else if (IsEmptyPrice(it->second)) {
      it->second = price;
    }
  }
  return p.models != before.models || p.vision_models != before.vision_models || p.model != before.model ||
         p.default_model != before.default_model || p.context_window != before.context_window ||
         p.no_proxy != before.no_proxy || p.prices.size() != before.prices.size();
}

bool normalizeLegacyMimoProviderCatalogs(Config& cfg) {
  bool changed = false;
  for (ProviderEntry& p : cfg.providers) {
    // A provider with its own list is left alone. This also makes a second pass harmless, since
    // the first one fills the list.
    if (legacyMimoProviderName(p.name).empty() || !p.models.empty()) continue;
    const std::string host = urlHost(p.base_url);
    if (host == kMiMoAPIHost) {
      // |= still makes the call when changed is already true, as || would not.
      changed |= applyLegacyMimoCatalog(p, kMimoAPICatalogue, kMimoAPIVision, kMimoFallback);
    } else if (host == kMiMoTokenPlanChinaHost) {
      changed |= applyLegacyMimoCatalog(p, kMimoTokenPlanCatalogue, kMimoTokenPlanVision, kMimoFallback);
    }
  }
  return changed;
}

bool normalizeLegacyMimoCustomProvidersForRefs(Config& cfg, const std::vector<std::string>& refs) {
  // The set drops repeated names and makes new providers join in byte order, whatever the order of
  // the references.
  std::set<std::string> wanted;
  for (const std::string& ref : refs) {
    if (std::string name = legacyMimoProviderNameForRef(ref); !name.empty()) wanted.insert(std::move(name));
  }
  bool changed = normalizeLegacyMimoProviderCatalogs(cfg);
  for (const std::string& name : wanted) {
    // A provider that already has the name is kept as it is, whatever its host.
    if (FindProvider(cfg, name) != nullptr) continue;
    cfg.providers.push_back(legacyMimoCustomProvider(name));
    changed = true;
  }
  // Run again for the providers just added: "mimo-flash" and "mimo-pro" arrive without a list and
  // get their catalogue here.
  changed |= normalizeLegacyMimoProviderCatalogs(cfg);
  return changed;
}

bool normalizeLegacyMimoCustomProviders(Config& cfg) {
  return normalizeLegacyMimoCustomProvidersForRefs(cfg, MimoReferences(cfg));
}

void normalizeLegacyEffort(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    // An empty effort takes the place of "off" in any case or padding, such as " OFF ".
    if (strings::EqualFold(strings::TrimSpace(p.effort), "off")) p.effort.clear();
  }
}

void normalizeLegacyMCPTiers(Config& cfg) {
  for (PluginEntry& p : cfg.plugins) p.tier.clear();
}

void normalizeLegacyProviderModels(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    // Blank means no usable name in model or in the list; an empty list passes all_of. One real
    // name anywhere leaves the provider untouched.
    const bool blank = strings::TrimSpace(p.model).empty() &&
                       std::all_of(p.models.begin(), p.models.end(),
                                   [](const std::string& m) { return strings::TrimSpace(m).empty(); });
    if (!blank) continue;
    if (std::string model = legacyOfficialProviderModel(p.name); !model.empty()) p.model = std::move(model);
  }
}

bool isOpenAIProviderKind(const ProviderEntry& p) { return strings::EqualFold(strings::TrimSpace(p.kind), "openai"); }

// Looks only at what follows the last slash, ignoring case. "openai/GPT-5-mini" and "gpt-5.1"
// match; "gpt-50" does not, because after "gpt-5" the name must end or go on with a dot or hyphen.
bool isGPT5Family(std::string_view model) {
  std::string_view m = strings::TrimSpace(model);
  if (const size_t slash = m.rfind('/'); slash != std::string_view::npos) m = m.substr(slash + 1);
  // Only ASCII letters lower-case to the letters of "gpt", so an ASCII comparison
  // answers as lower-casing the whole name would.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto starts = [&](std::string_view prefix) {
    return m.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), m.begin(), [&](char p, char c) { return p == lower(c); });
  };
  return (m.size() == 5 && starts("gpt-5")) || starts("gpt-5.") || starts("gpt-5-");
}

void normalizeKnownProviderContextWindows(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    // Only 0 counts as unset, so a window given in the config stays.
    if (!isOpenAIProviderKind(p) || p.context_window != 0) continue;
    const std::vector<std::string> models = p.ModelList();
    // One GPT-5 model is enough to set the window for the whole provider.
    if (std::any_of(models.begin(), models.end(), isGPT5Family)) p.context_window = 400000;
  }
}

std::string canonicalDesktopOfficialProviderName(std::string_view name) {
  const std::string_view n = strings::TrimSpace(name);
  if (n == "deepseek-flash" || n == "deepseek-pro") return "deepseek";
  return std::string(n);
}

// Folds "deepseek-flash" and "deepseek-pro" to "deepseek", unless the config has a provider of
// that name that is not the official one; then its own name is kept so that access still points at
// it.
std::string desktopProviderAccessNameForConfig(const Config& cfg, std::string_view name) {
  const std::string trimmed(strings::TrimSpace(name));
  if (trimmed.empty()) return "";
  const std::string canonical = canonicalDesktopOfficialProviderName(trimmed);
  if (canonical == trimmed) return trimmed;
  const ProviderEntry* p = Provider(cfg, trimmed);
  if (p == nullptr || IsOfficialDeepSeek(*p)) return canonical;
  return trimmed;
}

// Makes sure a "deepseek" provider exists. One already there keeps its settings, apart from a
// missing context window when it is the official one.
void ensureDeepSeekOfficialProvider(Config& cfg) {
  if (ProviderEntry* existing = FindProvider(cfg, "deepseek")) {
    if (IsOfficialDeepSeek(*existing) && existing->context_window < 1) existing->context_window = 1000000;
    return;
  }
  const Models official = {"deepseek-v4-flash", "deepseek-v4-pro"};
  ProviderEntry p;
  p.name = "deepseek";
  p.kind = "openai";
  p.base_url = std::string(kDeepSeekBaseURL);
  p.models = official;
  p.default_model = "deepseek-v4-flash";
  p.api_key_env = "DEEPSEEK_API_KEY";
  p.balance_url = std::string(kDeepSeekBalanceURL);
  p.context_window = 1000000;
  p.prices = deepSeekV4Prices();
  // An existing "deepseek-flash" lends its connection, key variable and effort settings, so the
  // new provider works as that one was set up. Its models are added after the official two.
  if (const ProviderEntry* flash = FindProvider(cfg, "deepseek-flash")) {
    p.kind = flash->kind;
    p.base_url = flash->base_url;
    p.models_url = flash->models_url;
    p.api_key_env = flash->api_key_env;
    p.balance_url = flash->balance_url;
    p.context_window = flash->context_window;
    p.price = flash->price;
    p.thinking = flash->thinking;
    p.effort = flash->effort;
    p.reasoning_protocol = flash->reasoning_protocol;
    p.supported_efforts = flash->supported_efforts;
    p.default_effort = flash->default_effort;
    p.no_proxy = flash->no_proxy;
    p.models = mergeModelLists(official, flash->ModelList());
    p.default_model = firstKnownModel("deepseek-v4-flash", p.models, "deepseek-v4-flash");
  }
  // The window copied from "deepseek-flash" can be 0, so the default is applied once more. The
  // push_back below may invalidate flash, which is not used after it.
  if (p.context_window < 1) p.context_window = 1000000;
  cfg.providers.push_back(std::move(p));
}

void retargetDesktopOfficialRefs(Config& cfg, const std::set<std::string>& access) {
  // Pointers let one loop write the new reference back into each of the four fields.
  for (std::string* ref :
       {&cfg.default_model, &cfg.agent.planner_model, &cfg.agent.subagent_model, &cfg.agent.auto_plan_classifier}) {
    *ref = retargetDesktopOfficialRef(*ref, access);
  }
  for (auto& [_, model] : cfg.agent.subagent_models) model = retargetDesktopOfficialRef(model, access);
}

void normalizeDesktopOfficialProviderAccess(Config& cfg) {
  if (cfg.desktop.provider_access.empty()) return;
  std::vector<std::string> names;
  for (const std::string& value : cfg.desktop.provider_access) {
    // Two old names can fold into one: an official "deepseek-flash" and "deepseek-pro" leave a
    // single "deepseek", at the place of the first.
    std::string name = desktopProviderAccessNameForConfig(cfg, value);
    if (!name.empty() && !modelsContain(names, name)) names.push_back(std::move(name));
  }
  cfg.desktop.provider_access = names;
  // The provider is put in place before references are rewritten, so that one turned towards
  // "deepseek" finds it in the config.
  if (modelsContain(names, "deepseek")) ensureDeepSeekOfficialProvider(cfg);
  normalizeLegacyMimoProviderCatalogs(cfg);
  retargetDesktopOfficialRefs(cfg, std::set<std::string>(names.begin(), names.end()));
}

void normalizeOfficialDeepSeekModels(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    // The host is checked as well as the name, so a provider called "deepseek" on another host
    // gets no official models.
    if (urlHost(p.base_url) != kDeepSeekAPIHost) continue;
    const std::string_view name = strings::TrimSpace(p.name);
    if (name == "deepseek") {
      ensureProviderModels(p, {"deepseek-v4-flash", "deepseek-v4-pro"}, "deepseek-v4-flash");
    } else if (name == "deepseek-pro") {
      ensureProviderModels(p, {"deepseek-v4-pro"}, "deepseek-v4-pro");
    } else if (name == "deepseek-flash") {
      ensureProviderModels(p, {"deepseek-v4-flash"}, "deepseek-v4-flash");
    }
  }
}

void backfillDeepSeekOfficialPrices(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    // A price on the provider itself is taken as its pricing, so no prices per model are added.
    if (!IsOfficialDeepSeek(p) || p.price) continue;
    const std::vector<std::string> models = p.ModelList();
    for (auto& [model, price] : deepSeekV4Prices()) {
      // Only models the provider lists get a price; the rest of the table is passed over.
      if (!modelsContain(models, model)) continue;
      auto it = p.prices.find(model);
      if (it == p.prices.end()) {
        p.prices.emplace(model, price);
      } else if (IsEmptyPrice(it->second)) {
        it->second = price;
      }
    }
  }
}

// Adds a "deepseek-pro" provider beside a single-model flash one. Any provider of that name, or
// offering "deepseek-v4-pro", ends the search with nothing added.
void backfillDeepSeekPro(Config& cfg) {
  const ProviderEntry* flash = nullptr;
  for (const ProviderEntry& p : cfg.providers) {
    const std::vector<std::string> models = p.ModelList();
    if (p.name == "deepseek-pro" || modelsContain(models, "deepseek-v4-pro")) return;
    // No break, as later providers may still trigger the return above; with several matches the
    // last one is used.
    if (modelsContain(models, "deepseek-v4-flash") && strings::Contains(p.base_url, kDeepSeekAPIHost)) flash = &p;
  }
  // A flash provider with an explicit model list is left without a companion.
  if (flash == nullptr || !flash->models.empty()) return;
  // Kept in a local so that the entry pro points to outlives the lookup.
  const Config defaults = Default();
  const ProviderEntry* pro = Provider(defaults, "deepseek-pro");
  if (pro == nullptr) return;
  ProviderEntry added = *pro;
  // Both providers then read their key from the same variable. flash has to be read before the
  // push_back, which can move the providers.
  added.api_key_env = flash->api_key_env;
  added.price = deepSeekV4PriceForModel("zh", "deepseek-v4-pro");
  cfg.providers.push_back(std::move(added));
}

}  // namespace detail
}  // namespace kestrune::config
