// The providers page's record, the entry a save makes of it, and the routes a stored
// key may take (provider_view.h).
#include "desktop/settings/provider_view.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "config/presets.h"
#include "i18n/shown.h"
#include "netclient/url.h"
#include "provider/openai/model_fetch.h"

namespace kestrune::desktop {

namespace {

// Turns the page's JSON record of one provider into a ProviderView, lays that view over a
// configured entry, and decides what a model-list request may carry. Decoding runs the field table
// first and ReadOverrides after it. Saving and routing share UnmaskHeaders: a save takes masked
// values from the existing entry, a route takes them only while the request stays on the saved
// provider's origins. Both the header rule and the key rule compare strings made by
// detail::providerOrigin, so scheme, host and port must agree together. Nothing here keeps state
// between calls, and refusals come back as returned errors.
Error ReadOverrides(const Json& object, std::string_view key, std::vector<ProviderModelOverrideView>* out) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return {};
  TRY(ExpectType(*it, Json::value_t::array, key));
  // Reached only for a real array: an absent or null key has returned above with out untouched,
  // while an empty array empties it.
  out->clear();
  for (const Json& item : *it) {
    ProviderModelOverrideView v;
    TRY(ExpectType(item, Json::value_t::object, key));
    TRY(json::Read(item, "model", &v.model));
    TRY(json::Read(item, "reasoningProtocol", &v.reasoning_protocol));
    TRY(json::Read(item, "supportedEfforts", &v.supported_efforts));
    TRY(json::Read(item, "defaultEffort", &v.default_effort));
    TRY(json::Read(item, "vision", &v.vision));
    out->push_back(std::move(v));
  }
  return {};
}

// modelOverrides is the one key of the write table that has no row here. A new field that must
// survive the trip to the page and back needs a row in both tables.
constexpr auto kProviderViewFields = json::Fields(
    json::Field{"name", &ProviderView::name}, json::Field{"builtIn", &ProviderView::built_in},
    json::Field{"added", &ProviderView::added}, json::Field{"kind", &ProviderView::kind},
    json::Field{"baseUrl", &ProviderView::base_url}, json::Field{"chatUrl", &ProviderView::chat_url},
    json::Field{"models", &ProviderView::models}, json::Field{"visionModels", &ProviderView::vision_models},
    json::Field{"visionModelsConfigured", &ProviderView::vision_models_configured},
    json::Field{"modelsUrl", &ProviderView::models_url}, json::Field{"default", &ProviderView::default_model},
    json::Field{"apiKeyEnv", &ProviderView::api_key_env}, json::Field{"headers", &ProviderView::headers},
    json::Field{"extraBody", &ProviderView::extra_body}, json::Field{"authHeader", &ProviderView::auth_header},
    json::Field{"keySet", &ProviderView::key_set}, json::Field{"requiresKey", &ProviderView::requires_key},
    json::Field{"configured", &ProviderView::configured}, json::Field{"keySource", &ProviderView::key_source},
    json::Field{"keySourceKind", &ProviderView::key_source_kind},
    json::Field{"keySourcePath", &ProviderView::key_source_path},
    json::Field{"balanceUrl", &ProviderView::balance_url},
    json::Field{"contextWindow", &ProviderView::context_window},
    json::Field{"reasoningProtocol", &ProviderView::reasoning_protocol},
    json::Field{"thinking", &ProviderView::thinking},
    json::Field{"supportedEfforts", &ProviderView::supported_efforts},
    json::Field{"defaultEffort", &ProviderView::default_effort});

// What the settings view writes, in its order; the page's record read back keeps
// its own readers above, whose order decides which error of several is said.
constexpr auto kProviderViewWriteFields = json::Fields(
    json::Field{"name", &ProviderView::name}, json::Field{"builtIn", &ProviderView::built_in},
    json::Field{"added", &ProviderView::added}, json::Field{"kind", &ProviderView::kind},
    json::Field{"baseUrl", &ProviderView::base_url}, json::Field{"chatUrl", &ProviderView::chat_url},
    json::Field{"modelsUrl", &ProviderView::models_url}, json::Field{"apiKeyEnv", &ProviderView::api_key_env},
    json::Field{"balanceUrl", &ProviderView::balance_url}, json::Field{"models", &ProviderView::models},
    json::Field{"visionModels", &ProviderView::vision_models},
    json::Field{"visionModelsConfigured", &ProviderView::vision_models_configured},
    json::Field{"default", &ProviderView::default_model}, json::Field{"headers", &ProviderView::headers},
    json::Field{"extraBody", &ProviderView::extra_body}, json::Field{"authHeader", &ProviderView::auth_header},
    json::Field{"contextWindow", &ProviderView::context_window},
    json::Field{"reasoningProtocol", &ProviderView::reasoning_protocol},
    json::Field{"thinking", &ProviderView::thinking},
    json::Field{"supportedEfforts", &ProviderView::supported_efforts},
    json::Field{"defaultEffort", &ProviderView::default_effort},
    json::Field{"modelOverrides", &ProviderView::model_overrides},
    json::Field{"keySet", &ProviderView::key_set}, json::Field{"requiresKey", &ProviderView::requires_key},
    json::Field{"configured", &ProviderView::configured},
    json::Field{"keySource", &ProviderView::key_source, json::Omit::kEmpty},
    json::Field{"keySourceKind", &ProviderView::key_source_kind, json::Omit::kEmpty},
    json::Field{"keySourcePath", &ProviderView::key_source_path, json::Omit::kEmpty});

// The whole value must equal the mask. A value that merely contains it counts as new text and is
// stored as typed.
bool IsMask(std::string_view v) { return v == kStoredSecretMask; }

// HTTP header names ignore case, so a sent "x-api-key" finds a stored "X-Api-Key". An exact match
// wins over one that differs in case. The pointer leads into headers and lasts only as long as
// that map's element.
const std::string* FindHeader(const config::StringMap& headers, const std::string& name) {
  if (auto it = headers.find(name); it != headers.end()) return &it->second;
  for (const auto& [k, v] : headers)
    if (strings::EqualFold(k, name)) return &v;
  return nullptr;
}

// Masked values stand for the existing entry's; without one they are dropped, so the
// mask itself is never stored or sent.
config::StringMap UnmaskHeaders(const std::map<std::string, std::string>& sent, const config::StringMap* stored) {
  // The result starts empty and is filled from sent alone, so a stored header whose row the page
  // removed disappears.
  config::StringMap out;
  for (const auto& [name, value] : sent) {
    if (!IsMask(value)) {
      out[name] = value;
      continue;
    }
    // The value is the stored one but the name is spelled as sent, so changing only the case of a
    // masked header keeps its value.
    if (const std::string* old = stored ? FindHeader(*stored, name) : nullptr) out[name] = *old;
  }
  return out;
}

Json UnmaskBody(const Json& sent, const Json* stored) {
  // Null, the usual form of "no extra body", passes through here unchanged, like any other value
  // that is not an object.
  if (!sent.is_object()) return sent;
  Json out = Json::object();
  for (const auto& [name, value] : sent.items()) {
    // The type is tested first because get<std::string>() throws on a number, an object or any
    // other value that is not a string.
    if (!(value.is_string() && IsMask(value.get<std::string>()))) {
      out[name] = value;
      continue;
    }
    // JSON keys are case-sensitive, so the name must match exactly here, unlike a header's. A mask
    // with no stored counterpart is left out.
    if (stored && stored->is_object() && stored->contains(name)) out[name] = (*stored)[name];
  }
  // An object left with no members becomes null, so an empty body and one whose masks all went
  // unresolved are saved alike, as no body.
  return out.empty() ? Json() : out;
}

void AddName(std::set<std::string>& names, std::string_view name) {
  std::string_view t = strings::TrimSpace(name);
  // Unset variables are skipped; otherwise the empty string would become a reserved name.
  if (!t.empty()) names.insert(std::string(t));
}

// Judges the text only and resolves no names: another host name that happens to point at this
// machine is not loopback. The host must come without port or brackets, since inet_pton refuses
// both.
bool IsLoopbackHost(const std::string& host) {
  std::string h = strings::ToLower(host);
  if (h == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, loop);
  }
  return false;
}

// The owners' origins of a key variable: the user's saved providers, the curated
// presets and the official template that use it.
std::set<std::string> KeyOwnerOrigins(const config::Config& user, const std::string& env) {
  // Stays empty when no entry uses env, which ProviderKeyRouteFor reads as "nobody owns this
  // variable". The caller passes env already trimmed; only the entries' side is trimmed here.
  std::set<std::string> origins;
  auto add = [&](const config::ProviderEntry& e) {
    if (strings::TrimSpace(e.api_key_env) != env) return;
    // Base and models addresses both make an owner; chat_url does not. A blank or unparsable
    // address yields "" and is skipped, so it can never match a target.
    for (std::string_view url : {std::string_view(e.base_url), std::string_view(e.models_url)})
      if (std::string o = detail::providerOrigin(url); !o.empty()) origins.insert(o);
  };
  for (const auto& p : user.providers) add(p);
  for (const auto& preset : config::CuratedProviderPresets())
    for (const auto& e : preset.entries) add(e);
  if (auto official = OfficialProviderTemplate("deepseek"))
    for (const auto& e : *official) add(e);
  return origins;
}

// A key leaves only for an address every parser reads alike: no user information,
// no backslash, blank or control character, and https or plain http to this machine.
Error CheckKeyAddress(const std::string& url, const std::string& env) {
  const bool odd = std::any_of(url.begin(), url.end(), [](char ch) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for a control character
    // without this cast.
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f || c == '\\';
  });
  auto parsed = netclient::ParseURL(url);
  // The raw text is tested as well as the parsed parts, because a parser may accept or normalise
  // characters that another reads differently. The message uses RedactURL on the text, since
  // parsed may hold nothing here.
  if (odd || !parsed || parsed->has_user || parsed->host.empty() ||
      parsed->host.find('@') != std::string::npos)
    return i18n::KeptEnglishError(i18n::text::kModelFetchKeyAddressRefusedFmt, env, netclient::RedactURL(url));
  if (parsed->scheme == "https") return {};
  if (parsed->scheme == "http" && IsLoopbackHost(parsed->Hostname())) return {};
  return i18n::KeptEnglishError(i18n::text::kModelFetchKeyPlainHTTPFmt, env, parsed->Redacted());
}

}  // namespace

KESTRUNE_WIRE_RECORD(ProviderView, kProviderViewWriteFields, "ProviderView");

void to_json(Json& j, const ProviderView& v) { json::Encode(j, v, kProviderViewWriteFields); }

Result<ProviderView> ProviderViewFromJson(const Json& j) {
  ProviderView v;
  // The overrides are read apart: their record is the settings view's, written only.
  Error err = json::Decode(j, &v, kProviderViewFields, "ProviderView");
  // Read only once the table has decoded, so an error in an ordinary field is reported before one
  // in the overrides.
  if (!err) err = ReadOverrides(j, "modelOverrides", &v.model_overrides);
  if (err) return Fail(Errorf("invalid provider view: %w", err));
  return v;
}

config::ProviderEntry ProviderEntryFromView(const ProviderView& view, const config::ProviderEntry* existing) {
  // Starting from a copy keeps whatever the existing entry holds that the view has no field for.
  config::ProviderEntry e = existing ? *existing : config::ProviderEntry{};
  e.name = view.name;
  e.kind = view.kind;
  e.base_url = view.base_url;
  e.chat_url = std::string(strings::TrimSpace(view.chat_url));
  e.models_url = std::string(strings::TrimSpace(view.models_url));
  e.api_key_env = view.api_key_env;
  e.headers = UnmaskHeaders(view.headers, existing ? &existing->headers : nullptr);
  e.extra_body = UnmaskBody(view.extra_body, existing ? &existing->extra_body : nullptr);
  e.auth_header = view.auth_header;
  e.balance_url = std::string(strings::TrimSpace(view.balance_url));
  e.context_window = view.context_window;
  e.reasoning_protocol = view.reasoning_protocol;
  e.thinking = ProviderThinkingForSettings(view.thinking);
  e.supported_efforts = view.supported_efforts;
  e.default_effort = view.default_effort;
  // These are worked out again below from the view's list. Without the reset, the copied entry
  // could keep a model that the user has just taken out.
  e.model.clear();
  e.models.clear();
  e.default_model.clear();
  e.vision_models.reset();
  // The default the form names is one of the provider's models, also when the list
  // left it out or is empty: it is what the user asked new sessions to start on.
  const std::string want(strings::TrimSpace(view.default_model));
  std::vector<std::string> asked = view.models;
  // With models a and b and a default of c, asked becomes a, b, c. A default already in the list
  // is not added twice.
  if (!want.empty() && std::ranges::find(asked, want) == asked.end()) asked.push_back(want);
  const std::vector<std::string> models = ChatProviderModels(asked);
  // Without a model there is nothing for vision or the overrides to refer to, so they are cleared
  // too and the entry is saved with its connection settings alone.
  if (models.empty()) {
    e.vision = false;
    e.model_overrides.clear();
    return e;
  }
  e.model = models.front();
  e.models = models;
  e.model_overrides = ProviderModelOverridesForSave(view.model_overrides, models);
  // A list marked as configured but empty also enters here, so choosing no vision model turns the
  // entry-wide flag off. When neither condition holds, the flag copied from the existing entry
  // stays.
  if (view.vision_models_configured || !view.vision_models.empty()) {
    e.vision = false;
    e.vision_models = ProviderVisionModels(models, view.vision_models);
  }
  // A single model with no default asked leaves default_model empty. Models a and b with a blank
  // default give a; a default that ChatProviderModels did not keep also falls back to the first.
  if (models.size() > 1 || !want.empty())
    e.default_model = std::ranges::find(models, want) != models.end() ? want : models.front();
  return e;
}

std::set<std::string> ReservedBotCredentialNames(const config::BotConfig& bot) {
  std::set<std::string> names;
  const config::BotConfig defaults = config::Default().bot;
  // Renaming a bot variable in the settings does not free its built-in name, because both sections
  // feed the same set.
  for (const config::BotConfig* b : {&bot, &defaults}) {
    AddName(names, b->control.token_env);
    AddName(names, b->qq.app_secret_env);
    AddName(names, b->feishu.app_secret_env);
    AddName(names, b->weixin.token_env);
    for (const auto& c : b->connections) {
      AddName(names, c.credential.app_secret_env);
      AddName(names, c.credential.token_env);
    }
  }
  return names;
}

Error CheckProviderKeyVariable(std::string_view name, const std::set<std::string>& reserved) {
  const std::string n(strings::TrimSpace(name));
  // The prefix is tested on an upper-cased copy, so "kestrune_x" is refused like "KESTRUNE_X".
  // Names in reserved are compared as written.
  if (!config::IsValidCredentialName(n) || strings::HasPrefix(strings::ToUpper(n), "KESTRUNE_") ||
      reserved.contains(n))
    return Errorf("credential %q is not a provider key variable", n);
  return {};
}

Result<ProviderKeyRoute> ProviderKeyRouteFor(const config::Config& user, const ProviderView& view,
                                             const std::set<std::string>& reserved, bool key_stored) {
  std::vector<std::string> urls = TRY(provider::openai::BuildModelFetchURLs(view.base_url, view.models_url));
  std::set<std::string> targets;
  for (const auto& u : urls) targets.insert(detail::providerOrigin(u));
  // One target outside the given origins is enough to fail, and so is an address without an
  // origin.
  auto within = [&](const std::set<std::string>& origins) {
    return std::all_of(targets.begin(), targets.end(),
                       [&](const std::string& t) { return !t.empty() && origins.contains(t); });
  };

  ProviderKeyRoute route;
  // A masked header is the saved provider's value, and only on that provider's hosts.
  const config::ProviderEntry* saved = nullptr;
  for (const auto& p : user.providers)
    if (p.name == view.name) saved = &p;
  std::set<std::string> saved_origins;
  if (saved)
    for (std::string_view url : {std::string_view(saved->base_url), std::string_view(saved->models_url)})
      if (std::string o = detail::providerOrigin(url); !o.empty()) saved_origins.insert(o);
  // If the page moves a saved provider to another host while a header still shows the mask, that
  // header is dropped rather than sent to the new host. Headers typed in full are kept either way.
  const bool on_saved_hosts = saved != nullptr && within(saved_origins);
  route.headers = UnmaskHeaders(view.headers, on_saved_hosts ? &saved->headers : nullptr);

  const std::string env(strings::TrimSpace(view.api_key_env));
  // This is success, not a refusal: send_key stays false and the request goes out with the headers
  // alone.
  if (env.empty() || !key_stored) return route;
  const std::set<std::string> owners = KeyOwnerOrigins(user, env);
  // With owners, every target must be one of theirs: hosts A and B own the variable, so targets A
  // and B pass, A and C do not. With no owner, the name itself must qualify; the negation turns
  // "no error" into allowed.
  const bool allowed = owners.empty() ? !CheckProviderKeyVariable(env, reserved) : within(owners);
  // The message asks for a save because saving puts the provider in the user file, where
  // KeyOwnerOrigins then finds its addresses.
  if (!allowed) return Fail(i18n::KeptEnglishError(i18n::text::kModelFetchSaveBeforeKeyFmt, view.name, env));
  // Ownership alone is not enough: an owner's address on plain http to another machine is still
  // refused. Each candidate address is checked, since the key may go to any of them.
  for (const auto& u : urls) TRY(CheckKeyAddress(u, env));
  route.send_key = true;
  return route;
}

namespace detail {

std::string providerOrigin(std::string_view url) {
  auto parsed = netclient::ParseURL(strings::TrimSpace(url));
  // Callers take "" as "matches nothing", so other schemes and addresses without a host can
  // neither own a key nor receive one.
  if (!parsed || parsed->host.empty() || (parsed->scheme != "https" && parsed->scheme != "http")) return "";
  std::string port = parsed->Port();
  // An omitted port and an explicit default must compare equal: https to API.Example and https to
  // api.example on 443 both end in api.example:443. The path plays no part.
  if (port.empty()) port = parsed->scheme == "https" ? "443" : "80";
  return parsed->scheme + "://" + strings::ToLower(parsed->Hostname()) + ":" + port;
}

}  // namespace detail
}  // namespace kestrune::desktop
