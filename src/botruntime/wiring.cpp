#include "botruntime/wiring.h"

#include "base/strings.h"

namespace kestrune::botruntime {

using strings::Trimmed;

namespace {

bool isKnownPlatform(std::string_view p) {
  return p == bot::kPlatformQQ || p == bot::kPlatformFeishu || p == bot::kPlatformWeixin;
}

bool legacyEnabled(const config::BotConfig& bot, std::string_view platform) {
  if (platform == bot::kPlatformQQ) return bot.qq.enabled;
  if (platform == bot::kPlatformFeishu) return bot.feishu.enabled;
  if (platform == bot::kPlatformWeixin) return bot.weixin.enabled;
  return false;
}

bool channelHasOverride(const bot::ChannelConfig& c) {
  return !c.model.empty() || !c.tool_approval_mode.empty() || !c.workspace_root.empty();
}

}  // namespace

EnabledPlatformSet EnabledPlatforms(const config::Config* cfg, const std::vector<std::string>& names) {
  EnabledPlatformSet out;
  if (names.empty()) {
    for (const std::string& p : bot::kKnownPlatforms) out.platforms[p] = PlatformConfigured(cfg, p);
    return out;
  }
  for (const std::string& raw : names) {
    std::string name = Trimmed(raw);
    if (name.empty()) continue;
    if (isKnownPlatform(name)) {
      out.platforms[name] = PlatformConfigured(cfg, name);
    } else if (strings::EqualFold(name, "lark")) {
      out.platforms[bot::kPlatformFeishu] = PlatformConfigured(cfg, bot::kPlatformFeishu);
    } else {
      out.unknown.push_back(std::move(name));
    }
  }
  return out;
}

bool PlatformConfigured(const config::Config* cfg, std::string_view platform) {
  if (cfg == nullptr) return false;
  if (legacyEnabled(cfg->bot, platform)) return true;
  for (const config::BotConnectionConfig& c : cfg->bot.connections) {
    if (c.enabled && strings::TrimSpace(c.provider) == platform) return true;
  }
  return false;
}

bool HasEnabledPlatform(const std::map<bot::Platform, bool>& platforms) {
  for (const auto& [_, on] : platforms) {
    if (on) return true;
  }
  return false;
}

size_t AllowlistUserCount(const config::BotAllowlist& a) {
  return a.qq_users.size() + a.feishu_users.size() + a.weixin_users.size() + a.qq_approvers.size() +
         a.feishu_approvers.size() + a.weixin_approvers.size() + a.qq_admins.size() + a.feishu_admins.size() +
         a.weixin_admins.size();
}

std::string ConnectionRuntimeID(const config::BotConnectionConfig& conn) {
  std::string id = Trimmed(conn.id);
  if (!id.empty()) return id;
  std::string provider = Trimmed(conn.provider);
  if (provider.empty()) return "";
  std::string domain = Trimmed(conn.domain);
  return domain.empty() ? provider : provider + "-" + domain;
}

std::string ModelName(const config::Config* cfg, std::string_view explicit_name) {
  if (!strings::IsBlank(explicit_name)) return Trimmed(explicit_name);
  if (cfg == nullptr) return "";
  if (!strings::IsBlank(cfg->bot.model)) return Trimmed(cfg->bot.model);
  return Trimmed(cfg->default_model);
}

std::string normalizeToolApprovalMode(std::string_view mode) {
  const std::string m = strings::ToLower(strings::TrimSpace(mode));
  if (m == "ask" || m == "auto") return m;
  if (m == "yolo" || m == "full" || m == "bypass" || m == "full-access") return "yolo";
  return "";
}

std::string feishuDomainKey(std::string_view domain) {
  return strings::EqualFold(strings::TrimSpace(domain), "lark") ? "lark" : "feishu";
}

std::string firstNonEmptyString(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!strings::IsBlank(v)) return std::string(v);
  }
  return "";
}

std::map<bot::Platform, bot::ChannelConfig> ChannelConfigs(const std::vector<config::BotConnectionConfig>& conns,
                                                           bool with_model, bool with_workspace) {
  std::map<bot::Platform, bot::ChannelConfig> out;
  for (const config::BotConnectionConfig& c : conns) {
    std::string platform = Trimmed(c.provider);
    if (!c.enabled || !isKnownPlatform(platform)) continue;
    bot::ChannelConfig entry;
    if (auto it = out.find(platform); it != out.end()) entry = it->second;
    if (with_model) entry.model = Trimmed(c.model);
    if (with_workspace) entry.workspace_root = Trimmed(c.workspace_root);
    if (std::string mode = normalizeToolApprovalMode(c.tool_approval_mode); !mode.empty()) {
      entry.tool_approval_mode = std::move(mode);
    }
    // An entry that became empty keeps the one stored before: only a connection that
    // still sets something replaces it.
    if (channelHasOverride(entry)) out[platform] = std::move(entry);
  }
  return out;
}

std::map<std::string, bot::ChannelConfig> ConnectionChannelConfigs(
    const std::vector<config::BotConnectionConfig>& conns, bool with_model, bool with_workspace) {
  std::map<std::string, bot::ChannelConfig> out;
  for (const config::BotConnectionConfig& c : conns) {
    std::string id = ConnectionRuntimeID(c);
    if (!c.enabled || id.empty()) continue;
    bot::ChannelConfig entry;
    if (with_model) entry.model = Trimmed(c.model);
    if (with_workspace) {
      entry.workspace_root = Trimmed(c.workspace_root);
      entry.session_mappings = botSessionMappings(c.session_mappings);
    }
    entry.tool_approval_mode = normalizeToolApprovalMode(c.tool_approval_mode);
    if (channelHasOverride(entry) || !entry.session_mappings.empty()) out[id] = std::move(entry);
  }
  return out;
}

std::vector<bot::RouteConfig> RouteConfigs(const std::vector<config::BotRouteConfig>& routes, bool with_model,
                                           bool with_workspace) {
  std::vector<bot::RouteConfig> out;
  for (const config::BotRouteConfig& r : routes) {
    bot::ChannelConfig channel;
    if (with_model) channel.model = Trimmed(r.model);
    if (with_workspace) channel.workspace_root = Trimmed(r.workspace_root);
    channel.tool_approval_mode = normalizeToolApprovalMode(r.tool_approval_mode);
    if (!channelHasOverride(channel)) continue;
    out.push_back(bot::RouteConfig{
        .connection_id = Trimmed(r.connection_id),
        .platform = Trimmed(r.platform),
        .chat_type = Trimmed(r.chat_type),
        .chat_id = Trimmed(r.chat_id),
        .user_id = Trimmed(r.user_id),
        .thread_id = Trimmed(r.thread_id),
        .channel = std::move(channel),
    });
  }
  return out;
}

std::vector<bot::SessionMapping> botSessionMappings(const std::vector<config::BotConnectionSessionMapping>& in) {
  std::vector<bot::SessionMapping> out;
  out.reserve(in.size());
  for (const config::BotConnectionSessionMapping& m : in) {
    out.push_back(bot::SessionMapping{
        .remote_id = Trimmed(m.remote_id),
        .session_id = Trimmed(m.session_id),
        .session_source = Trimmed(m.session_source),
        .chat_type = Trimmed(m.chat_type),
        .user_id = Trimmed(m.user_id),
        .thread_id = Trimmed(m.thread_id),
        .scope = Trimmed(m.scope),
        .workspace_root = Trimmed(m.workspace_root),
        .updated_at = Trimmed(m.updated_at),
    });
  }
  return out;
}

}  // namespace kestrune::botruntime
