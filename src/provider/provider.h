// The interface every model client implements, the Config it is built from, and the
// table of client kinds ("openai", "anthropic") filled at start-up.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/chunk.h"

namespace kestrune::provider {

// The queue a stream's producer task fills; the producer closes it when it ends.
using ChunkStream = std::shared_ptr<Channel<Chunk>>;

// How long a client waits on the network. A zero (or negative) value keeps the
// client's own default; a session's settings may shorten or lengthen each.
struct Timeouts {
  std::chrono::nanoseconds idle{};             // silence inside a streamed reply
  std::chrono::nanoseconds connect{};          // the TCP dial, and the TLS handshake after it
  std::chrono::nanoseconds response_header{};  // from the request sent to the reply's headers
};

struct Config {
  std::string name;
  std::string base_url;
  std::string model;
  std::string api_key;
  // When set, clients that support it call it anew for every request and use its
  // trimmed result instead of api_key.
  std::function<std::string()> api_key_provider;
  // Client-specific options (api_key_env, headers, proxy_spec, ...). A value of
  // another type than the client expects counts as absent.
  std::map<std::string, std::any, std::less<>> extra;
  Timeouts timeouts;
};

// value when it is positive, else fallback.
inline std::chrono::nanoseconds PositiveOr(std::chrono::nanoseconds value,
                                           std::chrono::nanoseconds fallback) {
  return value.count() > 0 ? value : fallback;
}

// The option under key when it holds a T, else nullptr.
template <class T>
const T* ExtraValue(const Config& config, std::string_view key) {
  auto it = config.extra.find(key);
  if (it == config.extra.end()) return nullptr;
  return std::any_cast<T>(&it->second);
}

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Name() const = 0;
  // A failure before the response starts is the returned error. Otherwise the
  // producer task fills the queue and closes it: a normal end after a kDone chunk,
  // a failure after one kError chunk. The producer never stays blocked on a send
  // after ctx ends; the consumer reads until the queue is closed.
  virtual Result<ChunkStream> Stream(const Context& ctx, const Request& request) = 0;
};

// Optional interfaces, found with dynamic_cast.
class ImageGenerationProvider {
 public:
  virtual ~ImageGenerationProvider() = default;
  // The image model's name and whether this provider generates images.
  virtual std::pair<std::string, bool> ImageGenerationModel() const = 0;
};

class ReasoningOnlyStopPolicy {
 public:
  virtual ~ReasoningOnlyStopPolicy() = default;
  // Whether a reply that ends with reasoning but no text or tool calls is finished.
  virtual bool AcceptsReasoningOnlyStop() const = 0;
};

using ProviderPtr = std::shared_ptr<Provider>;
using Factory = std::function<Result<ProviderPtr>(const Config&)>;

// Files factory under kind. Registering a kind twice is a programming error and
// stops the program with "provider: duplicate kind <kind>".
void Register(std::string kind, Factory factory);
// The registered kinds, sorted.
std::vector<std::string> Kinds();
// A client of the kind (matched exactly). Errors: an unknown kind, a factory's own
// error (unchanged), a factory that returned no provider.
Result<ProviderPtr> New(std::string_view kind, const Config& config);

// The trimmed image model and true, when the provider generates images under a
// non-empty name; else "" and false (also for a null provider).
std::pair<std::string, bool> ImageGenerationModel(const Provider* p);
// Whether the model name (trimmed, any case) starts with "gpt-image-",
// "chatgpt-image-" or "dall-e-".
bool IsImageGenerationModel(std::string_view model);
// False for a null provider or one without the policy.
bool AcceptsReasoningOnlyStop(const Provider* p);

struct ImageDataURL {
  std::string media_type;  // as written, parameters included
  std::string payload;     // base64, not decoded
};
// "data:<media type>;base64,<payload>" with a non-empty media type; matched
// case-sensitively.
std::optional<ImageDataURL> ParseImageDataURL(std::string_view text);

// Absent for 0, so a configured 0 leaves the temperature to the provider.
std::optional<double> OptionalTemperature(double t);

}  // namespace kestrune::provider
