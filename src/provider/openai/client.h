// The client for every model service that speaks the OpenAI-style chat-completions
// protocol: built from a provider Config (vendor dialects recognised by host,
// reasoning effort normalised per dialect), it sends one streamed request per call
// and turns the server-sent events into Chunks. Image-generation models answer
// through the images endpoint instead.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "netclient/http.h"
#include "provider/provider.h"
#include "provider/vendor_host.h"

namespace kestrune::provider::openai {

inline constexpr std::string_view kKind = "openai";
inline constexpr std::string_view kManagedProviderName = "kestrune-managed";
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};

// Files New under the kind "openai" once; later calls do nothing.
void RegisterKind();

// The vendor recognisers, named here too for the client's callers.
using provider::IsDeepSeek;
using provider::IsMiMo;
using provider::IsMiniMax;
using provider::IsOllamaCloud;
using provider::IsZhipu;
using provider::matchesVendorHost;

enum class Dialect { kPlain, kDeepSeek, kMiniMax, kZhipu, kOllamaCloud };

class Client;
// The registry's constructor for "openai".
Result<ProviderPtr> New(const Config& config);
// The same, typed, for callers and tests that reach the client's own settings.
Result<std::shared_ptr<Client>> NewClient(const Config& config);

class Client final : public Provider,
                     public ImageGenerationProvider,
                     public ReasoningOnlyStopPolicy,
                     public std::enable_shared_from_this<Client> {
 public:
  std::string Name() const override { return name_; }
  // Chat models: one streamed chat-completions request, re-sent (up to 3 times) when
  // the connection drops before anything was produced. Image models: one request to
  // the images endpoint, answered by an image chunk.
  Result<ChunkStream> Stream(const Context& ctx, const Request& request) override;
  std::pair<std::string, bool> ImageGenerationModel() const override;
  bool AcceptsReasoningOnlyStop() const override;

  // The exact bytes sent for request (compact JSON and one newline).
  Result<std::string> EncodeRequest(const Request& request) const;

  // How long a stream may stay silent before it counts as dropped (default 120 s).
  void set_idle_timeout(std::chrono::nanoseconds d) { idle_timeout_ = d; }

  Dialect dialect() const { return dialect_; }
  const std::string& chat_url() const { return chat_url_; }
  const std::string& effort() const { return effort_; }
  const std::string& thinking_type() const { return thinking_type_; }
  const std::string& base_url() const { return base_url_; }

  // The key header for base_url: "api-key" on MiMo hosts, else a bearer
  // Authorization; nothing for an empty (trimmed) key.
  static void applyAPIKeyHeader(netclient::Headers& headers, std::string_view base_url, std::string_view key);
  // Sets the cleaned custom headers under their canonical names.
  static void applyCustomHeaders(netclient::Headers& headers,
                                 const std::map<std::string, std::string>& custom);

 private:
  friend Result<std::shared_ptr<Client>> NewClient(const Config& config);
  Client() = default;

  std::string currentAPIKey() const;
  // The credential values this client can send (its key, proxy passwords), kept out
  // of every provider text it shows.
  std::vector<std::string> knownSecrets() const;
  Result<ChunkStream> streamImageGeneration(const Context& ctx, const Request& request);

  std::string name_;
  std::string api_key_;
  std::function<std::string()> api_key_provider_;
  std::string key_env_;
  std::string key_source_;
  // The service asks for a key ("key_required"): without one nothing is sent.
  bool key_required_ = false;
  std::string base_url_;
  std::string chat_url_;
  std::map<std::string, std::string> headers_;
  Json extra_body_;  // object, or null when there is none
  std::string model_;
  bool image_generation_ = false;
  std::shared_ptr<netclient::Client> http_;
  Dialect dialect_ = Dialect::kPlain;
  bool reasoning_only_stop_allowed_ = false;
  std::string thinking_type_;  // "", "enabled" or "disabled"
  bool vision_ = false;
  std::string vision_detail_;  // "", "low" or "high"
  std::string effort_;
  std::chrono::nanoseconds idle_timeout_ = kDefaultIdleTimeout;
  size_t tool_description_limit_ = 0;  // bytes; 0: no limit
  bool compact_schema_descriptions_ = false;
  int schema_description_limit_ = -1;  // -1: no compaction, 0: remove
  int default_max_tokens_ = 0;
  mutable std::atomic<bool> authed_{false};  // a request of this client was answered with 200
};

// ---- model lists ----

// The ids a provider lists at address (".../models"), sorted. mode "bearer" or
// "x-api-key" picks the key header; anything else follows the host rule of
// applyAPIKeyHeader. Requests go through the same proxy settings as chat; timeout
// bounds the whole exchange.
Result<std::vector<std::string>> FetchModelsWithOptions(
    const Context& ctx, std::string_view address, std::string_view api_key,
    const std::map<std::string, std::string>& headers, std::string_view mode,
    const netclient::ProxySettings& proxy = {}, std::chrono::nanoseconds timeout = std::chrono::seconds(10));

// The failure of a model-list answer other than 200, "fetch models: status <n>: <body>";
// the body is the response's text as ProviderExcerpt shows it (at most 512
// characters, no secrets, no control characters).
struct ModelFetchStatusError {
  int status = 0;
  std::string body;
};

// Whether err is (or wraps) a ModelFetchStatusError with status 404 or 405: the
// address has no model list.
bool IsModelFetchEndpointMiss(const Error& err);

namespace detail {
// Cuts text to at most limit bytes, ending in "…" and never inside a UTF-8 sequence.
std::string truncateUTF8Bytes(std::string_view text, size_t limit);
// Removes (limit 0) or cuts (limit > 0) every text "description" in a schema.
std::string compactSchemaDescriptions(std::string_view schema, int limit);
std::map<std::string, std::string> cleanCustomHeaders(const std::map<std::string, std::string>& headers);
bool reservedExtraBodyField(std::string_view key);
std::string truncateFetchBody(std::string_view body);
void applyModelFetchAPIKeyHeader(netclient::Headers& headers, std::string_view address, std::string_view key,
                                 std::string_view mode);
}  // namespace detail

}  // namespace kestrune::provider::openai
