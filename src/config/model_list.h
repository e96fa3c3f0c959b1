// What the model list of a provider is asked with, from its settings: the fetch
// itself is the provider client's (provider/openai/model_fetch.h), so the settings
// do no network work.
#pragma once

#include <string>

#include "base/error.h"
#include "config/provider_entry.h"
#include "provider/model_fetch_request.h"

namespace kestrune::config {

// The entry's addresses, key, headers and key header; refused, before any request,
// when the entry has no base_url or needs a key it has not got.
Result<provider::ModelFetchRequest> ModelFetchRequestFor(const ProviderEntry& entry);

namespace detail {

// "bearer" or "x-api-key" for an anthropic entry (by auth_header); "" otherwise, so
// the client's host rule applies.
std::string modelFetchAuthMode(const ProviderEntry& entry);

}  // namespace detail
}  // namespace kestrune::config
