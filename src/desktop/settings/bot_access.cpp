/*
 * Gives each lost or missing bot-settings access one error form, wrapping the sentinel in
 * translated words and a reply kind.
 */
#include "desktop/settings/bot_access.h"

#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

Error BotSettingsUnavailable() {
  return shell::WithReplyKind(i18n::SayKeptKind(i18n::text::kBotSettingsUnavailable, kErrBotSettingsUnavailable),
                              kBotSettingsUnavailableReply);
}

}  // namespace kestrune::desktop
