// The [bot] section of the configuration files: the chat-bot bridges (QQ, Feishu/Lark,
// WeChat), who may use them, message queueing, the local control server and the saved
// connections. Secrets are named by credential name only, never stored here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::config {

struct BotSelfUserIDs {
  std::vector<std::string> qq;
  std::vector<std::string> feishu;
  std::vector<std::string> weixin;

  bool operator==(const BotSelfUserIDs&) const = default;
};

struct BotControlConfig {
  bool enabled = false;
  std::string addr;
  std::string token_env;

  bool operator==(const BotControlConfig&) const = default;
};

struct BotPairingConfig {
  bool enabled = false;
  int64_t request_ttl_minutes = 0;
  int64_t max_pending_per_platform = 0;

  bool operator==(const BotPairingConfig&) const = default;
};

struct BotAllowlist {
  bool enabled = false;
  bool allow_all = false;
  std::vector<std::string> qq_users;
  std::vector<std::string> feishu_users;
  std::vector<std::string> weixin_users;
  std::vector<std::string> qq_approvers;
  std::vector<std::string> feishu_approvers;
  std::vector<std::string> weixin_approvers;
  std::vector<std::string> qq_admins;
  std::vector<std::string> feishu_admins;
  std::vector<std::string> weixin_admins;
  std::vector<std::string> qq_groups;
  std::vector<std::string> feishu_groups;
  std::vector<std::string> weixin_groups;

  bool operator==(const BotAllowlist&) const = default;
};

struct QQBotConfig {
  bool enabled = false;
  std::string app_id;
  std::string app_secret_env;
  bool sandbox = false;
  // A private-domain bot may hear every channel message; a public-domain one only
  // the messages that mention it. The gateway refuses a bot asking for more.
  bool private_domain = false;
  // The gateway's intent bits, when the bot has been granted others than its kind's
  // defaults; 0 takes the defaults.
  int64_t intents = 0;

  bool operator==(const QQBotConfig&) const = default;
};

struct FeishuBotConfig {
  bool enabled = false;
  std::string domain;
  std::string app_id;
  std::string app_secret_env;
  std::string verification_token;
  std::string mode;
  int64_t webhook_port = 0;
  bool require_mention = false;

  bool operator==(const FeishuBotConfig&) const = default;
};

struct WeixinBotConfig {
  bool enabled = false;
  std::string account_id;
  std::string token_env;
  std::string api_base;

  bool operator==(const WeixinBotConfig&) const = default;
};

// One [[bot.routes]] table: which chat it matches, then what that chat uses.
struct BotRouteConfig {
  std::string connection_id;
  std::string platform;
  std::string chat_type;
  std::string chat_id;
  std::string user_id;
  std::string thread_id;
  std::string model;
  std::string tool_approval_mode;
  std::string workspace_root;

  bool operator==(const BotRouteConfig&) const = default;
};

struct BotConnectionCredential {
  std::string app_id;
  std::string app_secret_env;
  std::string account_id;
  std::string token_env;

  bool operator==(const BotConnectionCredential&) const = default;
};

// Which session serves which remote chat of a connection.
struct BotConnectionSessionMapping {
  std::string remote_id;
  std::string session_id;
  std::string session_source;
  std::string chat_type;
  std::string user_id;
  std::string thread_id;
  std::string scope;
  std::string workspace_root;
  std::string updated_at;

  bool operator==(const BotConnectionSessionMapping&) const = default;
};

// One [[bot.connections]] table: a saved platform connection.
struct BotConnectionConfig {
  std::string id;
  std::string provider;
  std::string domain;
  std::string label;
  bool enabled = false;
  std::string status;
  std::string model;
  std::string tool_approval_mode;
  std::string workspace_root;
  BotConnectionCredential credential;
  std::vector<BotConnectionSessionMapping> session_mappings;
  std::string last_error;
  std::string created_at;
  std::string updated_at;

  bool operator==(const BotConnectionConfig&) const = default;
};

struct BotConfig {
  bool enabled = false;
  std::string model;
  std::string tool_approval_mode;
  int64_t max_steps = 0;
  int64_t debounce_ms = 0;
  std::string queue_mode;
  int64_t queue_cap = 0;
  std::string queue_drop;
  bool ignore_self_messages = false;
  BotSelfUserIDs self_user_ids;
  BotControlConfig control;
  BotPairingConfig pairing;
  BotAllowlist allowlist;
  QQBotConfig qq;
  FeishuBotConfig feishu;
  WeixinBotConfig weixin;
  std::vector<BotRouteConfig> routes;
  std::vector<BotConnectionConfig> connections;

  bool operator==(const BotConfig&) const = default;
};

}  // namespace kestrune::config
