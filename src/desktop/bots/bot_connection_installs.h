// Adding a bot connection by scanning a code, for the bot pages: the pending installs
// (WeChat and Feishu/Lark), their expiry timers and the commit of a confirmed install
// into the bot settings. Every install passes the bot pages' standard bot-settings
// access first and last; the pending installs live under the App lock (the tab
// registry's mutex), and the seams where installs reach the platforms are the bot
// pages'.
//
//   BotConnectionInstalls& installs = app.bot_pages().installs();
//   auto start = TRY(installs.StartBotConnectionInstall(ctx, "weixin", ""));
//   auto poll = TRY(installs.PollBotConnectionInstall(ctx, start.install_id));  // until poll.done
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/settings/bot_access.h"

namespace kestrune {
class TimerQueue;
}  // namespace kestrune
namespace kestrune::bot::weixin {
struct LoginResult;
}  // namespace kestrune::bot::weixin
namespace kestrune::config {
struct BotConnectionConfig;
struct Config;
}  // namespace kestrune::config

namespace kestrune::desktop {

class BotPages;
struct BotConnectionSeams;
struct BotConnectionView;
struct BotInstallPollResult;
struct BotInstallSession;
struct BotInstallStartResult;
class SettingsWrites;
class TabRegistry;

class BotConnectionInstalls {
 public:
  // bots gives the standard bot-settings access and the bot runtime's restart, writes
  // the bot settings' lock, seams where installs reach the platforms and their clocks;
  // registry's mutex is the App lock. All of them must outlive it.
  BotConnectionInstalls(TabRegistry& registry, BotPages& bots, SettingsWrites& writes,
                        const BotConnectionSeams& seams);
  BotConnectionInstalls(const BotConnectionInstalls&) = delete;
  BotConnectionInstalls& operator=(const BotConnectionInstalls&) = delete;
  ~BotConnectionInstalls();

  // Adding a connection by scanning a code (bot_connection_installs.cpp, WeChat;
  // bot_connection_installs_feishu_registration.cpp, Feishu/Lark). Each passes the standard bot
  // access first and last; a lost access cancels the install and answers "bot
  // settings unavailable". Every other outcome is a result with a status.
  Result<BotInstallStartResult> StartBotConnectionInstall(const Context& ctx, std::string_view provider,
                                                          std::string_view domain);
  Result<BotInstallPollResult> PollBotConnectionInstall(const Context& ctx, std::string_view install_id);
  Error CancelBotConnectionInstall(std::string_view install_id);
  // The verification code a pending WeChat install asked for (status
  // "need_verifycode"), as the person typed it; the next poll sends it.
  Error SubmitBotConnectionInstallCode(std::string_view install_id, std::string_view code);
  // Runs the expiry timers of pending installs that the timers' clock has reached;
  // for tests over a FakeClock.
  void SettleBotInstallTimers();

 private:
  struct BotInstallClaim;  // bot_connection_installs.cpp
  // The registry, each under the App lock held for writing (the Locked form: by the
  // caller).
  Error StoreBotInstallSession(const std::string& id, const std::shared_ptr<BotInstallSession>& s);
  Result<BotInstallClaim> ClaimBotInstallSession(const std::string& id);
  void ReleaseBotInstallSession(const std::string& id, const std::shared_ptr<BotInstallSession>& s);
  void CancelBotInstallSession(const std::string& id, const BotInstallSession* expected);
  void CancelBotInstallSessionLocked(const std::string& id, const BotInstallSession* expected);
  Result<BotInstallStartResult> StartWeixinConnectionInstall(const Context& ctx,
                                                             const BotSettingsAuthority& authority);
  Result<BotInstallPollResult> PollWeixinConnectionInstall(const Context& ctx, const std::string& id,
                                                           const std::shared_ptr<BotInstallSession>& s);
  std::string FeishuRegistrationBase(std::string_view domain) const;
  Result<BotInstallStartResult> StartFeishuConnectionInstall(const Context& ctx, std::string_view domain,
                                                             const BotSettingsAuthority& authority);
  Result<BotInstallPollResult> PollFeishuConnectionInstall(const Context& ctx, const std::string& id,
                                                           const std::shared_ptr<BotInstallSession>& s);
  Result<BotInstallPollResult> CommitRegisteredFeishuApp(const std::string& id,
                                                         const std::shared_ptr<BotInstallSession>& s,
                                                         std::string_view poll_domain, const Json& body,
                                                         const std::string& client_id,
                                                         std::string client_secret);
  // Writes the connection under the bot settings' lock once the install is still the
  // claimed one; the credential is {name, secret} or empty.
  Result<BotConnectionView> CommitInstalledBotConnection(const std::string& id,
                                                         const std::shared_ptr<BotInstallSession>& s,
                                                         const bot::weixin::LoginResult* login,
                                                         const std::function<void(config::Config&)>& edit,
                                                         const std::vector<std::string>& credential,
                                                         config::BotConnectionConfig record);
  Result<BotInstallPollResult> BotInstallCommitOutcome(const std::string& id,
                                                       Result<BotConnectionView> committed,
                                                       std::string_view message);

  TabRegistry& registry_;
  BotPages& bots_;
  SettingsWrites& writes_;
  const BotConnectionSeams& seams_;
  std::map<std::string, std::shared_ptr<BotInstallSession>> bot_installs_;  // under the App lock
  // Made under the App lock held for writing on the first install. Last of the
  // members, so it is gone (its running timer waited for) before anything a timer
  // touches.
  std::unique_ptr<TimerQueue> bot_install_timers_;
};

}  // namespace kestrune::desktop
