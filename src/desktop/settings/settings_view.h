// The read-only views of the configuration that the settings pages and the window's
// start-up read: the big settings view, the start-up view, the provider, preset and
// bot views they hold. Each is a pure function of a configuration (and of the
// credential resolver, which answers from the credentials file and the process
// environment). The views never hand the page a secret it does not need: no proxy
// password, no password of a proxy URL, no value of an authentication-like header or
// request-body key of a provider, no bot platform secret; the page learns only
// whether one is stored ("passwordSet", "keySet", "secretSet", "tokenSet").
//
//   Json view = SettingsViewFromConfig(facts, cfg, resolver);
//   Json startup = DesktopStartupSettingsFromConfig(&cfg);
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/bot.h"
#include "config/config.h"
#include "config/credentials.h"
#include "config/presets.h"

namespace kestrune::desktop {

// The value sent for a header or request-body field that holds a secret; saving or
// fetching with it keeps the stored value.
inline constexpr std::string_view kStoredSecretMask = "[stored]";

// ---- Official provider ----
// The one official provider entry of kind "deepseek" (also "deepseek-official";
// trimmed, any case); "unknown official provider template %q" for any other.
Result<std::vector<config::ProviderEntry>> OfficialProviderTemplate(std::string_view kind);
// "deepseek" when the entry's name canonicalises to it and its base URL's host is the
// official one; else "".
std::string OfficialProviderKindFromEntry(const config::ProviderEntry& entry);
// The URL's host, lower-cased, without port; "" when it does not parse.
std::string OfficialProviderHost(std::string_view url);
// The official kinds of the configured providers whose names are in the access list.
std::set<std::string> OfficialProviderAddedSet(const config::Config* cfg);

// ---- Models ----
// The trimmed names that look like chat models, without repeats, in order.
std::vector<std::string> ChatProviderModels(const std::vector<std::string>& models);
// The candidates that are chat models and in chat_models, in candidate order.
std::vector<std::string> ProviderVisionModels(const std::vector<std::string>& chat_models,
                                              const std::vector<std::string>& candidates);

// ---- Provider views ----
// The page's form of one provider: fields as stored, headers and extraBody values that
// hold a secret masked, and whether its key resolves (resolver: one made for root when
// null).
Json ProviderViewFromEntry(bool built_in, bool added, std::string_view root, config::CredentialResolver* resolver,
                           const config::ProviderEntry& entry);
Json OfficialProviderViews(const std::set<std::string>& added, std::string_view root,
                           config::CredentialResolver* resolver);

// A curated preset as the providers page lists it, with its relation to the
// configured providers and whether its key resolves.
struct ProviderPresetView {
  std::string id;
  std::string label;
  std::string description;
  std::string key_env;
  std::vector<std::string> provider_names;
  std::vector<std::string> models;
  bool added = false;
  std::string status;
  std::optional<std::vector<std::string>> status_provider_names;  // none for "available"
  bool key_set = false;
  bool requires_key = false;
  bool configured = false;
  std::string key_source;
  std::string key_source_kind;
  std::string key_source_path;
};
void to_json(Json& j, const ProviderPresetView& v);
std::vector<ProviderPresetView> ProviderPresetViewList(const config::Config* cfg, std::string_view root,
                                                       config::CredentialResolver* resolver);
Json ProviderPresetViews(const config::Config* cfg, std::string_view root, config::CredentialResolver* resolver);

// The relation of a preset to the configured providers: "name_conflict",
// "installed_modified", "installed", "similar_existing" or "available", with the
// provider names behind it (none for "available").
std::pair<std::string, std::vector<std::string>> ClassifyProviderPresetStatus(const config::Config* cfg,
                                                                              const config::ProviderPreset& preset);
// Lower-case scheme and host, no trailing slashes, no query or fragment; text that is
// not a URL with scheme and host is only trimmed of blanks and trailing slashes.
std::string NormalizeProviderURL(std::string_view url);
// The trimmed, non-empty values in first-seen order without repeats.
std::vector<std::string> UniqueNonEmptyStrings(const std::vector<std::string>& list);

// ---- Provider access ----
std::set<std::string> ProviderAccessSet(const std::vector<std::string>& names);
void AddProviderAccess(config::Config& cfg, const std::vector<std::string>& names);
void RemoveProviderAccess(config::Config& cfg, const std::vector<std::string>& names);

// ---- Per-model overrides ----
struct ProviderModelOverrideView {
  std::string model;
  std::string reasoning_protocol;
  std::vector<std::string> supported_efforts;
  std::string default_effort;
  std::optional<bool> vision;
  bool operator==(const ProviderModelOverrideView&) const = default;
};
void to_json(Json& j, const ProviderModelOverrideView& v);
std::vector<ProviderModelOverrideView> ProviderModelOverridesForView(
    const std::map<std::string, config::ProviderModelOverride>& overrides, const std::vector<std::string>& models);
std::map<std::string, config::ProviderModelOverride> ProviderModelOverridesForSave(
    const std::vector<ProviderModelOverrideView>& views, const std::vector<std::string>& models);
// "provider/model" of the first other configured provider that has a model, or "".
std::string ProviderRemovalFallbackRef(const config::Config& cfg, std::string_view removed);
// Whether the reference names the provider, or resolves to an entry of exactly that
// name.
bool DesktopModelRefsProvider(const config::Config& cfg, std::string_view ref, std::string_view provider);
// "enabled", "adaptive" or "disabled" (trimmed, any case), else "".
std::string ProviderThinkingForSettings(std::string_view thinking);

// ---- Bot ----
// "ask", "auto", "yolo" (also full, bypass, full-access), else "".
std::string NormalizeBotConnectionToolApprovalMode(std::string_view mode);
// The bot section as the page sees it: no secret, and none of the fields kept for the
// desktop's own use (control, pairing, routes, own ids, approvers, administrators,
// the Feishu app id and verification token, the WeChat account id).
// The secret variables are asked of the resolver (null: none is set).
struct BotSettingsAllowlistPart {
  bool enabled = false;
  bool allow_all = false;
  std::vector<std::string> qq_users, feishu_users, weixin_users;
  std::vector<std::string> qq_groups, feishu_groups, weixin_groups;
};
struct BotSettingsQQPart {
  bool enabled = false;
  std::string app_id;
  std::string app_secret_env;
  bool secret_set = false;
  bool sandbox = false;
  bool private_domain = false;
};
struct BotSettingsFeishuPart {
  bool enabled = false;
  std::string domain;
  std::string app_secret_env;
  bool secret_set = false;
  std::string mode;
  int64_t webhook_port = 0;
  bool require_mention = false;
};
struct BotSettingsWeixinPart {
  bool enabled = false;
  std::string token_env;
  std::string api_base;
  bool token_set = false;
};
// A connection: its credential is named, never held, and not even its names go out.
struct BotSettingsConnectionItem {
  std::string id, provider, domain, label;
  bool enabled = false;
  std::string status, model, tool_approval_mode, workspace_root, last_error, created_at, updated_at;
};
struct BotSettingsView {
  bool enabled = false;
  std::string model;
  std::string tool_approval_mode;
  int64_t max_steps = 0;
  int64_t debounce_ms = 0;
  std::string queue_mode;
  int64_t queue_cap = 0;
  std::string queue_drop;
  bool ignore_self_messages = false;
  BotSettingsAllowlistPart allowlist;
  BotSettingsQQPart qq;
  BotSettingsFeishuPart feishu;
  BotSettingsWeixinPart weixin;
  std::vector<BotSettingsConnectionItem> connections;
};
void to_json(Json& j, const BotSettingsAllowlistPart& v);
void to_json(Json& j, const BotSettingsQQPart& v);
void to_json(Json& j, const BotSettingsFeishuPart& v);
void to_json(Json& j, const BotSettingsWeixinPart& v);
void to_json(Json& j, const BotSettingsConnectionItem& v);
void to_json(Json& j, const BotSettingsView& v);
BotSettingsView BotSettingsViewOf(const config::BotConfig& bot, config::CredentialResolver* resolver);
Json BotSettingsViewJson(const config::BotConfig& bot, config::CredentialResolver* resolver);
// A proxy URL as the settings view shows it: a password in its user information is
// left out, everything else kept.
std::string SettingsViewProxyURL(std::string_view stored);

// ---- The settings and start-up views ----
// What the App knows of the moment: the workspace root, the active tab's model and
// controller, the bot projection, the user file's path.
struct SettingsViewFacts {
  std::string workspace_root;
  bool has_tab = false;
  std::string tab_model;
  std::string ctrl_label;
  bool auto_approve_tools = false;
  bool bot_access = false;
  std::string config_path;
};
Json SettingsViewFromConfig(const SettingsViewFacts& facts, const config::Config& cfg,
                            config::CredentialResolver* resolver);
// The view when the configuration cannot be read.
Json SettingsFallbackView(std::string_view workspace_root);
// The view after a failed appearance recovery: every field at its zero value.
Json SettingsZeroView();
// The start-up view of cfg, or of the built-in defaults for null.
Json DesktopStartupSettingsFromConfig(const config::Config* cfg);

}  // namespace kestrune::desktop
