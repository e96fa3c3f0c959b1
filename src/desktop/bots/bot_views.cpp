/*
 * Turns stored bot connections into views for the settings page and the install code. Each
 * connection is copied field by field, with its approval mode normalized, its secret reduced to a
 * yes or no, and its session mappings resolved against the connection's own root. The JSON form is
 * narrower than the view in memory: the app and account ids, the session mappings and the last
 * error stay behind. Nothing is cached here, so each projection looks the secret up afresh.
 */
#include "desktop/bots/bot_views.h"

#include "base/strings.h"
#include "bot/credential.h"
#include "desktop/settings/settings_view.h"

namespace kestrune::desktop {

void to_json(Json& j, const BotConnectionCredentialView& v) {
  j = Json{{"appSecretEnv", v.app_secret_env}, {"tokenEnv", v.token_env}, {"secretSet", v.secret_set}};
}

void to_json(Json& j, const BotConnectionSessionMappingView& v) {
  j = Json{{"remoteId", v.remote_id},   {"sessionId", v.session_id}, {"sessionSource", v.session_source},
           {"chatType", v.chat_type},   {"userId", v.user_id},       {"threadId", v.thread_id},
           {"scope", v.scope},          {"workspaceRoot", v.workspace_root}, {"updatedAt", v.updated_at}};
}

// The keys are picked one by one, so a field added to the view stays out of the JSON until it is
// named here.
void to_json(Json& j, const BotConnectionView& v) {
  j = Json{{"id", v.id},
           {"provider", v.provider},
           {"domain", v.domain},
           {"label", v.label},
           {"enabled", v.enabled},
           {"status", v.status},
           {"model", v.model},
           {"toolApprovalMode", v.tool_approval_mode},
           {"workspaceRoot", v.workspace_root},
           {"credential", Json(v.credential)},
           {"createdAt", v.created_at},
           {"updatedAt", v.updated_at}};
}

bool BotEnvIsSet(std::string_view name) {
  const std::string trimmed = strings::Trimmed(name);
  if (trimmed.empty()) return false;
  return !strings::IsBlank(bot::CredentialValue(trimmed));
}

// A named app secret ends the decision even when its variable is unset, while an unset token
// variable falls through: with one, a weixin connection with a saved account gives true and a qq
// connection gives false.
bool BotCredentialSecretSet(const config::BotConnectionConfig& conn) {
  const auto& cred = conn.credential;
  if (!cred.app_secret_env.empty()) return BotEnvIsSet(cred.app_secret_env);
  if (!cred.token_env.empty() && BotEnvIsSet(cred.token_env)) return true;
  if (conn.provider == "weixin") return BotWeixinHasSavedAccount(cred.account_id);
  return false;
}

std::string BotMappingScope(std::string_view scope, std::string_view root) {
  // A scope of "global" with the root "/own" still gives "project", since a root that is not blank
  // outweighs the scope.
  if (strings::Trimmed(scope) == "project" || !strings::IsBlank(root)) return "project";
  return "global";
}

std::string BotMappingWorkspaceRoot(std::string_view scope, std::string_view root) {
  return BotMappingScope(scope, root) == "project" ? strings::Trimmed(root) : std::string();
}

std::vector<BotConnectionSessionMappingView> BotSessionMappingViews(
    const std::vector<config::BotConnectionSessionMapping>& mappings, std::string_view connection_root) {
  std::vector<BotConnectionSessionMappingView> out;
  out.reserve(mappings.size());
  for (const auto& m : mappings) {
    const std::string_view root = strings::IsBlank(m.workspace_root) ? connection_root : m.workspace_root;
    out.push_back({m.remote_id, m.session_id, m.session_source, m.chat_type, m.user_id, m.thread_id,
                   BotMappingScope(m.scope, root), BotMappingWorkspaceRoot(m.scope, root), m.updated_at});
  }
  return out;
}

BotConnectionView BotConnectionViewOf(const config::BotConnectionConfig& c) {
  BotConnectionView v;
  v.id = c.id;
  v.provider = c.provider;
  v.domain = c.domain;
  v.label = c.label;
  v.enabled = c.enabled;
  v.status = c.status;
  v.model = c.model;
  v.tool_approval_mode = NormalizeBotConnectionToolApprovalMode(c.tool_approval_mode);
  v.workspace_root = c.workspace_root;
  // Filled by position: four of the five fields are strings, so a changed order would still
  // compile and put ids under variable names.
  v.credential = {c.credential.app_id, c.credential.app_secret_env, c.credential.account_id, c.credential.token_env,
                  BotCredentialSecretSet(c)};
  v.session_mappings = BotSessionMappingViews(c.session_mappings, c.workspace_root);
  v.last_error = c.last_error;
  v.created_at = c.created_at;
  v.updated_at = c.updated_at;
  return v;
}

std::vector<BotConnectionView> BotConnectionViews(const std::vector<config::BotConnectionConfig>& conns) {
  std::vector<BotConnectionView> out;
  out.reserve(conns.size());
  for (const auto& c : conns) out.push_back(BotConnectionViewOf(c));
  return out;
}

}  // namespace kestrune::desktop
