// The read-only projection of the configured bot connections for the page and for
// the install and diagnosis code. A view never carries a secret: it names the
// variables that hold the connection's secrets and says only whether one is
// available. It also holds the small rules for a connection's canonical approval
// mode and for the scope of a remembered chat-to-session mapping.
//
//   Json out = BotConnectionViews(cfg.bot.connections);   // always an array
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/bot.h"

namespace kestrune::desktop {

struct BotConnectionCredentialView {
  std::string app_id;  // kept in memory only
  std::string app_secret_env;
  std::string account_id;  // kept in memory only
  std::string token_env;
  bool secret_set = false;
};

struct BotConnectionSessionMappingView {
  std::string remote_id;
  std::string session_id;
  std::string session_source;
  std::string chat_type;
  std::string user_id;
  std::string thread_id;
  std::string scope;  // "project" or "global"
  std::string workspace_root;
  std::string updated_at;
};

struct BotConnectionView {
  std::string id;
  std::string provider;
  std::string domain;
  std::string label;
  bool enabled = false;
  std::string status;
  std::string model;
  std::string tool_approval_mode;
  std::string workspace_root;
  BotConnectionCredentialView credential;
  // Kept in memory for the install and diagnosis code; never sent to the page.
  std::vector<BotConnectionSessionMappingView> session_mappings;
  std::string last_error;
  std::string created_at;
  std::string updated_at;
};

void to_json(Json& j, const BotConnectionCredentialView& v);
void to_json(Json& j, const BotConnectionSessionMappingView& v);
void to_json(Json& j, const BotConnectionView& v);

BotConnectionView BotConnectionViewOf(const config::BotConnectionConfig& conn);
// In order; no connections give an empty list (an empty JSON array).
std::vector<BotConnectionView> BotConnectionViews(const std::vector<config::BotConnectionConfig>& conns);

// Whether the connection's secret is available: its app-secret variable alone when
// named; else its token variable when that holds a value; else, for WeChat, a saved
// account (an empty account id asks for any).
bool BotCredentialSecretSet(const config::BotConnectionConfig& conn);
// The trimmed name is not blank and the credential store or the environment holds a
// value for it that is not blank.
bool BotEnvIsSet(std::string_view name);

// "project" when the trimmed scope is exactly "project" or the trimmed root is not
// blank; else "global".
std::string BotMappingScope(std::string_view scope, std::string_view root);
// The trimmed root for a project mapping; else "".
std::string BotMappingWorkspaceRoot(std::string_view scope, std::string_view root);
// Each mapping's effective root is its own, else the connection's.
std::vector<BotConnectionSessionMappingView> BotSessionMappingViews(
    const std::vector<config::BotConnectionSessionMapping>& mappings, std::string_view connection_root);

// Whether a WeChat account is saved for the id (empty: the default or any account).
bool BotWeixinHasSavedAccount(std::string_view account_id);

}  // namespace kestrune::desktop
