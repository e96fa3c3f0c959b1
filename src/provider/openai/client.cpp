/*
 * Builds a chat client from a Config and supplies the request pieces that depend on it, such as
 * key and custom headers. NewClient reads loosely typed extra options, picks a dialect from the
 * protocol option or the base URL, and checks the effort value against that dialect, so a bad
 * setting fails at creation and not at the first request. New wraps the result as a generic
 * provider, and RegisterKind makes New available under kKind at start-up.
 */
#include "provider/openai/client.h"

#include <mutex>

#include "base/strings.h"
#include "netclient/url.h"

namespace kestrune::provider::openai {

namespace {

std::string Lower(std::string_view s) {
  return strings::ToLower(s);
}
std::string TrimLower(std::string_view s) {
  return strings::ToLower(strings::TrimSpace(s));
}

// Text options may be filled with any of the usual string types.
std::string TextOption(const Config& c, std::string_view key) {
  if (const auto* v = ExtraValue<std::string>(c, key)) return *v;
  if (const auto* v = ExtraValue<std::string_view>(c, key)) return std::string(*v);
  // The pointer held in the option may itself be null, and building a std::string from null is
  // undefined, hence the second test.
  if (const auto* v = ExtraValue<const char*>(c, key); v && *v) return std::string(*v);
  return std::string();
}

std::string TrimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::map<std::string, std::string> HeadersOption(const Config& c) {
  if (const auto* h = ExtraValue<std::map<std::string, std::string>>(c, "headers")) return *h;
  // A map with a transparent comparator is a different type from the plain one, so it needs its
  // own lookup and is copied entry by entry.
  if (const auto* h = ExtraValue<std::map<std::string, std::string, std::less<>>>(c, "headers"))
    return {h->begin(), h->end()};
  return {};
}

// Returns a null Json when the option is missing or not an object, which cleanExtraBody passes on
// as null.
Json ExtraBodyOption(const Config& c) {
  if (const auto* j = ExtraValue<Json>(c, "extra_body"); j && j->is_object()) return *j;
  if (const auto* m = ExtraValue<std::map<std::string, Json>>(c, "extra_body")) {
    Json out = Json::object();
    for (const auto& [k, v] : *m) out[k] = v;
    return out;
  }
  return Json();
}

// The result is either null or an object with at least one key. Keys are trimmed before the check,
// so " model " is dropped just like "model", and if two keys become equal the one visited later
// wins.
Json cleanExtraBody(const Json& body) {
  if (!body.is_object()) return Json();
  Json out = Json::object();
  for (const auto& [key, value] : body.items()) {
    std::string k(strings::TrimSpace(key));
    if (k.empty() || detail::reservedExtraBodyField(k)) continue;
    out[k] = value;
  }
  if (out.empty()) return Json();
  return out;
}

// A schema limit of -1 means no limit applies, because 0 is a meaningful value: NewClient turns
// compaction on for anything from 0 up.
struct ManagedOptions {
  size_t tool_description_limit = 0;
  int schema_description_limit = -1;
  int default_max_tokens = 0;
};

ManagedOptions managedCompatibilityOptions(std::string_view name) {
  if (strings::EqualFold(strings::TrimSpace(name), kManagedProviderName)) return {512, 0, 4096};
  return {};
}

Error EffortError(std::string_view fmt, std::string_view name) {
  return Errorf(fmt, name);
}

}  // namespace

namespace detail {

// The comparison ignores case and outer spaces, so "Model" counts as reserved too. These fields
// cannot be supplied through the extra body.
bool reservedExtraBodyField(std::string_view key) {
  std::string k = TrimLower(key);
  for (std::string_view r : {"model", "messages", "tools", "stream", "stream_options", "temperature",
                             "max_tokens", "reasoning_effort", "thinking"}) {
    if (k == r) return true;
  }
  return false;
}

// Names and values are trimmed, and an entry left blank on either side is dropped. The four names
// skipped below cannot be set by configuration; Authorization, for one, is set by
// applyAPIKeyHeader. Names keep their spelling here, and applyCustomHeaders makes them canonical.
std::map<std::string, std::string> cleanCustomHeaders(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string n(strings::TrimSpace(name));
    std::string v(strings::TrimSpace(value));
    if (n.empty() || v.empty()) continue;
    std::string l = Lower(n);
    if (l == "host" || l == "accept" || l == "content-type" || l == "authorization") continue;
    out[n] = v;
  }
  return out;
}

}  // namespace detail

void Client::applyAPIKeyHeader(netclient::Headers& headers, std::string_view base_url, std::string_view key) {
  std::string_view k = strings::TrimSpace(key);
  // A blank key sends no credential header at all, not an empty Bearer value.
  if (k.empty()) return;
  if (IsMiMo(base_url)) {
    headers.Set("api-key", k);
  } else {
    headers.Set("Authorization", std::string("Bearer ") + std::string(k));
  }
}

void Client::applyCustomHeaders(netclient::Headers& headers,
                                const std::map<std::string, std::string>& custom) {
  // Filters again even though NewClient has already cleaned headers_, so a map straight from a
  // caller gets the same treatment.
  for (const auto& [name, value] : detail::cleanCustomHeaders(custom)) {
    headers.Set(netclient::CanonicalHeaderKey(name), value);
  }
}

std::string Client::currentAPIKey() const {
  // The callback is asked on every call, so a key that changes at run time is picked up. When it
  // is set its answer is final: an empty result does not fall back to api_key_.
  if (api_key_provider_) return std::string(strings::TrimSpace(api_key_provider_()));
  return api_key_;
}

// Starts from a copy of the transport's list and adds the configured key and the current one.
// Without a callback both are the same, so the key may appear twice.
std::vector<std::string> Client::knownSecrets() const {
  std::vector<std::string> secrets = http_->transport().secrets;
  for (std::string key : {api_key_, currentAPIKey()}) {
    if (!key.empty()) secrets.push_back(std::move(key));
  }
  return secrets;
}

std::pair<std::string, bool> Client::ImageGenerationModel() const {
  if (image_generation_) return {model_, true};
  return {"", false};
}

bool Client::AcceptsReasoningOnlyStop() const {
  return dialect_ == Dialect::kDeepSeek && reasoning_only_stop_allowed_ && thinking_type_ != "disabled";
}

Result<std::shared_ptr<Client>> NewClient(const Config& config) {
  // These two errors use config.name because name_ does not exist yet; later ones use name_, which
  // falls back to kKind.
  if (config.base_url.empty())
    return Fail(Errorf("openai: base_url is required for provider %q", config.name));
  if (config.model.empty()) return Fail(Errorf("openai: model is required for provider %q", config.name));

  std::shared_ptr<Client> c(new Client());
  c->name_ = config.name.empty() ? std::string(kKind) : config.name;
  c->api_key_ = config.api_key;
  c->api_key_provider_ = config.api_key_provider;
  c->key_env_ = TextOption(config, "api_key_env");
  c->key_source_ = TextOption(config, "api_key_source");
  if (const auto* required = ExtraValue<bool>(config, "key_required")) c->key_required_ = *required;
  c->base_url_ = TrimRightSlashes(config.base_url);
  c->model_ = config.model;
  c->image_generation_ = IsImageGenerationModel(config.model);

  std::string effort = TrimLower(TextOption(config, "effort"));
  // From here on an empty effort stands for "not chosen", and each dialect decides what that
  // means.
  if (effort == "auto") effort.clear();
  std::string protocol = TrimLower(TextOption(config, "reasoning_protocol"));
  // An unknown protocol is treated as unset, which lets the base URL decide below.
  if (protocol != "none" && protocol != "deepseek" && protocol != "openai") protocol.clear();

  // An explicit protocol beats host detection. "openai" matches no branch and so stays kPlain,
  // even when the base URL is a DeepSeek one.
  Dialect dialect = Dialect::kPlain;
  if (protocol == "none") {
    dialect = Dialect::kPlain;
  } else if (protocol == "deepseek" || (protocol.empty() && IsDeepSeek(config.base_url))) {
    dialect = Dialect::kDeepSeek;
  } else if (protocol.empty() && IsMiniMax(config.base_url)) {
    dialect = Dialect::kMiniMax;
  } else if (protocol.empty() && IsZhipu(config.base_url)) {
    dialect = Dialect::kZhipu;
  } else if (protocol.empty() && IsOllamaCloud(config.base_url)) {
    dialect = Dialect::kOllamaCloud;
  }
  c->dialect_ = dialect;
  if (const auto* b = ExtraValue<bool>(config, "reasoning_only_stop_allowed")) {
    c->reasoning_only_stop_allowed_ = *b;
  } else {
    c->reasoning_only_stop_allowed_ = dialect == Dialect::kDeepSeek;
  }

  std::string chat_url = TrimRightSlashes(strings::TrimSpace(TextOption(config, "chat_url")));
  c->chat_url_ = chat_url.empty()
                     ? TrimRightSlashes(strings::TrimSpace(config.base_url)) + "/chat/completions"
                     : chat_url;

  std::string thinking = TrimLower(TextOption(config, "thinking"));
  if (thinking != "enabled" && thinking != "disabled") thinking.clear();
  c->thinking_type_ = thinking;

  const std::string& name = c->name_;
  // With the protocol "none" the effort is discarded unchecked, so a value that would otherwise be
  // an error is accepted.
  if (protocol == "none") {
    effort.clear();
  } else {
    switch (dialect) {
      // Disabled thinking drops the effort before it is checked, and an unset effort becomes
      // "high". An effort of "disabled" is moved into thinking_type_, which
      // AcceptsReasoningOnlyStop also reads.
      case Dialect::kDeepSeek:
        if (thinking == "disabled") {
          effort.clear();
        } else if (effort.empty() || effort == "off") {
          effort = "high";
        } else if (effort == "disabled") {
          effort.clear();
          c->thinking_type_ = "disabled";
        } else if (effort != "high" && effort != "max") {
          return Fail(EffortError(
              "openai: provider %q uses DeepSeek thinking; effort must be high, max, or disabled", name));
        }
        break;
      case Dialect::kMiniMax:
        if (!effort.empty() && effort != "adaptive" && effort != "disabled")
          return Fail(EffortError(
              "openai: provider %q uses MiniMax thinking; effort must be adaptive or disabled", name));
        break;
      case Dialect::kZhipu:
        if (!effort.empty() && effort != "enabled" && effort != "disabled")
          return Fail(EffortError(
              "openai: provider %q uses Zhipu thinking; effort must be enabled or disabled", name));
        break;
      case Dialect::kOllamaCloud:
        // The scale tops out at "max" here, so "xhigh" is raised to it; kPlain does the reverse
        // and lowers "max" to "high". The values that mean no reasoning are all stored as an empty
        // effort.
        if (effort == "xhigh") {
          effort = "max";
        } else if (effort.empty() || effort == "off" || effort == "none" || effort == "disabled") {
          effort.clear();
        } else if (effort != "low" && effort != "medium" && effort != "high" && effort != "max") {
          return Fail(
              EffortError("openai: provider %q uses Ollama Cloud thinking; effort must be none, low, medium, "
                          "high, or max",
                          name));
        }
        break;
      case Dialect::kPlain:
        if (effort == "max") {
          effort = "high";
        } else if (!effort.empty() && effort != "low" && effort != "medium" && effort != "high" &&
                   effort != "xhigh") {
          return Fail(EffortError("openai: provider %q: effort must be low, medium, high, or xhigh", name));
        }
        break;
    }
  }
  c->effort_ = effort;

  if (const auto* b = ExtraValue<bool>(config, "vision")) c->vision_ = *b;
  std::string detail = TrimLower(TextOption(config, "vision_detail"));
  // Any other detail value is ignored without an error, leaving the member's default.
  if (detail == "low" || detail == "high") c->vision_detail_ = detail;

  netclient::ProxySettings proxy;
  if (const auto* p = ExtraValue<netclient::ProxySettings>(config, "proxy_spec")) proxy = *p;
  const Timeouts& t = config.timeouts;
  // Image models get 300 seconds to the response headers instead of 120. This relies on
  // image_generation_ having been set above.
  const std::chrono::nanoseconds header_default =
      c->image_generation_ ? std::chrono::seconds(300) : std::chrono::seconds(120);
  c->idle_timeout_ = PositiveOr(t.idle, kDefaultIdleTimeout);
  auto http =
      netclient::NewHTTPClient(PositiveOr(t.connect, std::chrono::seconds(30)), std::chrono::seconds(30),
                               PositiveOr(t.connect, std::chrono::seconds(15)),
                               PositiveOr(t.response_header, header_default), false, proxy);
  if (!http) return Fail(Errorf("openai: network: %w", http.error()));
  c->http_ = std::make_shared<netclient::Client>(std::move(*http));

  // Looks up name_, not config.name, so it must follow the fallback to kKind.
  ManagedOptions managed = managedCompatibilityOptions(c->name_);
  c->tool_description_limit_ = managed.tool_description_limit;
  c->schema_description_limit_ = managed.schema_description_limit;
  // A limit of 0 gives true and the default of -1 gives false.
  c->compact_schema_descriptions_ = managed.schema_description_limit >= 0;
  c->default_max_tokens_ = managed.default_max_tokens;
  c->headers_ = detail::cleanCustomHeaders(HeadersOption(config));
  c->extra_body_ = cleanExtraBody(ExtraBodyOption(config));
  return c;
}

Result<ProviderPtr> New(const Config& config) {
  auto c = TRY(NewClient(config));
  return ProviderPtr(std::move(c));
}

// call_once makes repeated calls harmless: the initialiser below runs this at start-up, and a
// direct call before or after it does not register the kind twice.
void RegisterKind() {
  static std::once_flag once;
  std::call_once(once, [] { Register(std::string(kKind), [](const Config& c) { return New(c); }); });
}

namespace {
// Registers at start-up whenever this client is linked in.
const bool kRegistered = (RegisterKind(), true);
}  // namespace

}  // namespace kestrune::provider::openai
