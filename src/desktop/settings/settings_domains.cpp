// The settings summary and domain views: their JSON, how each section is read from
// the configuration, and the redaction of network addresses.
#include "desktop/settings/settings_domains.h"

#include <algorithm>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/knowledge_model.h"
#include "config/roots.h"
#include "desktop/settings/settings_models.h"
#include "desktop/settings/settings_view.h"
#include "netclient/proxy.h"
#include "netclient/url.h"

namespace kestrune::desktop {

namespace {

constexpr auto kCurrentSessionModelFields =
    json::Fields(json::Field{"ref", &SettingsCurrentSessionModelView::ref},
                 json::Field{"label", &SettingsCurrentSessionModelView::label, json::Omit::kEmpty});

constexpr auto kSummaryFields = json::Fields(json::Field{"scopeId", &SettingsSummaryView::scope_id},
                                             json::Field{"revision", &SettingsSummaryView::revision},
                                             json::Field{"studentMode", &SettingsSummaryView::student_mode},
                                             json::Field{"domains", &SettingsSummaryView::domains});

constexpr auto kGeneralFields = json::Fields(
    json::Field{"language", &SettingsGeneralDomainView::language},
    json::Field{"layoutStyle", &SettingsGeneralDomainView::layout_style},
    json::Field{"closeBehavior", &SettingsGeneralDomainView::close_behavior},
    json::Field{"displayMode", &SettingsGeneralDomainView::display_mode},
    json::Field{"statusBarStyle", &SettingsGeneralDomainView::status_bar_style},
    json::Field{"statusBarItems", &SettingsGeneralDomainView::status_bar_items},
    json::Field{"defaultToolApprovalMode", &SettingsGeneralDomainView::default_tool_approval_mode},
    json::Field{"expandThinking", &SettingsGeneralDomainView::expand_thinking},
    json::Field{"autoPlan", &SettingsGeneralDomainView::auto_plan},
    json::Field{"memoryCompilerEnabled", &SettingsGeneralDomainView::memory_compiler_enabled});

constexpr auto kProviderSummaryFields =
    json::Fields(json::Field{"name", &SettingsProviderSummaryView::name},
                 json::Field{"models", &SettingsProviderSummaryView::models},
                 json::Field{"default", &SettingsProviderSummaryView::default_model},
                 json::Field{"added", &SettingsProviderSummaryView::added},
                 json::Field{"configured", &SettingsProviderSummaryView::configured});

constexpr auto kModelsFields = json::Fields(
    json::Field{"currentSessionModel", &SettingsModelsDomainView::current_session_model, json::Omit::kAbsent},
    json::Field{"defaultModel", &SettingsModelsDomainView::default_model, json::Omit::kEmpty},
    json::Field{"knowledgeModelMode", &SettingsModelsDomainView::knowledge_model_mode, json::Omit::kEmpty},
    json::Field{"knowledgeModelRef", &SettingsModelsDomainView::knowledge_model_ref, json::Omit::kEmpty},
    json::Field{"plannerModel", &SettingsModelsDomainView::planner_model, json::Omit::kAbsent},
    json::Field{"subagentModel", &SettingsModelsDomainView::subagent_model, json::Omit::kAbsent},
    json::Field{"subagentEffort", &SettingsModelsDomainView::subagent_effort, json::Omit::kAbsent},
    json::Field{"autoPlan", &SettingsModelsDomainView::auto_plan, json::Omit::kAbsent},
    json::Field{"providers", &SettingsModelsDomainView::providers, json::Omit::kAbsent});

constexpr auto kPermissionsFields = json::Fields(json::Field{"mode", &SettingsPermissionsDomainView::mode},
                                                 json::Field{"allow", &SettingsPermissionsDomainView::allow},
                                                 json::Field{"ask", &SettingsPermissionsDomainView::ask},
                                                 json::Field{"deny", &SettingsPermissionsDomainView::deny});

constexpr auto kSandboxFields =
    json::Fields(json::Field{"bash", &SettingsSandboxDomainView::bash},
                 json::Field{"network", &SettingsSandboxDomainView::network},
                 json::Field{"workspaceConfigured", &SettingsSandboxDomainView::workspace_configured},
                 json::Field{"allowWriteCount", &SettingsSandboxDomainView::allow_write_count},
                 json::Field{"shell", &SettingsSandboxDomainView::shell});

constexpr auto kNetworkProxyFields =
    json::Fields(json::Field{"type", &SettingsNetworkProxyDomainView::type},
                 json::Field{"server", &SettingsNetworkProxyDomainView::server},
                 json::Field{"port", &SettingsNetworkProxyDomainView::port},
                 json::Field{"usernameConfigured", &SettingsNetworkProxyDomainView::username_configured},
                 json::Field{"passwordConfigured", &SettingsNetworkProxyDomainView::password_configured});

constexpr auto kNetworkFields = json::Fields(json::Field{"proxyMode", &SettingsNetworkDomainView::proxy_mode},
                                             json::Field{"proxyUrl", &SettingsNetworkDomainView::proxy_url},
                                             json::Field{"noProxy", &SettingsNetworkDomainView::no_proxy},
                                             json::Field{"proxy", &SettingsNetworkDomainView::proxy});

constexpr auto kAppearanceDomainFields =
    json::Fields(json::Field{"persisted", &SettingsAppearanceDomainView::persisted},
                 json::Field{"runtime", &SettingsAppearanceDomainView::runtime},
                 json::Field{"availableFonts", &SettingsAppearanceDomainView::available_fonts});

constexpr auto kUpdatesFields = json::Fields(json::Field{"checkUpdates", &SettingsUpdatesDomainView::check_updates});

constexpr auto kDomainViewFields = json::Fields(
    json::Field{"scopeId", &SettingsDomainView::scope_id}, json::Field{"revision", &SettingsDomainView::revision},
    json::Field{"domain", &SettingsDomainView::domain},
    json::Field{"applied", &SettingsDomainView::applied, json::Omit::kZero},
    json::Field{"runtimeStatus", &SettingsDomainView::runtime_status, json::Omit::kEmpty},
    json::Field{"auditStatus", &SettingsDomainView::audit_status, json::Omit::kEmpty},
    json::Field{"general", &SettingsDomainView::general, json::Omit::kAbsent},
    json::Field{"models", &SettingsDomainView::models, json::Omit::kAbsent},
    json::Field{"permissions", &SettingsDomainView::permissions, json::Omit::kAbsent},
    json::Field{"sandbox", &SettingsDomainView::sandbox, json::Omit::kAbsent},
    json::Field{"network", &SettingsDomainView::network, json::Omit::kAbsent},
    json::Field{"appearance", &SettingsDomainView::appearance, json::Omit::kAbsent},
    json::Field{"updates", &SettingsDomainView::updates, json::Omit::kAbsent});

// The value as it stands when its trimmed form says anything, else fallback.
std::string StoredTextOr(const std::string& stored, std::string_view fallback) {
  return strings::IsBlank(stored) ? std::string(fallback) : stored;
}

SettingsGeneralDomainView GeneralView(const config::Config& cfg) {
  SettingsGeneralDomainView v;
  v.language = config::DesktopLanguage(cfg);
  v.layout_style = config::DesktopLayoutStyle(cfg);
  v.close_behavior = config::DesktopCloseBehavior(cfg);
  v.display_mode = config::DesktopDisplayMode(cfg);
  v.status_bar_style = config::DesktopStatusBarStyle(cfg);
  v.status_bar_items = config::DesktopStatusBarItems(cfg);
  v.default_tool_approval_mode = config::NormalizeToolApprovalMode(cfg.desktop.default_tool_approval_mode);
  v.expand_thinking = cfg.desktop.expand_thinking;
  v.auto_plan = cfg.agent.auto_plan;
  v.memory_compiler_enabled = config::MemoryCompilerEnabled(&cfg);
  return v;
}

SettingsProviderSummaryView ProviderSummary(const config::ProviderEntry& p, const std::set<std::string>& access) {
  SettingsProviderSummaryView v;
  v.name = p.name;
  v.models = p.models;
  if (v.models.empty() && !p.model.empty()) v.models.push_back(p.model);
  v.default_model = p.model;
  if (v.default_model.empty() && !v.models.empty()) v.default_model = v.models.front();
  v.added = access.contains(p.name);
  v.configured = p.Configured();
  return v;
}

SettingsModelsDomainView ModelsView(const config::Config& cfg,
                                    const std::optional<SettingsCurrentSessionModelView>& current,
                                    const AuthorizedSettingsLocation& loc) {
  SettingsModelsDomainView v;
  if (SettingsProjectionIncludes(loc, "current-session-model")) v.current_session_model = current;
  if (SettingsProjectionIncludes(loc, "default-new-session-model")) v.default_model = cfg.default_model;
  if (SettingsProjectionIncludes(loc, "knowledge-model")) {
    config::KnowledgeModelConfig km = config::NormalizedKnowledgeModelConfig(&cfg);
    v.knowledge_model_mode = km.mode;
    v.knowledge_model_ref = km.model_ref;
  }
  if (SettingsProjectionIncludes(loc, "models-planner-model")) v.planner_model = cfg.agent.planner_model;
  if (SettingsProjectionIncludes(loc, "models-subagent-model")) v.subagent_model = cfg.agent.subagent_model;
  if (SettingsProjectionIncludes(loc, "models-subagent-effort")) v.subagent_effort = cfg.agent.subagent_effort;
  if (SettingsProjectionIncludes(loc, "models-auto-plan")) v.auto_plan = DesktopAutoPlanMode(cfg.agent.auto_plan);
  if (SettingsProjectionIncludes(loc, "providers")) {
    const std::set<std::string> access = ProviderAccessSet(cfg.desktop.provider_access);
    std::vector<SettingsProviderSummaryView> rows;
    for (const config::ProviderEntry& p : cfg.providers) rows.push_back(ProviderSummary(p, access));
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    v.providers = std::move(rows);
  }
  return v;
}

SettingsNetworkDomainView NetworkView(const config::Config& cfg) {
  const config::NetworkConfig& n = cfg.network;
  SettingsNetworkDomainView v;
  v.proxy_mode = netclient::NormalizeMode(n.proxy_mode);
  v.proxy_url = RedactNetworkURL(n.proxy_url);
  v.no_proxy = RedactNoProxy(n.no_proxy);
  v.proxy.type = StoredTextOr(n.proxy.type, "socks5");
  v.proxy.server = RedactNetworkServer(n.proxy.server);
  v.proxy.port = n.proxy.port;
  v.proxy.username_configured = !strings::IsBlank(n.proxy.username);
  v.proxy.password_configured = !strings::IsBlank(n.proxy.password);
  return v;
}

}  // namespace

void to_json(Json& j, const SettingsCurrentSessionModelView& v) { json::Encode(j, v, kCurrentSessionModelFields); }
KESTRUNE_WIRE_RECORD(SettingsCurrentSessionModelView, kCurrentSessionModelFields, "SettingsCurrentSessionModelView");
void to_json(Json& j, const SettingsSummaryView& v) { json::Encode(j, v, kSummaryFields); }
KESTRUNE_WIRE_RECORD(SettingsSummaryView, kSummaryFields, "SettingsSummaryView");
void to_json(Json& j, const SettingsGeneralDomainView& v) { json::Encode(j, v, kGeneralFields); }
KESTRUNE_WIRE_RECORD(SettingsGeneralDomainView, kGeneralFields, "SettingsGeneralDomainView");
void to_json(Json& j, const SettingsProviderSummaryView& v) { json::Encode(j, v, kProviderSummaryFields); }
KESTRUNE_WIRE_RECORD(SettingsProviderSummaryView, kProviderSummaryFields, "SettingsProviderSummaryView");
void to_json(Json& j, const SettingsModelsDomainView& v) { json::Encode(j, v, kModelsFields); }
KESTRUNE_WIRE_RECORD(SettingsModelsDomainView, kModelsFields, "SettingsModelsDomainView");
void to_json(Json& j, const SettingsPermissionsDomainView& v) { json::Encode(j, v, kPermissionsFields); }
KESTRUNE_WIRE_RECORD(SettingsPermissionsDomainView, kPermissionsFields, "SettingsPermissionsDomainView");
void to_json(Json& j, const SettingsSandboxDomainView& v) { json::Encode(j, v, kSandboxFields); }
KESTRUNE_WIRE_RECORD(SettingsSandboxDomainView, kSandboxFields, "SettingsSandboxDomainView");
void to_json(Json& j, const SettingsNetworkProxyDomainView& v) { json::Encode(j, v, kNetworkProxyFields); }
void to_json(Json& j, const SettingsNetworkDomainView& v) { json::Encode(j, v, kNetworkFields); }
KESTRUNE_WIRE_RECORD(SettingsNetworkDomainView, kNetworkFields, "SettingsNetworkDomainView");
void to_json(Json& j, const SettingsAppearanceDomainView& v) { json::Encode(j, v, kAppearanceDomainFields); }
void to_json(Json& j, const SettingsUpdatesDomainView& v) { json::Encode(j, v, kUpdatesFields); }
void to_json(Json& j, const SettingsDomainView& v) { json::Encode(j, v, kDomainViewFields); }
KESTRUNE_WIRE_RECORD(SettingsDomainView, kDomainViewFields, "SettingsDomainView");

Result<SettingsDomainState> LoadSettingsDomainState() {
  const std::string path = config::UserConfigPath();
  if (path.empty()) return Fail(kErrSettingsConfigurationUnavailable);
  DesktopAppearanceConfigState state = TRY(LoadDesktopAppearanceConfigState(path));
  return SettingsDomainState{std::move(state.config), std::move(state.revision), std::nullopt};
}

bool SettingsProjectionIncludes(const AuthorizedSettingsLocation& location, std::string_view field_id) {
  return location.all_fields ||
         std::find(location.fields.begin(), location.fields.end(), field_id) != location.fields.end();
}

SettingsDomainView BuildSettingsDomainView(std::string_view domain, const config::Config& cfg,
                                           std::string_view revision,
                                           const std::optional<SettingsCurrentSessionModelView>& current,
                                           const AuthorizedSettingsScope& scope,
                                           const AuthorizedSettingsLocation& location) {
  SettingsDomainView v;
  v.scope_id = scope.id;
  v.revision = std::string(revision);
  v.domain = std::string(domain);
  if (domain == "general") {
    v.general = GeneralView(cfg);
  } else if (domain == "models") {
    v.models = ModelsView(cfg, current, location);
  } else if (domain == "permissions") {
    v.permissions = SettingsPermissionsDomainView{StoredTextOr(cfg.permissions.mode, "ask"), cfg.permissions.allow,
                                                  cfg.permissions.ask, cfg.permissions.deny};
  } else if (domain == "sandbox") {
    v.sandbox = SettingsSandboxDomainView{StoredTextOr(cfg.sandbox.bash, "off"), cfg.sandbox.network,
                                          !strings::IsBlank(cfg.sandbox.workspace_root),
                                          static_cast<int64_t>(cfg.sandbox.allow_write.size()),
                                          StoredTextOr(cfg.tools.shell.prefer, "auto")};
  } else if (domain == "network") {
    v.network = NetworkView(cfg);
  } else if (domain == "appearance") {
    v.appearance = SettingsAppearanceDomainView{SnapshotFromConfig(cfg, false), SnapshotFromConfig(cfg, true),
                                                DesktopAppearanceFontOptions()};
  } else if (domain == "updates") {
    v.updates = SettingsUpdatesDomainView{config::DesktopCheckUpdates(&cfg)};
  }
  return v;
}

std::vector<std::string> SettingsReadableDomains(const AuthorizedSettingsScope& scope) {
  std::vector<std::string> out;
  const auto& pages = SettingsDomainPages();
  for (const std::string& domain : SettingsDomainOrder()) {
    auto it = pages.find(domain);
    if (it != pages.end() && AuthorizeSettingsLocation(it->second, "", "read", scope)) out.push_back(domain);
  }
  return out;
}

std::string RedactNetworkURL(std::string_view text) {
  // The user information goes by text first: a password holding an unescaped "/"
  // ends the authority early, and a parser would then read part of it as the host.
  // A proxy address has no "@" past its user information, so everything up to the
  // last one goes, wherever it stands.
  const std::string_view t = strings::TrimSpace(text);
  const std::string stripped = netclient::RedactMalformedURL(t);
  Result<netclient::URL> u = netclient::ParseURL(stripped);
  if (!u || u->scheme.empty() || u->host.empty() || u->has_user) return "";
  return u->scheme + "://" + u->host;
}

std::string RedactNetworkHostPort(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  t = t.substr(0, std::min(t.size(), t.find_first_of("/?#")));
  if (t.empty()) return "";
  Result<netclient::URL> u = netclient::ParseURL("//" + std::string(t));
  if (!u || u->host.empty() || u->has_user) return "";
  return u->host;
}

std::string RedactNetworkServer(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  if (t.empty()) return "";
  if (strings::Contains(t, "://")) return RedactNetworkURL(t);
  ptrdiff_t at = strings::LastIndexByte(t, '@');
  if (at >= 0) t = t.substr(static_cast<size_t>(at) + 1);
  return RedactNetworkHostPort(t);
}

std::string RedactNoProxy(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& entry : strings::Split(text, ",")) out.push_back(RedactNetworkServer(entry));
  return strings::Join(out, ",");
}

}  // namespace kestrune::desktop
