// The models a provider's service lists, for the settings pages. Services publish
// the list under the base address, under a version segment, or beside an
// Anthropic-compatible route that lives under a product path, so the candidate
// addresses are asked in turn until one answers. What to ask with (the key, the
// headers, the key header) comes from the provider's settings:
//
//   auto request = TRY(config::ModelFetchRequestFor(entry));   // no network
//   auto ids = provider::openai::FetchModels(ctx, request);      // sorted ids
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/model_fetch_request.h"

namespace kestrune::provider::openai {

using provider::ModelFetchRequest;

// Asks each candidate address with the request's key and headers. A failure that is
// not an endpoint miss (404, 405) wins over misses; with only misses, the last.
Result<std::vector<std::string>> FetchModels(const Context& ctx, const ModelFetchRequest& request);

// models_url alone (trimmed) when set; else base + "/models" and "/v1/models" (only
// "/models" after a "/vN" segment that is "/v1"), and the same beside a product
// suffix ("/anthropic", "/api/coding", ...) stripped from the base.
Result<std::vector<std::string>> BuildModelFetchURLs(std::string_view base_url, std::string_view models_url);

}  // namespace kestrune::provider::openai
