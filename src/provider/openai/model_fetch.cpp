/*
 * Turns a provider's base address into an ordered list of places where its model list may be, then
 * asks them in turn. The first answer ends the search, so the order of the candidates decides
 * which list is used. When none answers, the error most useful to the user is picked from the
 * failures.
 */
#include "provider/openai/model_fetch.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "provider/openai/client.h"

namespace kestrune::provider::openai {
namespace {

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "v" followed by one or more ASCII digits, and nothing else.
bool IsVersionSegment(std::string_view seg) {
  if (seg.size() < 2 || seg[0] != 'v') return false;
  return std::all_of(seg.begin() + 1, seg.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Longer suffixes stand before the shorter ones they end with, because the search stops at the
// first match. With "/anthropic" first, "h/api/anthropic" would be cut to "h/api" instead of "h".
constexpr std::string_view kProductSuffixes[] = {"/api/claudecode", "/api/anthropic", "/apps/anthropic",
                                                 "/api/coding",     "/claudecode",    "/anthropic",
                                                 "/step_plan",      "/coding",        "/claude"};

}  // namespace

Result<std::vector<std::string>> BuildModelFetchURLs(std::string_view base_url, std::string_view models_url) {
  if (auto m = strings::TrimSpace(models_url); !m.empty()) return std::vector<std::string>{std::string(m)};
  const std::string base(TrimTrailingSlashes(strings::TrimSpace(base_url)));
  if (base.empty()) return std::unexpected(i18n::KeptEnglishError(i18n::text::kModelFetchBaseURLRequired));

  std::vector<std::string> candidates{base + "/models"};
  const auto slash = base.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(base) : std::string_view(base).substr(slash + 1);
  // Only a base ending in "/v1" goes without the second address; "h/v4" is asked at "h/v4/models"
  // and then "h/v4/v1/models".
  if (!IsVersionSegment(last) || !strings::HasSuffix(base, "/v1")) candidates.push_back(base + "/v1/models");

  for (std::string_view suffix : kProductSuffixes) {
    if (!strings::HasSuffix(base, suffix)) continue;
    // A base that is nothing but the suffix leaves no host to ask, so it adds no candidates.
    if (base.size() > suffix.size()) {
      const std::string remains(TrimTrailingSlashes(std::string_view(base).substr(0, base.size() - suffix.size())));
      candidates.push_back(remains + "/models");
      candidates.push_back(remains + "/v1/models");
    }
    break;
  }

  std::vector<std::string> out;
  for (auto& c : candidates) {
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<std::string>> FetchModels(const Context& ctx, const ModelFetchRequest& request) {
  auto urls = BuildModelFetchURLs(request.base_url, request.models_url);
  if (!urls) return std::unexpected(urls.error());
  Error first_real;
  Error last;
  for (const auto& url : *urls) {
    // Proxy and timeout keep their defaults, so each candidate, four at most, gets its own 10
    // seconds.
    auto ids = FetchModelsWithOptions(ctx, url, request.api_key, request.headers, request.auth_mode);
    // An empty list is an answer too and ends the search.
    if (ids) return ids;
    last = ids.error();
    // A 401 followed by a 404 reports the 401.
    if (!first_real && !IsModelFetchEndpointMiss(last)) first_real = last;
  }
  return std::unexpected(first_real ? first_real : last);
}

}  // namespace kestrune::provider::openai
