// The bot pages' side of the bot settings page: reading it and saving it against the
// revision it was read at. A save holds the settings writers' locks in their one
// order (the scope's stripe, the settings write lock, the appearance fence, the App
// read lock, the user file's lock) and answers with the revision of the bytes the
// file holds afterwards, so the next read agrees with it even when the file kept
// hand-written comments.

#include "base/strings.h"
#include "config/credentials.h"
#include "config/roots.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/bots/bot_settings_domain.h"
#include "desktop/settings/bot_access.h"
#include "desktop/settings/settings_appearance.h"
#include "desktop/settings/settings_appearance_storage_unix.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_mutation_payload.h"
#include "desktop/settings/settings_snapshots.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/settings_write.h"
#include "event/event.h"

namespace kestrune::desktop {

Result<AuthorizedSettingsScope> BotPages::AuthorizeBotSettingsPageScope(
    const SettingsScope& requested) const {
  AuthorizedSettingsScope scope = TRY(parts_.writes.AuthorizeSettingsScope(requested));
  if (scope.student_mode) return Fail(BotSettingsUnavailable());
  if (scope.kind != "global") return Fail(SettingsScopeUnavailable());
  return scope;
}

Result<BotSettingsPageView> BotPages::BotSettings(const SettingsScope& requested) {
  AuthorizedSettingsScope scope = TRY(AuthorizeBotSettingsPageScope(requested));
  // Into the credential store, not the environment: the secret flags read both.
  config::Credentials().LoadFile(config::UserCredentialsPath());
  SettingsDomainState state = TRY(LoadSettingsDomainState());
  TRY(parts_.writes.RevalidateSettingsScope(scope));
  return BuildBotSettingsPageView(scope.id, state.revision, &state.cfg);
}

Result<BotSettingsPageView> BotPages::SaveBotSettings(const BotSettingsSaveRequest& request) {
  AuthorizedSettingsScope scope = TRY(AuthorizeBotSettingsPageScope(request.scope));
  const std::string expected = strings::Trimmed(request.expected_revision);
  if (!ValidSettingsRevision(expected)) return Fail(SettingsRevisionConflict());
  config::Credentials().LoadFile(config::UserCredentialsPath());

  BotSettingsPageView view;
  TRY(parts_.writes.WithSettingsWriterLocks(
      scope, scope.id, BotSettingsConfigurationUnavailable(), [&](const std::string& path) -> Error {
        DesktopAppearanceConfigState state = TRY(LoadDesktopAppearanceConfigState(path));
        if (state.revision != expected) return SettingsRevisionConflict();
        DesktopUserConfig loaded =
            TRY(parts_.writes.LoadDesktopUserConfigForMutationLockedAtRoot(scope.workspace_root));
        const std::string now = BotConnectionNow(*bot_seams_);
        TRY(ApplyBotSettingsEditable(&loaded.config, request.settings, now));
        TRY(parts_.writes.SaveDesktopUserConfig(loaded.config, loaded.path));
        // The bytes as written: an edit keeps the user's comments, so they differ from
        // the rendering.
        Result<std::string> saved = ReadDesktopAppearanceConfigFile(loaded.path);
        const std::string revision =
            saved ? AppearanceRevision(*saved, true) : AppearanceRevisionOfRendering(loaded.config);
        view = BuildBotSettingsPageView(scope.id, revision, &loaded.config);
        return {};
      }));
  RefreshBotRuntimeAsync();
  return view;
}

}  // namespace kestrune::desktop
