// The models a provider's service lists, for the settings pages. Services publish
// the list under the base address, under a version segment, or beside an
// Anthropic-compatible route that lives under a product path, so the entry's
// candidate addresses are asked in turn until one answers.
//
//   auto ids = FetchModels(ctx, entry);   // sorted ids, or the most telling failure
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/provider_entry.h"

namespace kestrune::config {

// Asks each candidate address with the entry's key and headers. A failure that is
// not an endpoint miss (404, 405) wins over misses; with only misses, the last.
Result<std::vector<std::string>> FetchModels(const Context& ctx, const ProviderEntry& entry);

// models_url alone (trimmed) when set; else base + "/models" and "/v1/models" (only
// "/models" after a "/vN" segment that is "/v1"), and the same beside a product
// suffix ("/anthropic", "/api/coding", ...) stripped from the base.
Result<std::vector<std::string>> BuildModelFetchURLs(std::string_view base_url, std::string_view models_url);

namespace detail {

// "bearer" or "x-api-key" for an anthropic entry (by auth_header); "" otherwise, so
// the client's host rule applies.
std::string modelFetchAuthMode(const ProviderEntry& entry);

}  // namespace detail
}  // namespace kestrune::config
