// The checks of a saved bot connection, for the bot pages: the offline diagnosis and
// a test message through its platform, which remembers the chat it reached on the
// connection. Both pass the bot pages' standard bot-settings access and check it
// again before they answer; the seams where a test reaches the platforms are the bot
// pages'.
//
//   BotConnectionChecks& checks = app.bot_pages().checks();
//   BotConnectionDiagnostic d = TRY(checks.DiagnoseBotConnection("weixin-weixin"));
//   BotConnectionDiagnostic t = TRY(checks.TestBotConnection(ctx, "weixin-weixin", ""));
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/settings/bot_access.h"

namespace kestrune::bot {
struct SendResult;
}  // namespace kestrune::bot
namespace kestrune::config {
struct BotConnectionConfig;
struct Config;
}  // namespace kestrune::config

namespace kestrune::desktop {

class BotPages;
struct BotConnectionDiagnostic;
struct BotConnectionSeams;
class SettingsWrites;

class BotConnectionChecks {
 public:
  // bots gives the standard bot-settings access and the bot config load, writes the
  // bot settings' lock, seams where a test reaches the platforms and the clock. All
  // of them must outlive it.
  BotConnectionChecks(BotPages& bots, SettingsWrites& writes, const BotConnectionSeams& seams);
  BotConnectionChecks(const BotConnectionChecks&) = delete;
  BotConnectionChecks& operator=(const BotConnectionChecks&) = delete;

  // The offline check of a saved connection and a test message through its platform
  // (bot_connection_checks.cpp); errors only for a lost access.
  Result<BotConnectionDiagnostic> DiagnoseBotConnection(std::string_view connection_id);
  Result<BotConnectionDiagnostic> TestBotConnection(const Context& ctx, std::string_view connection_id,
                                                    std::string_view target);

 private:
  Result<BotConnectionDiagnostic> TestBotConnectionChecked(const Context& ctx,
                                                           const BotSettingsAuthority& authority,
                                                           std::string_view id, std::string_view target);
  Result<bot::SendResult> SendBotTestMessage(const Context& ctx, const config::Config& cfg,
                                             const config::BotConnectionConfig& conn,
                                             const std::string& target);
  Error RememberBotConnectionRemote(const BotSettingsAuthority& authority, std::string_view id,
                                    std::string_view remote);

  BotPages& bots_;
  SettingsWrites& writes_;
  const BotConnectionSeams& seams_;
};

}  // namespace kestrune::desktop
