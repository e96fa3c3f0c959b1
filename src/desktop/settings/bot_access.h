// The standard bot-settings access: every bot operation of the desktop (the runtime
// status, installs, diagnosis and tests of connections, the bot settings page, the
// bot part of the older settings views and the bot setters) checks it when it begins
// and again before it acts or answers. Bot settings exist only in the global scope
// of an active tab that is not in student mode.
//
// With no active tab the first check grants access with no scope, so the status and
// an install work before any tab is open; that grant holds only while there is still
// no active tab, or while the tab now active would itself pass the first check. An
// operation that began with no tab therefore cannot finish under a student-mode tab
// opened meanwhile.
//
//   auto access = TRY(bots.AuthorizeStandardBotSettingsAccess());   // BotPages (bot_pages.h)
//   ... the work ...
//   TRY(bots.RevalidateStandardBotSettingsAccess(access));
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "desktop/settings/settings_scope.h"

namespace kestrune::config {
struct BotConfig;
class CredentialResolver;
}  // namespace kestrune::config

namespace kestrune::desktop {

// Every lost or missing access; callers find it with Is.
inline const Error kErrBotSettingsUnavailable = Error::New("bot settings unavailable");
// The page's name for that refusal (the error reply's kind): the bots page then says
// it offers no bot settings here, without reading the words.
inline constexpr std::string_view kBotSettingsUnavailableReply = "bot-settings-unavailable";
// kErrBotSettingsUnavailable as every lost access hands it on: in the interface's
// language, kept so a notice turns with the language, and of its kind for the page.
// Is still finds the sentinel in it.
Error BotSettingsUnavailable();

// What the first check grants: the active tab's global scope, or none (no tab).
using BotSettingsAuthority = std::optional<AuthorizedSettingsScope>;

// The bot section of the older settings views, as the settings write path projects
// it: the first check, and the section under the grant it gave. The bot pages
// (BotPages) answer for it.
class LegacyBotSection {
 public:
  virtual Result<BotSettingsAuthority> AuthorizeStandardBotSettingsAccess() const = 0;
  virtual Json ProjectLegacyBotSettings(const BotSettingsAuthority& authority, bool failed,
                                        const config::BotConfig& bot, config::CredentialResolver* resolver) const = 0;

 protected:
  ~LegacyBotSection() = default;
};

}  // namespace kestrune::desktop
