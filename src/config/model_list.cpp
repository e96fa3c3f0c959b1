/*
 * Turns a provider's settings into the request for its model list, or into an error when the
 * address or a needed key is lacking.
 */
#include "config/model_list.h"

#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"

namespace kestrune::config {

Result<provider::ModelFetchRequest> ModelFetchRequestFor(const ProviderEntry& entry) {
  if (entry.base_url.empty()) return std::unexpected(i18n::KeptEnglishError(i18n::text::kModelFetchNoBaseURLFmt, entry.name));
  std::string key = entry.APIKey();
  // A missing key is an error only for an entry that requires one; otherwise the request carries
  // an empty key.
  if (entry.RequiresAPIKey() && key.empty()) {
    return std::unexpected(
        i18n::KeptEnglishError(i18n::text::kModelFetchNoKeyFmt, entry.name, entry.api_key_env));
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
