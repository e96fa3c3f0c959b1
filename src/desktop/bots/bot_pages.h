// What the desktop does with the chat bots for the page: the standard bot-settings
// access every bot operation passes (bot_access.h), the bot settings page and the
// bot setters of the settings pages, the bot runtime's reload and status, and the
// page's methods of adding a connection by scanning a code (bot_connection_installs.h)
// and of diagnosing it and sending it a test message (bot_connection_checks.h), which
// it holds. It owns the seams through which installs and tests reach the platforms;
// the settings scopes, the settings write path and the App lock (the tab registry's
// mutex) stay the App's.
//
//   BotPages& bots = app.bot_pages();
//   TRY(bots.RequireStandardBotSettingsAccess());
//   auto start = TRY(bots.installs().StartBotConnectionInstall(ctx, "weixin", ""));
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "desktop/settings/bot_access.h"
#include "desktop/settings/settings_scope.h"
#include "platform/shell/bridge.h"

namespace kestrune::bot {
struct InboundMessage;
}  // namespace kestrune::bot
namespace kestrune::config {
struct BotConfig;
struct Config;
class CredentialResolver;
}  // namespace kestrune::config

namespace kestrune::desktop {

class BotBridge;
class BotConnectionChecks;
class BotConnectionInstalls;
struct BotConnectionSeams;
struct BotPairingView;
struct BotFeishuWebhookView;
struct BotRuntimeStatusView;
struct BotSettingsPageView;
struct BotSettingsSaveRequest;
class DesktopBotRuntime;
class GuardedTasks;
class SettingsWrites;
class TabRebuildHost;
class TabRegistry;

class BotPages : public LegacyBotSection {
 public:
  // What the App keeps private and lends to the bot pages.
  struct AppParts {
    // The bot runtime's background restarts run there once runtime_started is set.
    GuardedTasks& tasks;
    const std::atomic<bool>& runtime_started;
    // The active tab's facts for a settings scope, for a caller holding the App lock;
    // none without a tab or while it is removed.
    std::function<std::optional<SettingsScopeTabFacts>()> tab_facts_locked;
    // The settings scopes, the rest of the settings write path and the configuration
    // loads.
    SettingsWrites& writes;
    // The boot context the bot runtime is applied in.
    TabRebuildHost& host;
    // The bot bridge: the runtime's status and the connections' hand-overs.
    BotBridge* bots;
    // The bridge's own refresh of the bot runtime, which the bot pages start in the
    // background.
    std::function<void()> refresh_bot_runtime;
  };
  // registry's mutex is the App lock; what the parts refer to must outlive the pages.
  BotPages(TabRegistry& registry, AppParts parts);
  BotPages(const BotPages&) = delete;
  BotPages& operator=(const BotPages&) = delete;
  ~BotPages();

  // The bot settings outside the bot page's own save (bot_pages_setters.cpp), each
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
  Result<BotSettingsAuthority> AuthorizeStandardBotSettingsAccess() const override;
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
                                const config::BotConfig& bot, config::CredentialResolver* resolver) const override;
  // The credentials file loaded into the credential store, then the user
  // configuration read for viewing.
  Result<config::Config> LoadDesktopBotConfig();
  // Reloads the bot settings and restarts the runtime's gateway (bot_pages_runtime.cpp).
  void RefreshBotRuntime(DesktopBotRuntime& runtime);
  // The bound "BotRuntimeStatus": the runtime's view, behind the standard access.
  Result<BotRuntimeStatusView> BotRuntimeStatus();
  // The gateway's callback after a chat changed its approval mode.
  Error PersistRemoteBotToolApprovalMode(const bot::InboundMessage& msg, std::string_view mode);
  // Restarts the bot runtime on a guarded task of its own, once start-up has run.
  void RefreshBotRuntimeAsync();
  // The bot settings page (bot_pages_settings_domain.cpp): the global scope of a tab
  // not in student mode only. A save is checked against the revision the page read
  // and answers with the revision the file has afterwards; nothing is written unless
  // the whole page is valid, and the bot runtime restarts after a write.
  Result<BotSettingsPageView> BotSettings(const SettingsScope& scope);
  Result<BotSettingsPageView> SaveBotSettings(const BotSettingsSaveRequest& request);
  // The pairing requests waiting and the admins of the platforms in use
  // (bot_pages_pairing.cpp); approving one adds its sender to the allowlist under the
  // bot settings' lock path and restarts the bots, refusing one only removes it.
  Result<BotPairingView> BotPairing();
  Result<BotPairingView> ApproveBotPairing(std::string_view code);
  Result<BotPairingView> RefuseBotPairing(std::string_view code);
  // The Feishu/Lark connection that receives its events by webhook
  // (bot_pages_feishu_webhook.cpp), written on the bot settings' lock path; the bots
  // restart on it.
  Result<BotFeishuWebhookView> BotFeishuWebhook();
  Result<BotFeishuWebhookView> SaveBotFeishuWebhook(const BotFeishuWebhookView& view);
  // Where installs and tests reach the platforms, and their clocks; for tests, set
  // before use.
  void SetBotConnectionSeams(BotConnectionSeams seams);
  // Adding a connection by scanning a code, its pending installs and their timers
  // (bot_connection_installs.h).
  BotConnectionInstalls& installs() { return *installs_; }
  // Diagnosing a saved connection and sending it a test message (bot_connection_checks.h).
  BotConnectionChecks& checks() { return *checks_; }

  // The bound methods above by name (the bot setters, the runtime status, the bot
  // settings page, installs, diagnosis and tests), added to m (bot_pages_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  Result<AuthorizedSettingsScope> AuthorizeBotSettingsPageScope(const SettingsScope& requested) const;

  TabRegistry& registry_;
  AppParts parts_;
  std::unique_ptr<BotConnectionSeams> bot_seams_;
  std::unique_ptr<BotConnectionChecks> checks_;
  // Last of the members: its expiry timers are gone (a running one waited for) before
  // anything a timer touches.
  std::unique_ptr<BotConnectionInstalls> installs_;
};

}  // namespace kestrune::desktop
