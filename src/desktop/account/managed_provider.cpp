/*
 * Turns the service's catalogue into one provider entry of the user configuration and works out
 * how long an access token may rest before its renewal. ApplyManagedProviderConfig builds the
 * whole entry first, asking ManagedModelReasoningOverride about each model it takes, and only then
 * touches cfg: the entry is replaced or appended, the access list extended, the default model
 * settled. Nothing here keeps state, locks or saves, so the caller has to guard cfg and write it
 * out.
 */
#include "desktop/account/managed_provider.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/api_key.h"
#include "config/providers.h"
#include "i18n/shown.h"

namespace kestrune::desktop::account {

namespace {

// Case and surrounding blanks in the catalogue's words do not matter: " Vision " matches "vision".
bool HasCapability(const ManagedModelView& model, std::string_view want) {
  for (const std::string& c : model.capabilities) {
    if (strings::EqualFold(strings::TrimSpace(c), want)) return true;
  }
  return false;
}

// The user's default model stays when it is their own and still works.
bool DefaultModelStays(const config::Config& cfg) {
  const std::string current(strings::TrimSpace(cfg.default_model));
  // The bare provider name and anything below it are not the user's own choice, so
  // "kestrune-managed/old" gives way to the current catalogue.
  if (current.empty() || current == kManagedProviderName ||
      strings::HasPrefix(current, std::string(kManagedProviderName) + "/")) {
    return false;
  }
  auto entry = config::ResolveModel(cfg, current);
  return entry && entry->Configured();
}

// Adding the name to an empty list would shut out every other provider, so that list stays empty.
// A name already there in another case or with blanks is not added twice.
void AllowManagedProvider(config::Config& cfg) {
  auto& access = cfg.desktop.provider_access;
  if (access.empty()) return;  // every provider is allowed already
  for (const std::string& name : access) {
    if (strings::EqualFold(strings::TrimSpace(name), kManagedProviderName)) return;
  }
  access.emplace_back(kManagedProviderName);
}

}  // namespace

std::optional<config::ProviderModelOverride> ManagedModelReasoningOverride(const ManagedModelView& model) {
  if (!HasCapability(model, "reasoning")) return std::nullopt;
  std::string id = strings::ToLower(strings::TrimSpace(model.id));
  // The 9 is the length of "kestrune/". The id is in lower case by now, so "Kestrune/QWEN3.8-max"
  // ends as "qwen3.8-max".
  if (strings::HasPrefix(id, "kestrune/")) id.erase(0, 9);
  config::ProviderModelOverride o;
  if (id == "qwen3.8-max" || id == "qwen3.8-max-preview") {
    o.reasoning_protocol = "openai";
    o.supported_efforts = std::vector<std::string>{"low", "medium", "xhigh"};
    o.default_effort = "xhigh";
    return o;
  }
  if (id == "deepseek-v4-pro" || id == "deepseek-v4-flash") {
    o.reasoning_protocol = "deepseek";
    o.supported_efforts = std::vector<std::string>{"disabled", "high", "max"};
    o.default_effort = "high";
    return o;
  }
  return std::nullopt;
}

Error ApplyManagedProviderConfig(config::Config* cfg, std::string_view gateway_url,
                                 std::span<const ManagedModelView> models) {
  // Blanks go first, since one after the last slash would keep that slash from being trimmed.
  const std::string gateway(strings::TrimRight(strings::TrimSpace(gateway_url), "/"));
  if (cfg == nullptr || gateway.empty()) return i18n::SayError(i18n::text::kAccountManagedConfigInvalid);

  config::ProviderEntry entry;
  entry.name = kManagedProviderName;
  entry.kind = "openai";
  entry.base_url = gateway;
  entry.api_key_env = config::kManagedAccountKeyEnv;
  std::vector<std::string> vision;
  for (const ManagedModelView& model : models) {
    const std::string id(strings::TrimSpace(model.id));
    // The first row of an id wins; a later duplicate adds neither its window nor its capabilities.
    if (!model.available || id.empty() ||
        std::find(entry.models.begin(), entry.models.end(), id) != entry.models.end()) {
      continue;
    }
    entry.models.push_back(id);
    // The entry has one window for all its models, so the smallest known one is taken: 0, 64000
    // and 8000 give 8000. A window of 0 or less counts as unknown.
    if (model.context_window > 0 &&
        (entry.context_window == 0 || model.context_window < entry.context_window)) {
      entry.context_window = model.context_window;
    }
    if (HasCapability(model, "vision")) vision.push_back(id);
    if (auto o = ManagedModelReasoningOverride(model)) entry.model_overrides[id] = *o;
  }
  // An earlier managed entry also survives this return, because cfg has not been touched yet.
  if (entry.models.empty()) return {};
  entry.default_model = entry.models.front();
  if (!vision.empty()) entry.vision_models = std::move(vision);

  // Decided before the new entry goes in, so that the entry cannot influence whether the old
  // default still resolves.
  const bool keep_default = DefaultModelStays(*cfg);
  if (config::ProviderEntry* existing = config::Provider(*cfg, kManagedProviderName)) {
    *existing = std::move(entry);
  } else {
    cfg->providers.push_back(std::move(entry));
  }
  AllowManagedProvider(*cfg);
  if (!keep_default) {
    // entry has been moved from, so the model's name is read back from the provider that one of
    // the branches above has just stored.
    cfg->default_model = std::string(kManagedProviderName) + "/" +
                         config::Provider(*cfg, kManagedProviderName)->models.front();
  }
  return {};
}

std::chrono::nanoseconds AccountRefreshDelay(const Time& end, const Time& now) {
  const std::chrono::nanoseconds d = end.Sub(now);
  if (d <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  if (d >= std::chrono::minutes(6)) return d - std::chrono::minutes(2);
  // Two thirds of the time left: 3 minutes wait 2. At 6 minutes both formulas give 4, so the delay
  // does not jump there.
  return d - d / 3;
}

}  // namespace kestrune::desktop::account
