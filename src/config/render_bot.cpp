// The bot gateway tables and the MCP server list that end the settings-file rendering.
#include "base/format.h"
#include "base/strings.h"
#include "config/render_parts.h"

namespace kestrune::config::detail {
namespace {

// Writes the keys that sit directly in [bot]. Where a text setting is empty, a commented line
// shows the key instead: TOML readers skip it, so the setting stays unset while the file still
// documents it.
void renderBotHead(std::string& out, const BotConfig& b) {
  out += "# Bot gateway: multi-channel IM bot for QQ, Feishu/Lark, and WeChat.\n";
  out += "[bot]\n";
  out += Sprintf("enabled = %v\n", b.enabled);
  if (!b.model.empty()) {
    out += "model = " + Q(b.model) + "\n";
  } else {
    out += "# model = \"\"   # empty = default_model\n";
  }
  if (!b.tool_approval_mode.empty()) {
    out += "tool_approval_mode = " + Q(b.tool_approval_mode) + "   # ask|auto|yolo; yolo skips tool approvals only\n";
  } else {
    out += "# tool_approval_mode = \"ask\"   # ask|auto|yolo; ask and plan decisions still wait\n";
  }
  // These two numbers are written even when zero; they have no commented form.
  out += Sprintf("max_steps = %d\n", b.max_steps);
  out += Sprintf("debounce_ms = %d\n", b.debounce_ms);
  if (!b.queue_mode.empty()) {
    out += "queue_mode = " + Q(b.queue_mode) + "   # steer|followup|collect|interrupt\n";
  } else {
    out += "# queue_mode = \"steer\"   # steer|followup|collect|interrupt\n";
  }
  // Zero and negative caps count as unset: 50 gives "queue_cap = 50", while 0 gives only the
  // commented line with 20.
  if (b.queue_cap > 0) {
    out += Sprintf("queue_cap = %d\n", b.queue_cap);
  } else {
    out += "# queue_cap = 20\n";
  }
  if (!b.queue_drop.empty()) {
    out += "queue_drop = " + Q(b.queue_drop) + "   # summarize|old|new\n";
  } else {
    out += "# queue_drop = \"summarize\"   # summarize|old|new\n";
  }
  out += Sprintf(
      "ignore_self_messages = %v   # ignore bot echo by returned message_id and configured self user ids\n",
      b.ignore_self_messages);
}

// Writes the tables for self ids, control, routes, pairing and the allowlist. Each header carries
// its full path from bot, so a table does not depend on the one before it.
void renderBotAccess(std::string& out, const BotConfig& b) {
  out += "\n[bot.self_user_ids]\n";
  out += "qq = " + renderStringArray(b.self_user_ids.qq) + "\n";
  out += "feishu = " + renderStringArray(b.self_user_ids.feishu) + "\n";
  out += "weixin = " + renderStringArray(b.self_user_ids.weixin) + "\n";
  out += "\n[bot.control]\n";
  out += Sprintf("enabled = %v   # local loopback HTTP API for status/send; requires Bearer token\n",
                 b.control.enabled);
  // An address of blanks counts as unset here, unlike the settings in [bot], which are tested only
  // for being empty. A nonblank address is written with any blanks around it.
  if (!strings::IsBlank(b.control.addr)) {
    out += "addr = " + Q(b.control.addr) + "\n";
  } else {
    out += "# addr = \"127.0.0.1:37913\"\n";
  }
  if (!strings::IsBlank(b.control.token_env)) {
    out += "token_env = " + Q(b.control.token_env) + "\n";
  } else {
    out += "# token_env = \"KESTRUNE_BOT_CONTROL_TOKEN\"\n";
  }
  // In TOML each [[bot.routes]] header starts a new array element, so it must come before that
  // route's keys. Without routes nothing is written, not even an example.
  for (const BotRouteConfig& r : b.routes) {
    out += "\n[[bot.routes]]\n";
    renderBotRoute(out, r);
  }
  out += "\n[bot.pairing]\n";
  out += Sprintf("enabled = %v\n", b.pairing.enabled);
  // A lifetime of zero or less is treated as unset and leaves the commented example; the pending
  // limit below follows the same rule.
  if (b.pairing.request_ttl_minutes > 0) {
    out += Sprintf("request_ttl_minutes = %d\n", b.pairing.request_ttl_minutes);
  } else {
    out += "# request_ttl_minutes = 60\n";
  }
  if (b.pairing.max_pending_per_platform > 0) {
    out += Sprintf("max_pending_per_platform = %d\n", b.pairing.max_pending_per_platform);
  } else {
    out += "# max_pending_per_platform = 3\n";
  }
  const BotAllowlist& a = b.allowlist;
  out += "\n[bot.allowlist]\n";
  out += Sprintf("enabled = %v\n", a.enabled);
  out += Sprintf("allow_all = %v\n", a.allow_all);
  // The table fixes both the key names and their order in the file, and holds pointers so that the
  // lists are not copied. A new allowlist field needs a row here, or it will be missing from the
  // rendered text.
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"qq_users", &a.qq_users},           {"feishu_users", &a.feishu_users},
      {"weixin_users", &a.weixin_users},   {"qq_approvers", &a.qq_approvers},
      {"feishu_approvers", &a.feishu_approvers}, {"weixin_approvers", &a.weixin_approvers},
      {"qq_admins", &a.qq_admins},         {"feishu_admins", &a.feishu_admins},
      {"weixin_admins", &a.weixin_admins}, {"qq_groups", &a.qq_groups},
      {"feishu_groups", &a.feishu_groups}, {"weixin_groups", &a.weixin_groups}};
  // Empty lists are written too, so each key appears in the file whatever its content.
  for (const auto& [key, list] : lists) out += std::string(key) + " = " + renderStringArray(*list) + "\n";
}

// Writes one table per platform. Apart from the two optional keys of [bot.qq], the keys are
// written even when their values are empty or zero.
void renderBotPlatforms(std::string& out, const BotConfig& b) {
  out += "\n[bot.qq]\n";
  out += Sprintf("enabled = %v\n", b.qq.enabled);
  out += "app_id = " + Q(b.qq.app_id) + "\n";
  out += "app_secret_env = " + Q(b.qq.app_secret_env) + "\n";
  out += Sprintf("sandbox = %v\n", b.qq.sandbox);
  // Written only when set, so a file that never named them stays as it was.
  if (b.qq.private_domain) out += "private_domain = true\n";
  // Zero leaves no line at all, not even a commented one, whereas a negative number would be
  // written.
  if (b.qq.intents != 0) out += Sprintf("intents = %d\n", b.qq.intents);
  const FeishuBotConfig& f = b.feishu;
  out += "\n[bot.feishu]\n";
  out += Sprintf("enabled = %v\n", f.enabled);
  out += "app_id = " + Q(f.app_id) + "\n";
  out += "domain = " + Q(f.domain) + "\n";
  out += "app_secret_env = " + Q(f.app_secret_env) + "\n";
  out += "verification_token = " + Q(f.verification_token) + "\n";
  out += "mode = " + Q(f.mode) + "\n";
  out += Sprintf("webhook_port = %d\n", f.webhook_port);
  out += Sprintf("require_mention = %v\n", f.require_mention);
  out += "\n[bot.weixin]\n";
  out += Sprintf("enabled = %v\n", b.weixin.enabled);
  out += "account_id = " + Q(b.weixin.account_id) + "\n";
  out += "token_env = " + Q(b.weixin.token_env) + "\n";
  out += "api_base = " + Q(b.weixin.api_base) + "\n";
}

// Writes one element of the connections array. The keys up to status appear even when empty; those
// after it appear only when they have something to say.
void renderBotConnection(std::string& out, const BotConnectionConfig& c) {
  out += "\n[[bot.connections]]\n";
  out += "id = " + Q(c.id) + "\n";
  out += "provider = " + Q(c.provider) + "\n";
  out += "domain = " + Q(c.domain) + "\n";
  out += "label = " + Q(c.label) + "\n";
  out += Sprintf("enabled = %v\n", c.enabled);
  out += "status = " + Q(c.status) + "\n";
  // Pointers to the fields let one loop apply the same rule to all of them: an empty text leaves
  // no line. The order here is the order in the file.
  const std::pair<const char*, const std::string*> optional_keys[] = {
      {"model", &c.model},           {"tool_approval_mode", &c.tool_approval_mode},
      {"workspace_root", &c.workspace_root}, {"last_error", &c.last_error},
      {"created_at", &c.created_at}, {"updated_at", &c.updated_at}};
  for (const auto& [key, value] : optional_keys) {
    if (!value->empty()) out += std::string(key) + " = " + Q(*value) + "\n";
  }
  // An empty rendering means there is no credential to write, and testing it first avoids a key
  // without a value, which TOML does not allow.
  if (std::string cred = renderBotCredential(c.credential); !cred.empty()) out += "credential = " + cred + "\n";
  if (!c.session_mappings.empty()) {
    // The mappings are written as a value of this key, without a table header of their own, so
    // they stay inside the current connection.
    out += "session_mappings = " + renderBotSessionMappings(c.session_mappings) + "\n";
  }
}

}  // namespace

// The head must come first: once a [bot.…] header has been written, a bare key such as model would
// belong to that table instead of [bot]. The connections follow the platform tables, in their
// configured order.
void renderBot(std::string& out, const BotConfig& bot) {
  renderBotHead(out, bot);
  renderBotAccess(out, bot);
  renderBotPlatforms(out, bot);
  for (const BotConnectionConfig& c : bot.connections) renderBotConnection(out, c);
  // Leaves a blank line between the bot tables and whatever is appended next.
  out += "\n";
}

// Writes only the keys of one server. The caller must already have written the [[plugins]] header,
// or the keys would land in the table before it. The name is written even when empty; the rest
// appear only when set. The padding before the equals signs is for alignment and means nothing in
// TOML.
void renderPluginKeys(std::string& out, const PluginEntry& p) {
  out += "name    = " + Q(p.name) + "\n";
  if (!p.type.empty()) out += "type    = " + Q(p.type) + "\n";
  if (!p.command.empty()) out += "command = " + Q(p.command) + "\n";
  if (!p.args.empty()) out += "args    = " + renderStringArray(p.args) + "\n";
  if (!p.url.empty()) out += "url     = " + Q(p.url) + "\n";
  if (!p.headers.empty()) out += "headers = " + renderStringMap(p.headers) + "\n";
  if (!p.env.empty()) out += "env     = " + renderStringMap(p.env) + "\n";
  // Zero or less leaves out the explanatory comment along with the key.
  if (p.call_timeout_seconds > 0) {
    out += "# Per-server MCP call timeout; 0 keeps the global/default cap.\n";
    out += Sprintf("call_timeout_seconds = %d\n", p.call_timeout_seconds);
  }
  // The test covers the comment and the key together, so the comment never stands without its
  // setting.
  if (hasPositiveIntMap(p.tool_timeout_seconds)) {
    out += "# Raw MCP tool names with per-tool call timeouts.\n";
    out += "tool_timeout_seconds = " + renderIntMap(p.tool_timeout_seconds) + "\n";
  }
  if (!p.trusted_read_only_tools.empty()) {
    out += "# optional pre-seeded MCP read-only trust; the approval prompt can also remember this\n";
    out += "trusted_read_only_tools = " + renderStringArray(p.trusted_read_only_tools) + "\n";
  }
  // This tests whether a value is present, not whether it is true: a stored false writes
  // "auto_start = false", and only an unset value leaves the line out.
  if (p.auto_start) out += Sprintf("auto_start = %v\n", *p.auto_start);
}

// The two introductory comments are written in any case. The servers follow in list order, each as
// its own array element.
void renderPlugins(std::string& out, const std::vector<PluginEntry>& plugins) {
  out += "# External MCP servers. type: \"stdio\" (default, a subprocess) | \"http\" | \"sse\".\n";
  out += "# ${VAR} / ${VAR:-default} are expanded from the environment in command/args/env/url/headers.\n";
  for (const PluginEntry& p : plugins) {
    out += "\n[[plugins]]\n";
    renderPluginKeys(out, p);
  }
  // The sample entries below appear only when no server is configured. They are all comments, so a
  // file read back from this text still has an empty list.
  if (!plugins.empty()) return;
  out += "# [[plugins]]\n";
  out += "# name    = \"example\"\n";
  out += "# command = \"my-mcp-server\"\n";
  out += "# call_timeout_seconds = 600       # optional per-server MCP call timeout\n";
  out += "# tool_timeout_seconds = { \"generate_video\" = 1800 }   # raw MCP tool names\n";
  out += "# trusted_read_only_tools = [\"search\"]   # optional pre-seeded MCP read-only trust\n";
  out += "# [[plugins]]                                  # a remote server over Streamable HTTP\n";
  out += "# name    = \"stripe\"\n";
  out += "# type    = \"http\"\n";
  out += "# url     = \"https://mcp.stripe.com\"\n";
  out += "# headers = { Authorization = \"Bearer ${STRIPE_KEY}\" }\n";
}

}  // namespace kestrune::config::detail
