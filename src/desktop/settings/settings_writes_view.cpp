// The settings views of SettingsWrites: what the moment adds to the configuration
// (the active tab's model, controller and mode, the workspace root, the user file).
#include <functional>
#include <memory>
#include <shared_mutex>

#include "config/accessors.h"
#include "config/credentials.h"
#include "control/session_api.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/settings/bot_access.h"
#include "desktop/settings/settings_scope.h"
#include "desktop/settings/settings_view.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

Json SettingsWrites::Settings() {
  if (owners_.appearance->EnsureStartupRecovery()) return SettingsZeroView();
  Result<BotSettingsAuthority> bot_access = options_.bot_pages().AuthorizeStandardBotSettingsAccess();
  Result<DesktopUserConfig> loaded = LoadDesktopUserConfigForView();
  const std::string root = owners_.workspace_files.ActiveWorkspaceRoot();
  if (!loaded) return SettingsFallbackView(root);
  SettingsViewFacts facts;
  facts.workspace_root = root;
  facts.bot_access = false;  // the bot section is projected below, checked again
  facts.config_path = loaded->path;
  auto [tab, ctrl] = registry_.TabAndCtrlByID("");
  if (tab) {
    facts.has_tab = true;
    if (ctrl) {
      facts.ctrl_label = ctrl->Label();
      facts.auto_approve_tools = ctrl->ApprovalsGroup().AutoApproveTools();
    }
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    facts.tab_model = tab->settings.model;
  }
  // One resolver for every provider, preset and bot view of this call.
  std::unique_ptr<config::CredentialResolver> resolver = config::NewCredentialResolverForRoot(root);
  Json view = SettingsViewFromConfig(facts, loaded->config, resolver.get());
  view["bot"] = options_.bot_pages().ProjectLegacyBotSettings(bot_access ? *bot_access : BotSettingsAuthority(),
                                                     !bot_access, loaded->config.bot, resolver.get());
  return view;
}

namespace {

// The defaults, where the settings cannot be read, in the language the back end
// speaks: a file that does not load (one half edited by hand) names no language to
// turn to, so the window keeps the one it shares with the back end rather than
// turning to the system's alone. Where it was the workspace's file that did not
// load, the user's own still names the language, which the back end takes with the
// window (follow).
Json UnreadStartupSettings(bool own_file_read, const std::function<void(std::string_view)>& follow = nullptr) {
  Json view = DesktopStartupSettingsFromConfig(nullptr);
  std::string language(i18n::ActiveLanguage());
  if (own_file_read) {
    if (Result<std::string> own = LoadUserDesktopLanguage()) {
      language = std::move(*own);
      if (follow) follow(language);
    }
  }
  view["desktopLanguage"] = language;
  return view;
}

}  // namespace

Json SettingsWrites::DesktopStartupSettings() {
  if (owners_.appearance->EnsureStartupRecovery()) return UnreadStartupSettings(false);
  Result<BotSettingsAuthority> bot_access = options_.bot_pages().AuthorizeStandardBotSettingsAccess();
  Result<DesktopUserConfig> loaded = LoadDesktopUserConfigForView();
  if (!loaded) return UnreadStartupSettings(true, options_.follow_desktop_language);
  Json view = DesktopStartupSettingsFromConfig(&loaded->config);
  // The page takes its window's language from this answer; the back end takes the same.
  if (options_.follow_desktop_language) options_.follow_desktop_language(config::DesktopLanguage(loaded->config));
  std::unique_ptr<config::CredentialResolver> resolver =
      config::NewCredentialResolverForRoot(owners_.workspace_files.ActiveWorkspaceRoot());
  view["bot"] = options_.bot_pages().ProjectLegacyBotSettings(bot_access ? *bot_access : BotSettingsAuthority(),
                                                     !bot_access, loaded->config.bot, resolver.get());
  return view;
}

}  // namespace kestrune::desktop
