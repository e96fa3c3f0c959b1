// Model lists: the ids an OpenAI-style service lists under ".../models".
#include <algorithm>

#include "base/json_table.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "netclient/url.h"
#include "provider/excerpt.h"
#include "provider/foreign_answer.h"
#include "provider/openai/client.h"
#include "provider/openai/wire.h"

namespace kestrune::provider::openai {

namespace {
constexpr size_t kMaxModelListBody = 256u << 10;

bool HoldsKey(std::string_view id, std::string_view api_key) {
  const std::string_view key = strings::TrimSpace(api_key);
  return !key.empty() && id.find(key) != std::string_view::npos;
}
}  // namespace

namespace detail {

void applyModelFetchAPIKeyHeader(netclient::Headers& headers, std::string_view address, std::string_view key,
                                 std::string_view mode) {
  std::string_view k = strings::TrimSpace(key);
  if (k.empty()) return;
  if (mode == "bearer") {
    headers.Set("Authorization", std::string("Bearer ") + std::string(k));
  } else if (mode == "x-api-key") {
    headers.Set("x-api-key", k);
  } else {
    Client::applyAPIKeyHeader(headers, address, k);
  }
}

std::string truncateFetchBody(std::string_view body) {
  return TruncateRunes(body, kExcerptRunes);
}

}  // namespace detail

bool IsModelFetchEndpointMiss(const Error& err) {
  const auto* e = err.As<ModelFetchStatusError>();
  return e != nullptr && (e->status == 404 || e->status == 405);
}

Result<std::vector<std::string>> FetchModelsWithOptions(const Context& ctx, std::string_view address,
                                                        std::string_view api_key,
                                                        const std::map<std::string, std::string>& headers,
                                                        std::string_view mode,
                                                        const netclient::ProxySettings& proxy,
                                                        std::chrono::nanoseconds timeout) {
  auto transport = netclient::NewTransport({}, {}, {}, {}, false, proxy);
  if (!transport) return Fail(i18n::KeptEnglishError(i18n::text::kModelFetchNetworkFmt, transport.error()));
  netclient::Client http(*transport, timeout);

  std::string url(address);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!strings::HasSuffix(url, "/models")) url += "/models";

  if (auto u = netclient::ParseURL(url); !u)
    return Fail(i18n::KeptEnglishError(i18n::text::kModelFetchBuildRequestFmt, u.error()));
  netclient::Request req;
  req.method = "GET";
  req.url = url;
  detail::applyModelFetchAPIKeyHeader(req.headers, url, api_key, mode);
  req.headers.Set("Accept", "application/json");
  Client::applyCustomHeaders(req.headers, headers);

  // A transport's failure is kept as the client wrote it for the log; a person reads
  // it by its cause, without the request's words.
  auto resp = http.Do(ctx, req);
  if (!resp)
    return Fail(i18n::KeptEnglishError(i18n::text::kModelFetchRequestFailedFmt,
                                       i18n::KeptTransportError(resp.error())));
  auto body = resp->ReadAll(kMaxModelListBody);
  resp->Close();
  if (!body)
    return Fail(i18n::KeptEnglishError(i18n::text::kModelFetchReadResponseFmt,
                                       i18n::KeptTransportError(body.error())));
  // A base URL that names the provider's website answers with its pages: a person is
  // told so, whatever the status, rather than shown the page's markup or a decoder's
  // complaint about it.
  const bool web_page = LooksLikeWebPage(resp->headers().Get("Content-Type"), *body);

  if (resp->status() != 200) {
    // The service's words, made safe to show: the key and proxy passwords redacted,
    // control characters replaced, 512 characters at most.
    std::vector<std::string> secrets = http.transport().secrets;
    if (std::string key(strings::TrimSpace(api_key)); !key.empty()) secrets.push_back(std::move(key));
    ModelFetchStatusError detail{resp->status(), ProviderExcerpt(*body, secrets)};
    // Kept in English for the log; a page that shows it (onboarding, the providers
    // page) says it again in its reader's language. The one cause carries those words
    // under the same text, so callers find the detail (As<ModelFetchStatusError>).
    Error said = detail.body.empty()
                     ? i18n::KeptEnglishError(i18n::text::kModelFetchStatusFmt, detail.status)
                     : i18n::KeptEnglishError(i18n::text::kModelFetchStatusBodyFmt, detail.status, detail.body);
    std::string message = said.Text();
    const int status = detail.status;
    Error refused = Error::WithDetail(std::move(message), std::move(detail), {std::move(said)});
    if (!web_page) return Fail(refused);
    return Fail(NotServiceAPIError(refused, {NotServiceAPI::Step::kModelList, "", url, true, status}));
  }
  auto parsed = ParseJson(*body);
  if (!parsed) {
    Error undecoded =
        i18n::KeptEnglishError(i18n::text::kModelFetchDecodeResponseFmt, wire::SafeJsonError(parsed.error()));
    // JSON cut short, or nothing at all, is the service's answer gone wrong, said by
    // where the decoder stopped.
    if (!ForeignBody(resp->headers().Get("Content-Type"), *body)) return Fail(undecoded);
    return Fail(NotServiceAPIError(undecoded, {NotServiceAPI::Step::kModelList, "", url, web_page}));
  }
  Json data;
  Error err;
  if (!parsed->is_object()) {
    err = json::UnmarshalError(json::UnmarshalTypeError::Into::kGoValue, JsonTypeName(*parsed), "", "struct",
                               json::KindOf(*parsed), json::ValueKind::kObject);
  } else {
    err = GetValue(*parsed, "data", &data);
    if (!err && !data.is_null()) err = ExpectType(data, Json::value_t::array, "data");
  }
  std::vector<std::string> ids;
  if (!err && data.is_array()) {
    for (const Json& item : data) {
      std::string id;
      if (!item.is_null()) err = ExpectType(item, Json::value_t::object, "data");
      if (!err) err = GetString(item, "id", &id);
      if (err) break;
      // A service that lists the key it was sent as a model would have it shown and
      // saved as a model's name: such an id is no model.
      if (!id.empty() && !HoldsKey(id, api_key)) ids.push_back(std::move(id));
    }
  }
  if (err) return Fail(i18n::KeptEnglishError(i18n::text::kModelFetchDecodeResponseFmt, err));
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace kestrune::provider::openai
