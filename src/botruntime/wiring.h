// The reading half of the bot runtime: turns the [bot] section of the settings into
// the pieces the chat gateway is built from — which platforms are on, the channel
// overrides per platform, per connection and per route, the bot's model and the
// runtime identifier of a connection. Everything here reads a Config and returns
// fresh values; nothing keeps state or writes the settings.
//
//   auto enabled = botruntime::EnabledPlatforms(&cfg, {}).platforms;
//   gw.channels = botruntime::ChannelConfigs(cfg.bot.connections, true, true);
//   gw.connection_channels = botruntime::ConnectionChannelConfigs(cfg.bot.connections, true, true);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bot/types.h"
#include "config/config.h"

namespace kestrune::botruntime {

struct EnabledPlatformSet {
  // A named platform may map to false: named, but not configured.
  std::map<bot::Platform, bool> platforms;
  // Names that are no platform, trimmed, in the order given.
  std::vector<std::string> unknown;
};

// With no names, all three platforms, each mapped to PlatformConfigured. Otherwise
// "qq", "feishu" and "weixin" (exact, after trimming) and "lark" in any case (for
// "feishu") are taken; blank names are skipped.
EnabledPlatformSet EnabledPlatforms(const config::Config* cfg, const std::vector<std::string>& names);

// Whether the platform's legacy section is enabled, or some enabled connection has
// that provider. False for no configuration.
bool PlatformConfigured(const config::Config* cfg, std::string_view platform);
bool HasEnabledPlatform(const std::map<bot::Platform, bool>& platforms);

// The entries of the user, approver and admin lists of all platforms; groups are
// chats, not people, and are not counted.
size_t AllowlistUserCount(const config::BotAllowlist& allowlist);

// The trimmed id; else provider-domain; else the provider alone; "" without provider.
// It names the connection's binding, its override and its remembered chats.
std::string ConnectionRuntimeID(const config::BotConnectionConfig& conn);

// The trimmed explicit name; else bot.model; else default_model.
std::string ModelName(const config::Config* cfg, std::string_view explicit_name);

// "ask" and "auto" as they are; "yolo", "full", "bypass", "full-access" as "yolo";
// anything else "" (no override). Blanks and letter case are ignored.
std::string normalizeToolApprovalMode(std::string_view mode);

// "lark" for a domain of "lark" in any case, else "feishu".
std::string feishuDomainKey(std::string_view domain);

// The first value that is not blank, unchanged; "" when there is none.
std::string firstNonEmptyString(std::initializer_list<std::string_view> values);

// Per platform, over the enabled connections in order: the last one's model and
// workspace win (even when empty, as long as some field stays set), an approval
// mode holds until a later connection sets another. Empty when nothing is set.
std::map<bot::Platform, bot::ChannelConfig> ChannelConfigs(const std::vector<config::BotConnectionConfig>& conns,
                                                           bool with_model, bool with_workspace);

// Per connection runtime id, with the connection's remembered chats (trimmed); a
// later connection of the same id replaces an earlier one.
std::map<std::string, bot::ChannelConfig> ConnectionChannelConfigs(
    const std::vector<config::BotConnectionConfig>& conns, bool with_model, bool with_workspace);

// The routes that override something, their selectors trimmed, in order.
std::vector<bot::RouteConfig> RouteConfigs(const std::vector<config::BotRouteConfig>& routes, bool with_model,
                                           bool with_workspace);

// Each mapping with every field trimmed.
std::vector<bot::SessionMapping> botSessionMappings(const std::vector<config::BotConnectionSessionMapping>& in);

}  // namespace kestrune::botruntime
