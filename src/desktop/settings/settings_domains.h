// What the settings pages read: the summary of the domains a scope may open and the
// view of one domain, each carrying the revision of the user settings file that a
// later change is checked against. The views show the user file over the built-in
// defaults (never the project file), and the network view never carries a proxy
// user name, a password or the user information of an address, only whether they
// are set; addresses are cut to scheme, host and port.
//
//   SettingsDomainView v = BuildSettingsDomainView("network", cfg, revision, std::nullopt, scope, loc);
//   std::string shown = RedactNetworkURL("http://user:pw@proxy:8080/x?y");   // "http://proxy:8080"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/settings/settings_appearance.h"
#include "desktop/settings/settings_location.h"
#include "desktop/settings/settings_scope.h"

namespace kestrune::desktop {

inline const Error kErrSettingsConfigurationUnavailable = Error::New("settings configuration is unavailable");

struct SettingsCurrentSessionModelView {
  std::string ref;    // "ref"
  std::string label;  // "label", omitted when empty
};

// What a view is built from: the user file decoded over the defaults and its revision.
struct SettingsDomainState {
  config::Config cfg;
  std::string revision;
  std::optional<SettingsCurrentSessionModelView> current_session_model;
};

struct SettingsSummaryView {
  std::string scope_id;              // "scopeId"
  std::string revision;              // "revision"
  bool student_mode = false;         // "studentMode"
  std::vector<std::string> domains;  // "domains", never null
};

struct SettingsGeneralDomainView {
  std::string language, layout_style, close_behavior, display_mode, status_bar_style;
  std::vector<std::string> status_bar_items;
  std::string default_tool_approval_mode;
  bool expand_thinking = false;
  std::string auto_plan;  // as stored
  bool memory_compiler_enabled = true;
};

struct SettingsProviderSummaryView {
  std::string name;
  std::vector<std::string> models;
  std::string default_model;  // "default"
  bool added = false;
  bool configured = false;
};

// Each key only where the location reaches its field.
struct SettingsModelsDomainView {
  std::optional<SettingsCurrentSessionModelView> current_session_model;
  std::string default_model;  // omitted when empty
  std::string knowledge_model_mode, knowledge_model_ref;  // each omitted when empty
  std::optional<std::string> planner_model, subagent_model, subagent_effort, auto_plan;
  std::optional<std::vector<SettingsProviderSummaryView>> providers;
};

struct SettingsPermissionsDomainView {
  std::string mode;
  std::vector<std::string> allow, ask, deny;
};

struct SettingsSandboxDomainView {
  std::string bash;
  bool network = false;
  bool workspace_configured = false;
  int64_t allow_write_count = 0;
  std::string shell;
};

struct SettingsNetworkProxyDomainView {
  std::string type, server;
  int64_t port = 0;
  bool username_configured = false, password_configured = false;
};

struct SettingsNetworkDomainView {
  std::string proxy_mode, proxy_url, no_proxy;
  SettingsNetworkProxyDomainView proxy;
};

struct SettingsAppearanceDomainView {
  DesktopAppearanceSnapshot persisted, runtime;
  std::vector<DesktopFontOption> available_fonts;
};

struct SettingsUpdatesDomainView {
  bool check_updates = true;
};

struct SettingsDomainView {
  std::string scope_id, revision, domain;
  bool applied = false;        // only in a mutation's answer
  std::string runtime_status;  // "in-sync" or "restart-required" after a mutation
  std::string audit_status;    // "recorded" or "unavailable" after a mutation
  std::optional<SettingsGeneralDomainView> general;
  std::optional<SettingsModelsDomainView> models;
  std::optional<SettingsPermissionsDomainView> permissions;
  std::optional<SettingsSandboxDomainView> sandbox;
  std::optional<SettingsNetworkDomainView> network;
  std::optional<SettingsAppearanceDomainView> appearance;
  std::optional<SettingsUpdatesDomainView> updates;
};

void to_json(Json& j, const SettingsCurrentSessionModelView& v);
void to_json(Json& j, const SettingsSummaryView& v);
void to_json(Json& j, const SettingsGeneralDomainView& v);
void to_json(Json& j, const SettingsProviderSummaryView& v);
void to_json(Json& j, const SettingsModelsDomainView& v);
void to_json(Json& j, const SettingsPermissionsDomainView& v);
void to_json(Json& j, const SettingsSandboxDomainView& v);
void to_json(Json& j, const SettingsNetworkProxyDomainView& v);
void to_json(Json& j, const SettingsNetworkDomainView& v);
void to_json(Json& j, const SettingsAppearanceDomainView& v);
void to_json(Json& j, const SettingsUpdatesDomainView& v);
void to_json(Json& j, const SettingsDomainView& v);

// The user settings file's state; "settings configuration is unavailable" without
// a path, the read and decode errors of the file as they are. Takes no lock.
Result<SettingsDomainState> LoadSettingsDomainState();

// AllFields, or the field is among the location's.
bool SettingsProjectionIncludes(const AuthorizedSettingsLocation& location, std::string_view field_id);

// The view of domain over cfg with Applied and the statuses unset; no section for a
// domain outside the seven. The models section holds only what the location reaches.
SettingsDomainView BuildSettingsDomainView(std::string_view domain, const config::Config& cfg,
                                           std::string_view revision,
                                           const std::optional<SettingsCurrentSessionModelView>& current,
                                           const AuthorizedSettingsScope& scope,
                                           const AuthorizedSettingsLocation& location);

// The domains of SettingsDomainOrder whose page the scope may read, in that order.
std::vector<std::string> SettingsReadableDomains(const AuthorizedSettingsScope& scope);

// Address redaction; each answers "" when nothing safe remains. A URL keeps its
// lower-cased scheme, "://" and host with port; a server or no-proxy entry keeps
// host and port, never what stands before an "@".
std::string RedactNetworkURL(std::string_view text);
std::string RedactNetworkHostPort(std::string_view text);
std::string RedactNetworkServer(std::string_view text);
std::string RedactNoProxy(std::string_view text);

}  // namespace kestrune::desktop
