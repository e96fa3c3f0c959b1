// The provider, preset and bot views of the settings pages, the provider-access list
// and the per-model overrides in both directions.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "config/migrations.h"
#include "config/official_prices.h"
#include "config/provider_edits.h"
#include "config/providers.h"
#include "config/secret_shapes.h"
#include "config/vendor_hosts.h"
#include "desktop/settings_view.h"
#include "netclient/url.h"

namespace kestrune::desktop {

namespace {

std::string SettingsViewLowerTrim(std::string_view s) { return strings::ToLower(strings::TrimSpace(s)); }

Json SettingsViewStringList(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Fills "keySet", "requiresKey", "configured" and the key's source from one lookup.
void SettingsViewKeyFacts(Json& view, config::CredentialResolver* resolver, std::string_view key_env,
                          bool requires_key) {
  // Stays false for a blank variable name, a missing resolver, or a variable that is set but holds
  // only white space. The source is taken over only for a usable key, so a blank one does not name
  // where it came from.
  bool set = false;
  config::CredentialSource source;
  if (!strings::IsBlank(key_env) && resolver != nullptr) {
    config::CredentialResolution r = resolver->ResolveGlobalFirst(strings::TrimSpace(key_env));
    set = r.set && !strings::IsBlank(r.value);
    if (set) source = r.source;
  }
  view["keySet"] = set;
  view["requiresKey"] = requires_key;
  // A provider that needs no key counts as configured although keySet is false. One that needs a
  // key is configured exactly when the key is set.
  view["configured"] = requires_key ? set : true;
  // The two source fields are left out rather than sent empty, so a reader has to expect them to
  // be absent.
  if (!source.label.empty()) view["keySource"] = source.label;
  if (!source.path.empty()) view["keySourcePath"] = source.path;
}

// A header's or body field's value as the page may see it.
bool SettingsViewHeaderSecret(const std::string& name, const std::string& value) {
  return config::detail::namedValueHoldsSecret(name, value);
}
// The value is wrapped under its name because the check needs both: the name can give a secret
// away where the value alone would not. A number under a secret name is masked as well, through
// the second condition.
bool SettingsViewBodySecret(const std::string& name, const Json& value) {
  Json one = Json::object();
  one[name] = value;
  return config::detail::jsonHoldsSecret(one) || (config::detail::isSecretName(name) && value.is_number());
}

// A blank preset id matches nothing. Without that test, a blank id would equal the blank id of
// every entry that records no preset.
bool ProviderEntryUsesPresetID(std::string_view preset_id, const config::ProviderEntry& entry) {
  const std::string_view id = strings::TrimSpace(preset_id);
  return !id.empty() && id == strings::TrimSpace(entry.preset_id);
}

// Compares only what decides where and how a request is sent. Models, prices and headers are left
// out, so a user who edits the model list still has an entry that matches its preset. Kind ignores
// case, and addresses are normalised first so that a trailing slash makes no difference.
bool ProviderEntryCoreMatches(const config::ProviderEntry& configured, const config::ProviderEntry& preset) {
  return strings::EqualFold(strings::TrimSpace(configured.kind), strings::TrimSpace(preset.kind)) &&
         NormalizeProviderURL(configured.base_url) == NormalizeProviderURL(preset.base_url) &&
         strings::TrimSpace(configured.chat_url) == strings::TrimSpace(preset.chat_url) &&
         strings::TrimSpace(configured.api_key_env) == strings::TrimSpace(preset.api_key_env) &&
         configured.auth_header == preset.auth_header;
}

bool ProviderEntryMatchesPreset(std::string_view preset_id, const config::ProviderEntry& configured,
                                const config::ProviderEntry& preset) {
  const std::string_view own = strings::TrimSpace(configured.preset_id);
  // An entry that records another preset's id never matches, even with equal connection fields. An
  // entry with no recorded id is judged by those fields alone.
  if (!own.empty() && own != strings::TrimSpace(preset_id)) return false;
  return ProviderEntryCoreMatches(configured, preset);
}

std::string ProviderEntryDefaultModel(const config::ProviderEntry& entry) {
  if (!entry.default_model.empty()) return entry.default_model;
  return entry.DefaultModel();
}

}  // namespace

// Accepts two spellings of the one known kind, in any case and with outer spaces. Anything else is
// an error that quotes the caller's text as it was given, not the lowered form.
Result<std::vector<config::ProviderEntry>> OfficialProviderTemplate(std::string_view kind) {
  const std::string k = SettingsViewLowerTrim(kind);
  if (k != "deepseek" && k != "deepseek-official")
    return Fail(Errorf("unknown official provider template %q", kind));
  config::ProviderEntry p;
  p.name = "deepseek";
  p.kind = "openai";
  p.base_url = std::string(config::kDeepSeekBaseURL);
  p.default_model = "deepseek-v4-flash";
  p.models = {"deepseek-v4-flash", "deepseek-v4-pro"};
  p.prices = config::detail::deepSeekV4Prices();
  p.api_key_env = "DEEPSEEK_API_KEY";
  p.balance_url = std::string(config::kDeepSeekBalanceURL);
  p.context_window = 1000000;
  return std::vector<config::ProviderEntry>{p};
}

// Returns the host in lower case so that callers can compare it directly, and an empty string when
// the text does not parse.
std::string OfficialProviderHost(std::string_view url) {
  auto parsed = netclient::ParseURL(strings::TrimSpace(url));
  if (!parsed) return "";
  return strings::ToLower(parsed->Hostname());
}

// Name and host must both fit. An entry with the official name that points at another host, such
// as a relay, is treated as an ordinary provider.
std::string OfficialProviderKindFromEntry(const config::ProviderEntry& entry) {
  if (config::detail::canonicalDesktopOfficialProviderName(strings::TrimSpace(entry.name)) != "deepseek") return "";
  if (OfficialProviderHost(entry.base_url) != config::kDeepSeekAPIHost) return "";
  return "deepseek";
}

// Collects kinds, not entry names. OfficialProviderViews looks its template names up in this set,
// which works because the template's name and its kind are the same word; a new template has to
// keep the two equal.
std::set<std::string> OfficialProviderAddedSet(const config::Config* cfg) {
  std::set<std::string> out;
  if (cfg == nullptr) return out;
  const std::set<std::string> access = ProviderAccessSet(cfg->desktop.provider_access);
  for (const auto& p : cfg->providers) {
    // Recognition alone is not enough: an official entry that is missing from the access list does
    // not count as added.
    if (!access.contains(p.name)) continue;
    if (std::string kind = OfficialProviderKindFromEntry(p); !kind.empty()) out.insert(kind);
  }
  return out;
}

// Trims and removes duplicates before filtering, so each name is judged once in its final form and
// the first occurrence sets the order.
std::vector<std::string> ChatProviderModels(const std::vector<std::string>& models) {
  std::vector<std::string> out = UniqueNonEmptyStrings(models);
  std::erase_if(out, [](const std::string& m) { return !config::IsLikelyChatModel(m); });
  return out;
}

// Keeps the candidates' order, not that of chat_models. With chat models a and b and candidates c,
// b, b the result is just b, provided b passes as a chat model.
std::vector<std::string> ProviderVisionModels(const std::vector<std::string>& chat_models,
                                              const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& m : ChatProviderModels(candidates))
    if (std::ranges::find(chat_models, m) != chat_models.end()) out.push_back(m);
  return out;
}

// The reference is first tested as it is written. Only if that fails is it resolved through the
// configuration, which catches a reference that reaches the provider without naming it.
bool DesktopModelRefsProvider(const config::Config& cfg, std::string_view ref, std::string_view provider) {
  if (config::ModelRefsProvider(ref, provider)) return true;
  std::optional<config::ProviderEntry> entry = config::ResolveModel(cfg, ref);
  return entry && entry->name == provider;
}

std::string ProviderThinkingForSettings(std::string_view thinking) {
  std::string t = SettingsViewLowerTrim(thinking);
  return t == "enabled" || t == "adaptive" || t == "disabled" ? t : "";
}

void to_json(Json& j, const ProviderModelOverrideView& v) {
  j = Json{{"model", v.model},
           {"reasoningProtocol", v.reasoning_protocol},
           {"thinking", ""},
           {"supportedEfforts", SettingsViewStringList(v.supported_efforts)},
           {"defaultEffort", v.default_effort},
           {"vision", v.vision ? Json(*v.vision) : Json(nullptr)}};
}

// An empty models list means no filter, so every named override is kept. Otherwise an override for
// a model that is not listed is dropped from the view.
std::vector<ProviderModelOverrideView> ProviderModelOverridesForView(
    const std::map<std::string, config::ProviderModelOverride>& overrides, const std::vector<std::string>& models) {
  std::vector<std::pair<std::string, const config::ProviderModelOverride*>> kept;
  for (const auto& [name, o] : overrides) {
    std::string model = strings::Trimmed(name);
    if (model.empty()) continue;
    if (!models.empty() && std::ranges::find(models, model) == models.end()) continue;
    // Keeps a pointer into the caller's map instead of a copy, so the map must stay unchanged
    // until the views are built below.
    kept.emplace_back(std::move(model), &o);
  }
  // The map is ordered by untrimmed names, and trimming can upset that: " b" comes before "a" in
  // the map but belongs after it here.
  std::ranges::stable_sort(kept, {}, &decltype(kept)::value_type::first);
  std::vector<ProviderModelOverrideView> out;
  for (const auto& [model, o] : kept)
    out.push_back({model, o->reasoning_protocol, o->supported_efforts.value_or(std::vector<std::string>{}),
                   o->default_effort, o->vision});
  return out;
}

// The way back from the page, with the same trimming and filter as the view. If two views name one
// model, the later one replaces the earlier as a whole; their fields are not merged.
std::map<std::string, config::ProviderModelOverride> ProviderModelOverridesForSave(
    const std::vector<ProviderModelOverrideView>& views, const std::vector<std::string>& models) {
  std::map<std::string, config::ProviderModelOverride> out;
  for (const auto& v : views) {
    std::string model = strings::Trimmed(v.model);
    if (model.empty()) continue;
    if (!models.empty() && std::ranges::find(models, model) == models.end()) continue;
    config::ProviderModelOverride o;
    o.reasoning_protocol = strings::Trimmed(v.reasoning_protocol);
    // An empty list leaves the field unset instead of storing an empty override, and the view
    // shows an unset field as an empty list again.
    if (!v.supported_efforts.empty()) o.supported_efforts = v.supported_efforts;
    o.default_effort = strings::Trimmed(v.default_effort);
    o.vision = v.vision;
    // Vision is tested for being present, not for being true. An explicit false is a setting of
    // its own and keeps the override.
    if (o.reasoning_protocol.empty() && o.default_effort.empty() && !o.supported_efforts && !o.vision) {
      out.erase(model);  // a later empty view for the model leaves nothing set
      continue;
    }
    out[model] = std::move(o);
  }
  return out;
}

// Takes the first configured provider in list order that has a default model, and gives its
// reference as "name/model". An empty string means that nothing remains to fall back on.
std::string ProviderRemovalFallbackRef(const config::Config& cfg, std::string_view removed) {
  for (const auto& p : cfg.providers) {
    if (p.name == removed || !p.Configured()) continue;
    std::string model = ProviderEntryDefaultModel(p);
    if (model.empty()) continue;
    return p.name + "/" + model;
  }
  return "";
}

Json ProviderViewFromEntry(bool built_in, bool added, std::string_view root, config::CredentialResolver* resolver,
                           const config::ProviderEntry& entry) {
  std::unique_ptr<config::CredentialResolver> own;
  // The resolver made here is held by own until the function returns, since the raw pointer is
  // still used by the key lookup at the end. A caller with many entries should pass one in so that
  // it is not built for each.
  if (resolver == nullptr) {
    own = config::NewCredentialResolverForRoot(root);
    resolver = own.get();
  }
  const std::vector<std::string> models = entry.ChatModelList();
  std::vector<std::string> vision;
  // The provider-wide flag wins and marks every chat model. Otherwise the listed names are cut
  // down to the entry's chat models: models a and b with a vision list of b and c give b.
  if (entry.vision)
    vision = models;
  else if (entry.vision_models)
    vision = ProviderVisionModels(models, *entry.vision_models);
  Json headers = Json::object();
  // A secret's name stays visible and only its value is replaced by the mask, so the page can show
  // that the header exists.
  for (const auto& [name, value] : entry.headers)
    headers[name] = SettingsViewHeaderSecret(name, value) ? std::string(kStoredSecretMask) : value;
  Json body = Json::object();
  // Only an object has named fields to go through. A null or any other kind of body is shown as an
  // empty object.
  if (entry.extra_body.is_object())
    for (const auto& [name, value] : entry.extra_body.items())
      body[name] = SettingsViewBodySecret(name, value) ? Json(std::string(kStoredSecretMask)) : value;
  Json overrides = Json::array();
  for (const auto& o : ProviderModelOverridesForView(entry.model_overrides, models)) overrides.push_back(o);
  // visionModelsConfigured tells a list that was deliberately left empty from one that was never
  // set, which visionModels alone cannot, being empty in both cases.
  Json view = {{"name", entry.name},
               {"builtIn", built_in},
               {"added", added},
               {"kind", entry.kind},
               {"baseUrl", entry.base_url},
               {"chatUrl", entry.chat_url},
               {"modelsUrl", entry.models_url},
               {"apiKeyEnv", entry.api_key_env},
               {"balanceUrl", entry.balance_url},
               {"models", SettingsViewStringList(models)},
               {"visionModels", SettingsViewStringList(vision)},
               {"visionModelsConfigured", entry.vision || entry.vision_models.has_value()},
               {"default", ProviderEntryDefaultModel(entry)},
               {"headers", std::move(headers)},
               {"extraBody", std::move(body)},
               {"authHeader", entry.auth_header},
               {"contextWindow", entry.context_window},
               {"reasoningProtocol", entry.reasoning_protocol},
               {"thinking", ProviderThinkingForSettings(entry.thinking)},
               {"supportedEfforts", SettingsViewStringList(entry.supported_efforts)},
               {"defaultEffort", entry.default_effort},
               {"modelOverrides", std::move(overrides)}};
  SettingsViewKeyFacts(view, resolver, entry.api_key_env, entry.RequiresAPIKey());
  return view;
}

// Shows the templates themselves, not the user's entries, so edits to a configured entry do not
// appear here. Only the added flag depends on the configuration.
Json OfficialProviderViews(const std::set<std::string>& added, std::string_view root,
                           config::CredentialResolver* resolver) {
  Json out = Json::array();
  for (std::string_view kind : {"deepseek"}) {
    auto entries = OfficialProviderTemplate(kind);
    if (!entries) continue;
    for (const auto& e : *entries) out.push_back(ProviderViewFromEntry(true, added.contains(e.name), root, resolver, e));
  }
  return out;
}

// Gives a form for comparing, not for sending: the query and fragment are dropped, so addresses
// that differ only there count as equal.
std::string NormalizeProviderURL(std::string_view url) {
  const std::string_view trimmed = strings::TrimSpace(url);
  if (trimmed.empty()) return "";
  auto parsed = netclient::ParseURL(trimmed);
  if (parsed && !parsed->scheme.empty() && !parsed->host.empty()) {
    // Cuts at the first "?" or "#", or keeps everything if there is neither. A rest of "/v1/?x=1"
    // becomes "/v1/", and the loop below then leaves "/v1".
    std::string path = parsed->rest.substr(0, parsed->rest.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.pop_back();
    netclient::URL u = *parsed;
    // Scheme and host do not depend on case and are lowered. The path does, so it keeps its
    // spelling.
    u.scheme = strings::ToLower(u.scheme);
    u.host = strings::ToLower(u.host);
    u.rest = path;
    std::string out = u.String();
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  }
  // Text without a scheme or host loses only its outer spaces and trailing slashes, so "Host/v1//"
  // becomes "Host/v1" with its capital kept.
  std::string out(trimmed);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::vector<std::string> UniqueNonEmptyStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : list) {
    std::string t = strings::Trimmed(s);
    // insert stores a copy and reports whether the name is new, and only then is t moved out. The
    // list " a", "b", "a", "" gives "a", "b".
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

// Looks first at providers that carry the preset's names, and only if there are none at providers
// that resemble it under other names. Without a configuration every preset is available.
std::pair<std::string, std::vector<std::string>> ClassifyProviderPresetStatus(const config::Config* cfg,
                                                                              const config::ProviderPreset& preset) {
  if (cfg == nullptr) return {"available", {}};
  std::vector<std::string> installed, modified, conflict;
  for (const auto& pe : preset.entries) {
    const std::string name = strings::Trimmed(pe.name);
    if (name.empty()) continue;
    const config::ProviderEntry* found = config::Provider(*cfg, name);
    if (found == nullptr) continue;
    // The order of the tests decides the case. A blank or equal preset id with equal connection
    // fields is installed; this preset's id with a changed address is modified; the same name with
    // another id, or with no id and other fields, is a conflict.
    if (ProviderEntryMatchesPreset(preset.id, *found, pe))
      installed.push_back(name);
    else if (ProviderEntryUsesPresetID(preset.id, *found))
      modified.push_back(name);
    else
      conflict.push_back(name);
  }
  // The worst finding speaks for the whole preset. With one entry installed and another in
  // conflict the status is name_conflict, and only the conflicting names are returned.
  if (!conflict.empty()) return {"name_conflict", UniqueNonEmptyStrings(conflict)};
  if (!modified.empty()) return {"installed_modified", UniqueNonEmptyStrings(modified)};
  if (!installed.empty()) return {"installed", UniqueNonEmptyStrings(installed)};
  std::vector<std::string> similar;
  for (const auto& p : cfg->providers) {
    const std::string_view name = strings::TrimSpace(p.name);
    if (name.empty()) continue;
    for (const auto& pe : preset.entries) {
      // Skips this pair only. The provider can still resemble another entry of the same preset
      // under a different name.
      if (strings::TrimSpace(pe.name) == name) continue;
      if (ProviderEntryUsesPresetID(preset.id, p) || ProviderEntryCoreMatches(p, pe)) {
        similar.push_back(p.name);
        // One likeness is enough, so a provider is listed once however many entries it resembles.
        break;
      }
    }
  }
  if (!similar.empty()) return {"similar_existing", UniqueNonEmptyStrings(similar)};
  return {"available", {}};
}

Json ProviderPresetViews(const config::Config* cfg, std::string_view root, config::CredentialResolver* resolver) {
  std::unique_ptr<config::CredentialResolver> own;
  if (resolver == nullptr) {
    own = config::NewCredentialResolverForRoot(root);
    resolver = own.get();
  }
  Json out = Json::array();
  for (const auto& preset : config::CuratedProviderPresets()) {
    std::vector<std::string> names, models;
    // The preset's own variable name comes first. If it is blank, the loop takes the first one
    // found among the entries, and later entries do not replace it.
    std::string key_env = strings::Trimmed(preset.key_env);
    bool requires_key = false;
    for (const auto& e : preset.entries) {
      if (!strings::IsBlank(e.name)) names.push_back(strings::Trimmed(e.name));
      // The loop runs over a fresh list that nobody else holds, so its strings can be moved out.
      // The search keeps a model shared by several entries from appearing twice.
      for (auto& m : ChatProviderModels(e.ChatModelList()))
        if (std::ranges::find(models, m) == models.end()) models.push_back(std::move(m));
      if (key_env.empty() && !strings::IsBlank(e.api_key_env)) key_env = strings::Trimmed(e.api_key_env);
      // One entry that needs a key is enough to make the whole preset need it.
      requires_key = requires_key || e.RequiresAPIKey();
    }
    auto [status, status_names] = ClassifyProviderPresetStatus(cfg, preset);
    // added means that the preset's names are taken, which is why a name conflict counts and
    // similar_existing does not. The provider names are null when the status is available, not an
    // empty list.
    Json view = {{"id", preset.id},
                 {"label", preset.label},
                 {"description", preset.description},
                 {"keyEnv", key_env},
                 {"providerNames", SettingsViewStringList(names)},
                 {"models", SettingsViewStringList(models)},
                 {"added", status == "installed" || status == "installed_modified" || status == "name_conflict"},
                 {"status", status},
                 {"statusProviderNames", status == "available" ? Json(nullptr) : SettingsViewStringList(status_names)}};
    SettingsViewKeyFacts(view, resolver, key_env, requires_key);
    out.push_back(std::move(view));
  }
  return out;
}

std::set<std::string> ProviderAccessSet(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& n : names)
    if (std::string t = strings::Trimmed(n); !t.empty()) out.insert(std::move(t));
  return out;
}

// Searches the list as it grows, so a name repeated within names is added once, and calling this
// again with the same names changes nothing. Existing entries keep their order.
void AddProviderAccess(config::Config& cfg, const std::vector<std::string>& names) {
  auto& list = cfg.desktop.provider_access;
  for (const auto& n : names) {
    std::string t = strings::Trimmed(n);
    if (!t.empty() && std::ranges::find(list, t) == list.end()) list.push_back(std::move(t));
  }
}

void RemoveProviderAccess(config::Config& cfg, const std::vector<std::string>& names) {
  const std::set<std::string> gone = ProviderAccessSet(names);
  // Blank names are dropped when the set is built, so a list of nothing but blanks leaves the
  // configuration untouched.
  if (gone.empty()) return;
  std::erase_if(cfg.desktop.provider_access, [&](const std::string& n) { return gone.contains(n); });
}

// Folds older or alternative spellings into three modes: " Full-Access " gives "yolo". An unknown
// value gives an empty string instead of a guess, so it can never widen what tools may do.
std::string NormalizeBotConnectionToolApprovalMode(std::string_view mode) {
  const std::string m = SettingsViewLowerTrim(mode);
  if (m == "ask" || m == "auto" || m == "yolo") return m;
  if (m == "full" || m == "bypass" || m == "full-access") return "yolo";
  return "";
}

namespace {

bool BotSettingsSecretSet(config::CredentialResolver* resolver, const std::string& name) {
  if (strings::IsBlank(name) || resolver == nullptr) return false;
  config::CredentialResolution r = resolver->ResolveGlobalFirst(name);
  // A variable that is set to white space counts as not set, the same rule that
  // SettingsViewKeyFacts applies to provider keys.
  return r.set && !strings::IsBlank(r.value);
}

Json BotConnectionViewJson(const config::BotConnectionConfig& c) {
  // The credential of a connection is named, never held: only the names go out.
  return Json{{"id", c.id},
              {"provider", c.provider},
              {"domain", c.domain},
              {"label", c.label},
              {"enabled", c.enabled},
              {"status", c.status},
              {"model", c.model},
              {"toolApprovalMode", NormalizeBotConnectionToolApprovalMode(c.tool_approval_mode)},
              {"workspaceRoot", c.workspace_root},
              {"lastError", c.last_error},
              {"createdAt", c.created_at},
              {"updatedAt", c.updated_at}};
}

}  // namespace

// For secrets the page gets the variable's name and a flag that says whether it resolves, not the
// value. The flags depend on the resolver: with null they are all false, which then says nothing
// about the secrets themselves.
Json BotSettingsViewJson(const config::BotConfig& bot, config::CredentialResolver* resolver) {
  const auto& a = bot.allowlist;
  Json connections = Json::array();
  for (const auto& c : bot.connections) connections.push_back(BotConnectionViewJson(c));
  // Trimmed before the test for empty, so a domain or mode of only spaces also falls back to
  // "feishu" or "webhook".
  const std::string domain = strings::Trimmed(bot.feishu.domain);
  const std::string mode = strings::Trimmed(bot.feishu.mode);
  return Json{
      {"enabled", bot.enabled},
      {"model", bot.model},
      {"toolApprovalMode", NormalizeBotConnectionToolApprovalMode(bot.tool_approval_mode)},
      {"maxSteps", bot.max_steps},
      {"debounceMs", bot.debounce_ms},
      {"queueMode", bot.queue_mode},
      {"queueCap", bot.queue_cap},
      {"queueDrop", bot.queue_drop},
      {"ignoreSelfMessages", bot.ignore_self_messages},
      {"allowlist",
       {{"enabled", a.enabled},
        {"allowAll", a.allow_all},
        {"qqUsers", SettingsViewStringList(a.qq_users)},
        {"feishuUsers", SettingsViewStringList(a.feishu_users)},
        {"weixinUsers", SettingsViewStringList(a.weixin_users)},
        {"qqGroups", SettingsViewStringList(a.qq_groups)},
        {"feishuGroups", SettingsViewStringList(a.feishu_groups)},
        {"weixinGroups", SettingsViewStringList(a.weixin_groups)}}},
      {"qq",
       {{"enabled", bot.qq.enabled},
        {"appId", bot.qq.app_id},
        {"appSecretEnv", bot.qq.app_secret_env},
        {"secretSet", BotSettingsSecretSet(resolver, bot.qq.app_secret_env)},
        {"sandbox", bot.qq.sandbox}}},
      {"feishu",
       {{"enabled", bot.feishu.enabled},
        {"domain", domain.empty() ? "feishu" : domain},
        {"appSecretEnv", bot.feishu.app_secret_env},
        {"secretSet", BotSettingsSecretSet(resolver, bot.feishu.app_secret_env)},
        {"mode", mode.empty() ? "webhook" : mode},
        {"webhookPort", bot.feishu.webhook_port},
        {"requireMention", bot.feishu.require_mention}}},
      {"weixin",
       {{"enabled", bot.weixin.enabled},
        {"tokenEnv", bot.weixin.token_env},
        {"apiBase", bot.weixin.api_base},
        {"tokenSet", BotSettingsSecretSet(resolver, bot.weixin.token_env)}}},
      {"connections", std::move(connections)}};
}

}  // namespace kestrune::desktop
