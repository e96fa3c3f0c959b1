// The bot settings page: what the page reads (who may talk to the bots, how bot
// sessions behave, the built-in QQ bot and the installed connections) and how a save
// of it lands in the [bot] section. A save changes only the keys the page shows;
// connections are changed or removed here but never added, and no secret appears in
// either direction, only the names of the variables that hold them and whether one is
// set.
//
//   TRY(ApplyBotSettingsEditable(&cfg, request.settings, now));   // all or nothing
//   BotSettingsPageView view = BuildBotSettingsPageView(scope.id, revision, &cfg);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/bots/bot_views.h"
#include "desktop/settings/settings_scope.h"

namespace kestrune::desktop {

inline const Error kErrBotSettingsConfigurationUnavailable =
    Error::New("bot settings configuration is unavailable");
// That refusal in the interface's language, kept so a notice turns with the language;
// Is still finds the sentinel in it.
Error BotSettingsConfigurationUnavailable();

struct BotSettingsAllowlistView {
  bool enabled = false;
  bool allow_all = false;
  std::vector<std::string> qq_users, feishu_users, weixin_users;
  std::vector<std::string> qq_groups, feishu_groups, weixin_groups;
};

struct BotSettingsQQView {
  bool enabled = false;
  std::string app_id;
  std::string app_secret_env;
  bool secret_set = false;  // shown only
  bool sandbox = false;
  // A private-domain bot hears every channel message; a public-domain one only @s.
  bool private_domain = false;
};

struct BotSettingsConnectionCredentialView {
  std::string app_secret_env;
  std::string token_env;
  bool secret_set = false;  // shown only
};

// One installed connection. On save only the enabled flag, the model, the approval
// mode, the workspace root and the two variable names are taken from the page.
struct BotSettingsConnectionView {
  std::string id, provider, domain, label;
  bool enabled = false;
  std::string status, model, tool_approval_mode, workspace_root;
  BotSettingsConnectionCredentialView credential;
  std::string last_error, created_at, updated_at;
};

struct BotSettingsEditableView {
  std::string model;
  std::string tool_approval_mode;
  int64_t max_steps = 0;
  BotSettingsAllowlistView allowlist;
  BotSettingsQQView qq;
  // Absent (missing or null in the page's JSON) is refused by a save; an empty list
  // removes every connection.
  std::optional<std::vector<BotSettingsConnectionView>> connections;
};

// The answer of both page methods: the editable fields stand beside the scope, the
// revision and the flag in one JSON object.
struct BotSettingsPageView {
  std::string scope_id;
  std::string revision;
  bool enabled = false;
  BotSettingsEditableView settings;
};

struct BotSettingsSaveRequest {
  SettingsScope scope;
  std::string expected_revision;
  BotSettingsEditableView settings;
};

void to_json(Json& j, const BotSettingsAllowlistView& v);
Error FromJson(const Json& j, BotSettingsAllowlistView* out);
void to_json(Json& j, const BotSettingsQQView& v);
Error FromJson(const Json& j, BotSettingsQQView* out);
void to_json(Json& j, const BotSettingsConnectionCredentialView& v);
Error FromJson(const Json& j, BotSettingsConnectionCredentialView* out);
void to_json(Json& j, const BotSettingsConnectionView& v);
Error FromJson(const Json& j, BotSettingsConnectionView* out);
void to_json(Json& j, const BotSettingsEditableView& v);
Error FromJson(const Json& j, BotSettingsEditableView* out);
void to_json(Json& j, const BotSettingsPageView& v);
Error FromJson(const Json& j, BotSettingsSaveRequest* out);

// The normalised mode; with allow_empty a blank text is "" (no mode of its own).
// Otherwise "invalid bot tool approval mode %q" quoting the text as sent.
Result<std::string> ValidatedBotToolApprovalMode(std::string_view mode, bool allow_empty);

// The trimmed model: "" stays "", else its canonical "provider/model" or the
// selection's own error.
Result<std::string> SelectableBotSettingsModel(const config::Config& cfg, std::string_view model);

// Whether the bots are on: the QQ bot, any enabled connection, or an enabled legacy
// Feishu or WeChat section (which the page does not show but the runtime serves).
bool BotSettingsEnabled(const config::Config& cfg);

// The page's connections in its order, each the stored one with the page's editable
// values; stored ones the page left out are dropped. "bot connection %q is
// unavailable" for an id that is blank, not stored or repeated. Each refusal names its
// connection as "connection:" and the trimmed id (shell::ReplyField).
Result<std::vector<config::BotConnectionConfig>> MergeEditableBotConnections(
    const config::Config& cfg, const std::vector<BotSettingsConnectionView>& page, std::string_view now);

// Checks the whole page in a fixed order and changes cfg only when all pass. now is
// the update time of the kept connections (RFC 3339, UTC, whole seconds). A refusal
// of one setting is marked with the page's name for it (shell::ReplyField: "model",
// "approval", "max-steps", "allowlist", or a connection's), and every refusal keeps
// its entry, so the page says it in the interface's language of each moment.
Error ApplyBotSettingsEditable(config::Config* cfg, const BotSettingsEditableView& page,
                               std::string_view now);

BotSettingsConnectionView BotSettingsConnectionViewOf(const config::BotConnectionConfig& c);
// The view the install's poll hands back: no last error, app id or account id.
BotSettingsConnectionView BotSettingsConnectionViewFromLegacy(const BotConnectionView& v);
// The defaults when cfg is null.
BotSettingsPageView BuildBotSettingsPageView(std::string_view scope_id, std::string_view revision,
                                             const config::Config* cfg);

}  // namespace kestrune::desktop
