#include "config/model_list.h"

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::config {

Result<provider::ModelFetchRequest> ModelFetchRequestFor(const ProviderEntry& entry) {
  if (entry.base_url.empty()) return std::unexpected(Errorf("fetch models: provider %q has no base_url", entry.name));
  std::string key = entry.APIKey();
  if (entry.RequiresAPIKey() && key.empty()) {
    return std::unexpected(
        Errorf("fetch models: provider %q has no API key (set %s in .env)", entry.name, entry.api_key_env));
  }
  return provider::ModelFetchRequest{entry.base_url, entry.models_url, std::move(key), entry.headers,
                                             detail::modelFetchAuthMode(entry)};
}

namespace detail {

std::string modelFetchAuthMode(const ProviderEntry& entry) {
  if (!strings::EqualFold(strings::TrimSpace(entry.kind), "anthropic")) return "";
  return entry.auth_header ? "bearer" : "x-api-key";
}

}  // namespace detail
}  // namespace kestrune::config
