#include "boot/provider_client.h"

#include <memory>
#include <vector>

#include "base/strings.h"
#include "config/effort.h"
#include "config/vision.h"

namespace kestrune::boot {

provider::Config providerConfig(const config::ProviderEntry& entry, const netclient::ProxySettings& proxy,
                                const provider::Timeouts& timeouts) {
  provider::Config c;
  c.timeouts = timeouts;
  c.name = entry.name;
  c.base_url = entry.base_url;
  c.model = entry.model;
  c.api_key = entry.APIKey();
  c.extra = {
      {"api_key_env", entry.api_key_env},
      {"api_key_source", entry.APIKeySourceLabel()},
      {"key_required", entry.RequiresAPIKey()},
      {"thinking", entry.thinking},
      {"effort", config::EffectiveEffort(&entry)},
      {"reasoning_protocol", config::ReasoningProtocolForEntry(&entry)},
      {"reasoning_only_stop_allowed", config::ReasoningOnlyStopAllowedForEntry(&entry)},
      {"chat_url", entry.chat_url},
      {"headers", entry.headers},
      {"extra_body", entry.extra_body},
      {"auth_header", entry.auth_header},
      {"proxy_spec", proxy},
      {"vision", config::EffectiveVision(entry)},
      {"vision_detail", entry.vision_detail},
  };
  if (strings::TrimSpace(entry.api_key_env) == kManagedAccountKeyEnv) {
    // The session token changes while the runtime lives; each request asks again.
    auto held = std::make_shared<const config::ProviderEntry>(entry);
    c.api_key_provider = [held] { return held->APIKey(); };
  }
  return c;
}

Result<provider::ProviderPtr> NewProviderWithProxy(const config::ProviderEntry& entry,
                                                   const netclient::ProxySettings& proxy,
                                                   const provider::Timeouts& timeouts) {
  return provider::New(entry.kind, providerConfig(entry, proxy, timeouts));
}

std::string providerNames(const config::Config& cfg) {
  std::vector<std::string> names;
  for (const auto& p : cfg.providers) names.push_back(p.name);
  return strings::Join(names, "/");
}

}  // namespace kestrune::boot
