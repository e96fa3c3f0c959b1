// What the desktop does with the chat bots for the page: the standard bot-settings
// access every bot operation passes (bot_access.h), the bot settings page and the
// bot setters of the settings pages, the bot runtime's reload and status, and adding
// a connection by scanning a code, diagnosing it and sending it a test message. It
// owns the pending installs, their expiry timers and the seams through which installs
// and tests reach the platforms; the settings scopes, the settings write path and the
// App lock (the tab registry's mutex) stay the App's.
//
//   BotPages& bots = app.bot_pages();
//   auto start = TRY(bots.StartBotConnectionInstall(ctx, "weixin", ""));
//   auto poll = TRY(bots.PollBotConnectionInstall(ctx, start.install_id));  // until poll.done
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/bot_access.h"
#include "desktop/settings_scope.h"
#include "platform/shell/bridge.h"

namespace kestrune {
class Clock;
class TimerQueue;
}  // namespace kestrune
namespace kestrune::bot {
struct InboundMessage;
struct SendResult;
}  // namespace kestrune::bot
namespace kestrune::bot::weixin {
struct LoginResult;
}  // namespace kestrune::bot::weixin
namespace kestrune::config {
struct BotConfig;
struct BotConnectionConfig;
struct Config;
class CredentialResolver;
}  // namespace kestrune::config

namespace kestrune::desktop {

class App;
struct BotConnectionDiagnostic;
struct BotConnectionSeams;
struct BotConnectionView;
struct BotInstallPollResult;
struct BotInstallSession;
struct BotInstallStartResult;
struct BotRuntimeStatusView;
struct BotSettingsPageView;
struct BotSettingsSaveRequest;
class DesktopBotRuntime;
class GuardedTasks;
class TabRegistry;

class BotPages {
 public:
  // What the App keeps private and lends to the bot pages.
  struct AppParts {
    // The bot runtime's background restarts run there once runtime_started is set.
    GuardedTasks& tasks;
    const std::atomic<bool>& runtime_started;
    // The active tab's facts for a settings scope, for a caller holding the App lock;
    // none without a tab or while it is removed.
    std::function<std::optional<SettingsScopeTabFacts>()> tab_facts_locked;
  };
  // app gives the settings scopes, the rest of the settings write path, the
  // configuration loads, the boot context and the bot bridge; registry's mutex is the
  // App lock.
  BotPages(App& app, TabRegistry& registry, AppParts parts);
  BotPages(const BotPages&) = delete;
  BotPages& operator=(const BotPages&) = delete;
  ~BotPages();

  // The bot settings outside the bot page's own save (settings_bots_app.cpp), each
  // refused with "bot settings unavailable" from a student-mode tab. The whole-section
  // write is always refused; a connection's tool approval is saved and handed to the
  // running gateway; a secret goes only to the credential store, under a name the bot
  // configuration refers to, and the bot runtime restarts in the background to read it.
  Error SetBotSettings(const Json& settings);
  Error SetBotConnectionToolApprovalMode(std::string_view connection_id, std::string_view mode);
  Error SetBotSecret(std::string_view env_name, std::string_view value);
  Error ClearBotSecret(std::string_view env_name);
  // The standard bot-settings access (bot_access.h). No scope and no error without a
  // live active tab; otherwise the active tab's global scope, which must not be in
  // student mode (kErrBotSettingsUnavailable).
  Result<BotSettingsAuthority> AuthorizeStandardBotSettingsAccess() const;
  Error RequireStandardBotSettingsAccess() const;
  // The later checks; the locked one with the App lock held for reading or writing.
  Error RevalidateStandardBotSettingsAccessLocked(const BotSettingsAuthority& authority) const;
  Error RevalidateStandardBotSettingsAccess(const BotSettingsAuthority& authority) const;
  // Runs op under the App read lock once the locked check passed, so the active tab
  // cannot change meanwhile; op must be bounded and must not take the App lock.
  Error WithStandardBotSettingsReadLease(const BotSettingsAuthority& authority,
                                         const std::function<Error()>& op) const;
  // The bot section of the older settings views: the empty one when the first check
  // failed or the grant no longer holds (checked under the App read lock, held while
  // the view is built), else the configuration's.
  Json ProjectLegacyBotSettings(const BotSettingsAuthority& authority, bool failed,
                                const config::BotConfig& bot, config::CredentialResolver* resolver) const;
  // The credentials file loaded into the credential store, then the user
  // configuration read for viewing.
  Result<config::Config> LoadDesktopBotConfig();
  // Reloads the bot settings and restarts the runtime's gateway (bot_runtime_app.cpp).
  void RefreshBotRuntime(DesktopBotRuntime& runtime);
  // The bound "BotRuntimeStatus": the runtime's view, behind the standard access.
  Result<BotRuntimeStatusView> BotRuntimeStatus();
  // The gateway's callback after a chat changed its approval mode.
  Error PersistRemoteBotToolApprovalMode(const bot::InboundMessage& msg, std::string_view mode);
  // Restarts the bot runtime on a guarded task of its own, once start-up has run.
  void RefreshBotRuntimeAsync();
  // The bot settings page (bot_settings_domain_app.cpp): the global scope of a tab
  // not in student mode only. A save is checked against the revision the page read
  // and answers with the revision the file has afterwards; nothing is written unless
  // the whole page is valid, and the bot runtime restarts after a write.
  Result<BotSettingsPageView> BotSettings(const SettingsScope& scope);
  Result<BotSettingsPageView> SaveBotSettings(const BotSettingsSaveRequest& request);
  // Adding a connection by scanning a code (bot_connection_install_app.cpp, WeChat;
  // bot_feishu_registration_app.cpp, Feishu/Lark). Each passes the standard bot
  // access first and last; a lost access cancels the install and answers "bot
  // settings unavailable". Every other outcome is a result with a status.
  Result<BotInstallStartResult> StartBotConnectionInstall(const Context& ctx, std::string_view provider,
                                                          std::string_view domain);
  Result<BotInstallPollResult> PollBotConnectionInstall(const Context& ctx, std::string_view install_id);
  Error CancelBotConnectionInstall(std::string_view install_id);
  // The offline check of a saved connection and a test message through its platform
  // (bot_connection_diagnosis_app.cpp); errors only for a lost access.
  Result<BotConnectionDiagnostic> DiagnoseBotConnection(std::string_view connection_id);
  Result<BotConnectionDiagnostic> TestBotConnection(const Context& ctx, std::string_view connection_id,
                                                    std::string_view target);
  // Where installs and tests reach the platforms, and their clocks; for tests, set
  // before use.
  void SetBotConnectionSeams(BotConnectionSeams seams);
  // Runs the expiry timers of pending installs that the timers' clock has reached;
  // for tests over a FakeClock.
  void SettleBotInstallTimers();

  // The bound methods above by name (the bot setters, the runtime status, the bot
  // settings page, installs, diagnosis and tests), added to m (app_methods_bots.cpp).
  void AddMethods(shell::Methods& m);

 private:
  Result<AuthorizedSettingsScope> AuthorizeBotSettingsPageScope(const SettingsScope& requested) const;
  const Clock& BotConnectionClock() const;
  // Now in UTC, RFC 3339 with whole seconds.
  std::string BotConnectionNow() const;
  struct BotInstallClaim;  // bot_connection_install_app.cpp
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
  Result<BotConnectionDiagnostic> TestBotConnectionChecked(const Context& ctx,
                                                           const BotSettingsAuthority& authority,
                                                           std::string_view id, std::string_view target);
  Result<bot::SendResult> SendBotTestMessage(const Context& ctx, const config::Config& cfg,
                                             const config::BotConnectionConfig& conn,
                                             const std::string& target);
  Error RememberBotConnectionRemote(const BotSettingsAuthority& authority, std::string_view id,
                                    std::string_view remote);

  App& app_;
  TabRegistry& registry_;
  AppParts parts_;
  std::unique_ptr<BotConnectionSeams> bot_seams_;
  std::map<std::string, std::shared_ptr<BotInstallSession>> bot_installs_;  // under the App lock
  // Made under the App lock held for writing on the first install. Last of the
  // members, so it is gone (its running timer waited for) before anything a timer
  // touches.
  std::unique_ptr<TimerQueue> bot_install_timers_;
};

}  // namespace kestrune::desktop
