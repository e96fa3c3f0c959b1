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
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/migrations.h"
#include "config/official_prices.h"
#include "config/provider_edits.h"
#include "config/providers.h"
#include "config/secret_shapes.h"
#include "config/vendor_hosts.h"
#include "desktop/settings/provider_view.h"
#include "desktop/settings/settings_view.h"
#include "netclient/url.h"

namespace kestrune::desktop {

namespace {

std::string SettingsViewLowerTrim(std::string_view s) { return strings::ToLower(strings::TrimSpace(s)); }

// Fills "keySet", "requiresKey", "configured" and the key's source from one lookup.
template <class View>
void SettingsViewKeyFacts(View& view, config::CredentialResolver* resolver, std::string_view key_env,
                          bool requires_key) {
  bool set = false;
  config::CredentialSource source;
  if (!strings::IsBlank(key_env) && resolver != nullptr) {
    config::CredentialResolution r = resolver->ResolveGlobalFirst(strings::TrimSpace(key_env));
    set = r.set && !strings::IsBlank(r.value);
    if (set) source = r.source;
  }
  view.key_set = set;
  view.requires_key = requires_key;
  view.configured = requires_key ? set : true;
  view.key_source = source.label;
  view.key_source_kind = source.kind;
  view.key_source_path = source.path;
}

// A header's or body field's value as the page may see it.
bool SettingsViewHeaderSecret(const std::string& name, const std::string& value) {
  return config::detail::namedValueHoldsSecret(name, value);
}
bool SettingsViewBodySecret(const std::string& name, const Json& value) {
  Json one = Json::object();
  one[name] = value;
  return config::detail::jsonHoldsSecret(one) || (config::detail::isSecretName(name) && value.is_number());
}

bool ProviderEntryUsesPresetID(std::string_view preset_id, const config::ProviderEntry& entry) {
  const std::string_view id = strings::TrimSpace(preset_id);
  return !id.empty() && id == strings::TrimSpace(entry.preset_id);
}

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
  if (!own.empty() && own != strings::TrimSpace(preset_id)) return false;
  return ProviderEntryCoreMatches(configured, preset);
}

std::string ProviderEntryDefaultModel(const config::ProviderEntry& entry) {
  if (!entry.default_model.empty()) return entry.default_model;
  return entry.DefaultModel();
}

}  // namespace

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

std::string OfficialProviderHost(std::string_view url) {
  auto parsed = netclient::ParseURL(strings::TrimSpace(url));
  if (!parsed) return "";
  return strings::ToLower(parsed->Hostname());
}

std::string OfficialProviderKindFromEntry(const config::ProviderEntry& entry) {
  if (config::detail::canonicalDesktopOfficialProviderName(strings::TrimSpace(entry.name)) != "deepseek") return "";
  if (OfficialProviderHost(entry.base_url) != config::kDeepSeekAPIHost) return "";
  return "deepseek";
}

std::set<std::string> OfficialProviderAddedSet(const config::Config* cfg) {
  std::set<std::string> out;
  if (cfg == nullptr) return out;
  const std::set<std::string> access = ProviderAccessSet(cfg->desktop.provider_access);
  for (const auto& p : cfg->providers) {
    if (!access.contains(p.name)) continue;
    if (std::string kind = OfficialProviderKindFromEntry(p); !kind.empty()) out.insert(kind);
  }
  return out;
}

std::vector<std::string> ChatProviderModels(const std::vector<std::string>& models) {
  std::vector<std::string> out = UniqueNonEmptyStrings(models);
  std::erase_if(out, [](const std::string& m) { return !config::IsLikelyChatModel(m); });
  return out;
}

std::vector<std::string> ProviderVisionModels(const std::vector<std::string>& chat_models,
                                              const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& m : ChatProviderModels(candidates))
    if (std::ranges::find(chat_models, m) != chat_models.end()) out.push_back(m);
  return out;
}

bool DesktopModelRefsProvider(const config::Config& cfg, std::string_view ref, std::string_view provider) {
  if (config::ModelRefsProvider(ref, provider)) return true;
  std::optional<config::ProviderEntry> entry = config::ResolveModel(cfg, ref);
  return entry && entry->name == provider;
}

std::string ProviderThinkingForSettings(std::string_view thinking) {
  std::string t = SettingsViewLowerTrim(thinking);
  return t == "enabled" || t == "adaptive" || t == "disabled" ? t : "";
}

// Written only: the providers page's record reads its overrides by its own readers.
constexpr auto kModelOverrideViewFields =
    json::Fields(json::Field{"model", &ProviderModelOverrideView::model},
                 json::Field{"reasoningProtocol", &ProviderModelOverrideView::reasoning_protocol},
                 // Always empty: a model's thinking is its provider's, which the page shows.
                 json::Field{"thinking", &ProviderModelOverrideView::model, json::Omit::kNever,
                             +[](const std::string&) { return Json(""); }},
                 json::Field{"supportedEfforts", &ProviderModelOverrideView::supported_efforts},
                 json::Field{"defaultEffort", &ProviderModelOverrideView::default_effort},
                 json::Field{"vision", &ProviderModelOverrideView::vision});
KESTRUNE_WIRE_RECORD(ProviderModelOverrideView, kModelOverrideViewFields, "ProviderModelOverrideView");

void to_json(Json& j, const ProviderModelOverrideView& v) { json::Encode(j, v, kModelOverrideViewFields); }

std::vector<ProviderModelOverrideView> ProviderModelOverridesForView(
    const std::map<std::string, config::ProviderModelOverride>& overrides, const std::vector<std::string>& models) {
  std::vector<std::pair<std::string, const config::ProviderModelOverride*>> kept;
  for (const auto& [name, o] : overrides) {
    std::string model = strings::Trimmed(name);
    if (model.empty()) continue;
    if (!models.empty() && std::ranges::find(models, model) == models.end()) continue;
    kept.emplace_back(std::move(model), &o);
  }
  std::ranges::stable_sort(kept, {}, &decltype(kept)::value_type::first);
  std::vector<ProviderModelOverrideView> out;
  for (const auto& [model, o] : kept)
    out.push_back({model, o->reasoning_protocol, o->supported_efforts.value_or(std::vector<std::string>{}),
                   o->default_effort, o->vision});
  return out;
}

std::map<std::string, config::ProviderModelOverride> ProviderModelOverridesForSave(
    const std::vector<ProviderModelOverrideView>& views, const std::vector<std::string>& models) {
  std::map<std::string, config::ProviderModelOverride> out;
  for (const auto& v : views) {
    std::string model = strings::Trimmed(v.model);
    if (model.empty()) continue;
    if (!models.empty() && std::ranges::find(models, model) == models.end()) continue;
    config::ProviderModelOverride o;
    o.reasoning_protocol = strings::Trimmed(v.reasoning_protocol);
    if (!v.supported_efforts.empty()) o.supported_efforts = v.supported_efforts;
    o.default_effort = strings::Trimmed(v.default_effort);
    o.vision = v.vision;
    if (o.reasoning_protocol.empty() && o.default_effort.empty() && !o.supported_efforts && !o.vision) {
      out.erase(model);  // a later empty view for the model leaves nothing set
      continue;
    }
    out[model] = std::move(o);
  }
  return out;
}

std::string ProviderRemovalFallbackRef(const config::Config& cfg, std::string_view removed) {
  for (const auto& p : cfg.providers) {
    if (p.name == removed || !p.Configured()) continue;
    std::string model = ProviderEntryDefaultModel(p);
    if (model.empty()) continue;
    return p.name + "/" + model;
  }
  return "";
}

ProviderView ProviderViewOfEntry(bool built_in, bool added, std::string_view root, config::CredentialResolver* resolver,
                                 const config::ProviderEntry& entry) {
  std::unique_ptr<config::CredentialResolver> own;
  if (resolver == nullptr) {
    own = config::NewCredentialResolverForRoot(root);
    resolver = own.get();
  }
  ProviderView view;
  view.name = entry.name;
  view.built_in = built_in;
  view.added = added;
  view.kind = entry.kind;
  view.base_url = entry.base_url;
  view.chat_url = entry.chat_url;
  view.models_url = entry.models_url;
  view.api_key_env = entry.api_key_env;
  view.balance_url = entry.balance_url;
  view.models = entry.ChatModelList();
  if (entry.vision)
    view.vision_models = view.models;
  else if (entry.vision_models)
    view.vision_models = ProviderVisionModels(view.models, *entry.vision_models);
  view.vision_models_configured = entry.vision || entry.vision_models.has_value();
  view.default_model = ProviderEntryDefaultModel(entry);
  for (const auto& [name, value] : entry.headers)
    view.headers[name] = SettingsViewHeaderSecret(name, value) ? std::string(kStoredSecretMask) : value;
  view.extra_body = Json::object();
  if (entry.extra_body.is_object())
    for (const auto& [name, value] : entry.extra_body.items())
      view.extra_body[name] = SettingsViewBodySecret(name, value) ? Json(std::string(kStoredSecretMask)) : value;
  view.auth_header = entry.auth_header;
  view.context_window = entry.context_window;
  view.reasoning_protocol = entry.reasoning_protocol;
  view.thinking = ProviderThinkingForSettings(entry.thinking);
  view.supported_efforts = entry.supported_efforts;
  view.default_effort = entry.default_effort;
  view.model_overrides = ProviderModelOverridesForView(entry.model_overrides, view.models);
  SettingsViewKeyFacts(view, resolver, entry.api_key_env, entry.RequiresAPIKey());
  return view;
}

Json ProviderViewFromEntry(bool built_in, bool added, std::string_view root, config::CredentialResolver* resolver,
                           const config::ProviderEntry& entry) {
  return Json(ProviderViewOfEntry(built_in, added, root, resolver, entry));
}

std::vector<ProviderView> OfficialProviderViewList(const std::set<std::string>& added, std::string_view root,
                                                   config::CredentialResolver* resolver) {
  std::vector<ProviderView> out;
  for (std::string_view kind : {"deepseek"}) {
    auto entries = OfficialProviderTemplate(kind);
    if (!entries) continue;
    for (const auto& e : *entries) out.push_back(ProviderViewOfEntry(true, added.contains(e.name), root, resolver, e));
  }
  return out;
}

Json OfficialProviderViews(const std::set<std::string>& added, std::string_view root,
                           config::CredentialResolver* resolver) {
  Json out = Json::array();
  for (const ProviderView& v : OfficialProviderViewList(added, root, resolver)) out.push_back(v);
  return out;
}

std::string NormalizeProviderURL(std::string_view url) {
  const std::string_view trimmed = strings::TrimSpace(url);
  if (trimmed.empty()) return "";
  auto parsed = netclient::ParseURL(trimmed);
  if (parsed && !parsed->scheme.empty() && !parsed->host.empty()) {
    std::string path = parsed->rest.substr(0, parsed->rest.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.pop_back();
    netclient::URL u = *parsed;
    u.scheme = strings::ToLower(u.scheme);
    u.host = strings::ToLower(u.host);
    u.rest = path;
    std::string out = u.String();
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  }
  std::string out(trimmed);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::vector<std::string> UniqueNonEmptyStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : list) {
    std::string t = strings::Trimmed(s);
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> ClassifyProviderPresetStatus(const config::Config* cfg,
                                                                              const config::ProviderPreset& preset) {
  if (cfg == nullptr) return {"available", {}};
  std::vector<std::string> installed, modified, conflict;
  for (const auto& pe : preset.entries) {
    const std::string name = strings::Trimmed(pe.name);
    if (name.empty()) continue;
    const config::ProviderEntry* found = config::Provider(*cfg, name);
    if (found == nullptr) continue;
    if (ProviderEntryMatchesPreset(preset.id, *found, pe))
      installed.push_back(name);
    else if (ProviderEntryUsesPresetID(preset.id, *found))
      modified.push_back(name);
    else
      conflict.push_back(name);
  }
  if (!conflict.empty()) return {"name_conflict", UniqueNonEmptyStrings(conflict)};
  if (!modified.empty()) return {"installed_modified", UniqueNonEmptyStrings(modified)};
  if (!installed.empty()) return {"installed", UniqueNonEmptyStrings(installed)};
  std::vector<std::string> similar;
  for (const auto& p : cfg->providers) {
    const std::string_view name = strings::TrimSpace(p.name);
    if (name.empty()) continue;
    for (const auto& pe : preset.entries) {
      if (strings::TrimSpace(pe.name) == name) continue;
      if (ProviderEntryUsesPresetID(preset.id, p) || ProviderEntryCoreMatches(p, pe)) {
        similar.push_back(p.name);
        break;
      }
    }
  }
  if (!similar.empty()) return {"similar_existing", UniqueNonEmptyStrings(similar)};
  return {"available", {}};
}

constexpr auto kProviderPresetViewFields =
    json::Fields(json::Field{"id", &ProviderPresetView::id}, json::Field{"label", &ProviderPresetView::label},
                 json::Field{"description", &ProviderPresetView::description},
                 json::Field{"keyEnv", &ProviderPresetView::key_env},
                 json::Field{"providerNames", &ProviderPresetView::provider_names},
                 json::Field{"models", &ProviderPresetView::models}, json::Field{"added", &ProviderPresetView::added},
                 json::Field{"status", &ProviderPresetView::status},
                 json::Field{"statusProviderNames", &ProviderPresetView::status_provider_names},
                 json::Field{"keySet", &ProviderPresetView::key_set},
                 json::Field{"requiresKey", &ProviderPresetView::requires_key},
                 json::Field{"configured", &ProviderPresetView::configured},
                 json::Field{"keySource", &ProviderPresetView::key_source, json::Omit::kEmpty},
                 json::Field{"keySourceKind", &ProviderPresetView::key_source_kind, json::Omit::kEmpty},
                 json::Field{"keySourcePath", &ProviderPresetView::key_source_path, json::Omit::kEmpty});
KESTRUNE_WIRE_RECORD(ProviderPresetView, kProviderPresetViewFields, "ProviderPresetView");

void to_json(Json& j, const ProviderPresetView& v) { json::Encode(j, v, kProviderPresetViewFields); }

std::vector<ProviderPresetView> ProviderPresetViewList(const config::Config* cfg, std::string_view root,
                                                       config::CredentialResolver* resolver) {
  std::unique_ptr<config::CredentialResolver> own;
  if (resolver == nullptr) {
    own = config::NewCredentialResolverForRoot(root);
    resolver = own.get();
  }
  std::vector<ProviderPresetView> out;
  for (const auto& preset : config::CuratedProviderPresets()) {
    ProviderPresetView view;
    view.key_env = strings::Trimmed(preset.key_env);
    bool requires_key = false;
    for (const auto& e : preset.entries) {
      if (!strings::IsBlank(e.name)) view.provider_names.push_back(strings::Trimmed(e.name));
      for (auto& m : ChatProviderModels(e.ChatModelList()))
        if (std::ranges::find(view.models, m) == view.models.end()) view.models.push_back(std::move(m));
      if (view.key_env.empty() && !strings::IsBlank(e.api_key_env)) view.key_env = strings::Trimmed(e.api_key_env);
      requires_key = requires_key || e.RequiresAPIKey();
    }
    auto [status, status_names] = ClassifyProviderPresetStatus(cfg, preset);
    view.id = preset.id;
    view.label = preset.label;
    view.description = preset.description;
    view.added = status == "installed" || status == "installed_modified" || status == "name_conflict";
    if (status != "available") view.status_provider_names = std::move(status_names);
    view.status = std::move(status);
    SettingsViewKeyFacts(view, resolver, view.key_env, requires_key);
    out.push_back(std::move(view));
  }
  return out;
}

Json ProviderPresetViews(const config::Config* cfg, std::string_view root, config::CredentialResolver* resolver) {
  Json out = Json::array();
  for (const ProviderPresetView& v : ProviderPresetViewList(cfg, root, resolver)) out.push_back(v);
  return out;
}

std::set<std::string> ProviderAccessSet(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& n : names)
    if (std::string t = strings::Trimmed(n); !t.empty()) out.insert(std::move(t));
  return out;
}

void AddProviderAccess(config::Config& cfg, const std::vector<std::string>& names) {
  auto& list = cfg.desktop.provider_access;
  for (const auto& n : names) {
    std::string t = strings::Trimmed(n);
    if (!t.empty() && std::ranges::find(list, t) == list.end()) list.push_back(std::move(t));
  }
}

void RemoveProviderAccess(config::Config& cfg, const std::vector<std::string>& names) {
  const std::set<std::string> gone = ProviderAccessSet(names);
  if (gone.empty()) return;
  std::erase_if(cfg.desktop.provider_access, [&](const std::string& n) { return gone.contains(n); });
}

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
  return r.set && !strings::IsBlank(r.value);
}

}  // namespace

constexpr auto kBotAllowlistPartFields =
    json::Fields(json::Field{"enabled", &BotSettingsAllowlistPart::enabled},
                 json::Field{"allowAll", &BotSettingsAllowlistPart::allow_all},
                 json::Field{"qqUsers", &BotSettingsAllowlistPart::qq_users},
                 json::Field{"feishuUsers", &BotSettingsAllowlistPart::feishu_users},
                 json::Field{"weixinUsers", &BotSettingsAllowlistPart::weixin_users},
                 json::Field{"qqGroups", &BotSettingsAllowlistPart::qq_groups},
                 json::Field{"feishuGroups", &BotSettingsAllowlistPart::feishu_groups},
                 json::Field{"weixinGroups", &BotSettingsAllowlistPart::weixin_groups});
constexpr auto kBotQQPartFields = json::Fields(
    json::Field{"enabled", &BotSettingsQQPart::enabled}, json::Field{"appId", &BotSettingsQQPart::app_id},
    json::Field{"appSecretEnv", &BotSettingsQQPart::app_secret_env},
    json::Field{"secretSet", &BotSettingsQQPart::secret_set}, json::Field{"sandbox", &BotSettingsQQPart::sandbox},
    json::Field{"privateDomain", &BotSettingsQQPart::private_domain});
constexpr auto kBotFeishuPartFields =
    json::Fields(json::Field{"enabled", &BotSettingsFeishuPart::enabled},
                 json::Field{"domain", &BotSettingsFeishuPart::domain},
                 json::Field{"appSecretEnv", &BotSettingsFeishuPart::app_secret_env},
                 json::Field{"secretSet", &BotSettingsFeishuPart::secret_set},
                 json::Field{"mode", &BotSettingsFeishuPart::mode},
                 json::Field{"webhookPort", &BotSettingsFeishuPart::webhook_port},
                 json::Field{"requireMention", &BotSettingsFeishuPart::require_mention});
constexpr auto kBotWeixinPartFields = json::Fields(
    json::Field{"enabled", &BotSettingsWeixinPart::enabled}, json::Field{"tokenEnv", &BotSettingsWeixinPart::token_env},
    json::Field{"apiBase", &BotSettingsWeixinPart::api_base},
    json::Field{"tokenSet", &BotSettingsWeixinPart::token_set});
constexpr auto kBotConnectionItemFields = json::Fields(
    json::Field{"id", &BotSettingsConnectionItem::id}, json::Field{"provider", &BotSettingsConnectionItem::provider},
    json::Field{"domain", &BotSettingsConnectionItem::domain}, json::Field{"label", &BotSettingsConnectionItem::label},
    json::Field{"enabled", &BotSettingsConnectionItem::enabled},
    json::Field{"status", &BotSettingsConnectionItem::status}, json::Field{"model", &BotSettingsConnectionItem::model},
    json::Field{"toolApprovalMode", &BotSettingsConnectionItem::tool_approval_mode},
    json::Field{"workspaceRoot", &BotSettingsConnectionItem::workspace_root},
    json::Field{"lastError", &BotSettingsConnectionItem::last_error},
    json::Field{"createdAt", &BotSettingsConnectionItem::created_at},
    json::Field{"updatedAt", &BotSettingsConnectionItem::updated_at});
KESTRUNE_WIRE_RECORD(BotSettingsConnectionItem, kBotConnectionItemFields, "BotConnectionView");
constexpr auto kBotSettingsViewFields = json::Fields(
    json::Field{"enabled", &BotSettingsView::enabled}, json::Field{"model", &BotSettingsView::model},
    json::Field{"toolApprovalMode", &BotSettingsView::tool_approval_mode},
    json::Field{"maxSteps", &BotSettingsView::max_steps}, json::Field{"debounceMs", &BotSettingsView::debounce_ms},
    json::Field{"queueMode", &BotSettingsView::queue_mode}, json::Field{"queueCap", &BotSettingsView::queue_cap},
    json::Field{"queueDrop", &BotSettingsView::queue_drop},
    json::Field{"ignoreSelfMessages", &BotSettingsView::ignore_self_messages},
    json::Field{"allowlist", &BotSettingsView::allowlist}, json::Field{"qq", &BotSettingsView::qq},
    json::Field{"feishu", &BotSettingsView::feishu}, json::Field{"weixin", &BotSettingsView::weixin},
    json::Field{"connections", &BotSettingsView::connections});
KESTRUNE_WIRE_RECORD(BotSettingsView, kBotSettingsViewFields, "BotSettingsView");

void to_json(Json& j, const BotSettingsAllowlistPart& v) { json::Encode(j, v, kBotAllowlistPartFields); }
void to_json(Json& j, const BotSettingsQQPart& v) { json::Encode(j, v, kBotQQPartFields); }
void to_json(Json& j, const BotSettingsFeishuPart& v) { json::Encode(j, v, kBotFeishuPartFields); }
void to_json(Json& j, const BotSettingsWeixinPart& v) { json::Encode(j, v, kBotWeixinPartFields); }
void to_json(Json& j, const BotSettingsConnectionItem& v) { json::Encode(j, v, kBotConnectionItemFields); }
void to_json(Json& j, const BotSettingsView& v) { json::Encode(j, v, kBotSettingsViewFields); }

BotSettingsView BotSettingsViewOf(const config::BotConfig& bot, config::CredentialResolver* resolver) {
  const auto& a = bot.allowlist;
  BotSettingsView v;
  v.enabled = bot.enabled;
  v.model = bot.model;
  v.tool_approval_mode = NormalizeBotConnectionToolApprovalMode(bot.tool_approval_mode);
  v.max_steps = bot.max_steps;
  v.debounce_ms = bot.debounce_ms;
  v.queue_mode = bot.queue_mode;
  v.queue_cap = bot.queue_cap;
  v.queue_drop = bot.queue_drop;
  v.ignore_self_messages = bot.ignore_self_messages;
  v.allowlist = {a.enabled,      a.allow_all,    a.qq_users,     a.feishu_users,
                 a.weixin_users, a.qq_groups,    a.feishu_groups, a.weixin_groups};
  v.qq = {bot.qq.enabled, bot.qq.app_id, bot.qq.app_secret_env, BotSettingsSecretSet(resolver, bot.qq.app_secret_env),
          bot.qq.sandbox, bot.qq.private_domain};
  const std::string domain = strings::Trimmed(bot.feishu.domain);
  const std::string mode = strings::Trimmed(bot.feishu.mode);
  v.feishu = {bot.feishu.enabled,
              domain.empty() ? "feishu" : domain,
              bot.feishu.app_secret_env,
              BotSettingsSecretSet(resolver, bot.feishu.app_secret_env),
              mode.empty() ? "webhook" : mode,
              bot.feishu.webhook_port,
              bot.feishu.require_mention};
  v.weixin = {bot.weixin.enabled, bot.weixin.token_env, bot.weixin.api_base,
              BotSettingsSecretSet(resolver, bot.weixin.token_env)};
  for (const auto& c : bot.connections)
    v.connections.push_back({c.id, c.provider, c.domain, c.label, c.enabled, c.status, c.model,
                             NormalizeBotConnectionToolApprovalMode(c.tool_approval_mode), c.workspace_root,
                             c.last_error, c.created_at, c.updated_at});
  return v;
}

Json BotSettingsViewJson(const config::BotConfig& bot, config::CredentialResolver* resolver) {
  return Json(BotSettingsViewOf(bot, resolver));
}

}  // namespace kestrune::desktop
