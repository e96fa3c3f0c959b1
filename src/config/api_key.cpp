#include "config/api_key.h"

#include <mutex>
#include <shared_mutex>

#include "base/env.h"
#include "base/strings.h"
#include "config/hosts.h"
#include "config/vendor_hosts.h"
#include "i18n/shown.h"

namespace kestrune::config {
namespace {

struct Hooks {
  std::shared_mutex mu;
  StoredCredentialLookup lookup;
  std::string managed_token;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

bool IsManaged(const ProviderEntry& e) { return strings::TrimSpace(e.api_key_env) == kManagedAccountKeyEnv; }

// The official API hosts whose services always want a key, even when the entry
// names no key variable.
bool IsKeyRequiredHost(std::string_view host) {
  for (std::string_view h :
       {kOpenAIAPIHost, kDeepSeekAPIHost, kMiniMaxChinaHost, kMiMoAPIHost, kMiMoTokenPlanChinaHost}) {
    if (host == h) return true;
  }
  return false;
}

}  // namespace

void SetStoredCredentialLookup(StoredCredentialLookup lookup) {
  std::unique_lock lock(hooks().mu);
  hooks().lookup = std::move(lookup);
}

std::optional<StoredCredential> LookupStoredCredential(std::string_view name) {
  StoredCredentialLookup lookup;
  {
    std::shared_lock lock(hooks().mu);
    lookup = hooks().lookup;
  }
  if (!lookup || strings::TrimSpace(name).empty()) return std::nullopt;
  auto found = lookup(strings::TrimSpace(name));
  if (!found || found->value.empty()) return std::nullopt;
  return found;
}

void SetManagedAccountAccessToken(std::string_view token) {
  std::unique_lock lock(hooks().mu);
  hooks().managed_token = std::string(strings::TrimSpace(token));
}

void ClearManagedAccountAccessToken() { SetManagedAccountAccessToken(""); }

std::string ManagedAccountAccessToken() {
  std::shared_lock lock(hooks().mu);
  return hooks().managed_token;
}

std::string ProviderEntry::APIKey() const {
  if (key_held_back) return "";
  if (IsManaged(*this)) return ManagedAccountAccessToken();
  if (!api_key.empty()) return api_key;
  if (!api_key_env.empty()) {
    if (auto stored = LookupStoredCredential(api_key_env)) return stored->value;
  }
  return "";
}

void ProviderEntry::ResolveAPIKeyFromProcessEnvForProbe() {
  const std::string_view name = strings::TrimSpace(api_key_env);
  if (name.empty()) return;
  auto value = Getenv(name);
  if (!value || strings::TrimSpace(*value).empty()) return;
  api_key = std::string(strings::TrimSpace(*value));
  api_key_source = {"environment", "", std::string(i18n::text::kKeySourceSetupPrompt.en)};
}

std::string ProviderEntry::APIKeySourceLabel() const {
  if (strings::TrimSpace(api_key_env).empty() || key_held_back) return "";
  if (IsManaged(*this)) return ManagedAccountAccessToken().empty() ? "" : std::string(i18n::text::kKeySourceAccountSession.en);
  if (!api_key.empty()) {
    return detail::credentialSourceLabel(api_key_source.kind, api_key_source.path, api_key_source.label);
  }
  if (auto stored = LookupStoredCredential(api_key_env)) {
    return detail::credentialSourceLabel(stored->source.kind, stored->source.path, stored->source.label);
  }
  return "";
}

bool ProviderEntry::RequiresAPIKey() const {
  if (!strings::TrimSpace(api_key_env).empty()) return !detail::allowsMissingKey(base_url);
  return IsKeyRequiredHost(detail::urlHost(base_url));
}

bool ProviderEntry::Configured() const { return !RequiresAPIKey() || !APIKey().empty(); }

namespace detail {

std::string credentialSourceLabel(std::string_view kind, std::string_view /*path*/, std::string_view label) {
  if (!strings::TrimSpace(label).empty()) return std::string(label);
  // The English of each kind's entry: the label goes to the log and the model as it
  // is, and a message that names it says the entry in its reader's language.
  if (kind == "credentials") return std::string(i18n::text::kKeySourceCredentials.en);
  if (kind == "environment") return std::string(i18n::text::kKeySourceEnvironment.en);
  if (kind == "project_env") return std::string(i18n::text::kKeySourceProjectEnv.en);
  if (kind == "legacy_credentials") return std::string(i18n::text::kKeySourceLegacyCredentials.en);
  if (kind == "home_env") return std::string(i18n::text::kKeySourceHomeEnv.en);
  return "";
}

}  // namespace detail
}  // namespace kestrune::config
