// The bot settings the settings pages change one at a time: a connection's tool
// approval and the bot platforms' secrets. Both pass the standard bot access check, so
// a student-mode tab reaches neither, and both write under the bot settings' own lock
// path. A secret is held only by the credential store; it never reaches the
// configuration file, an error text, a log record or an answer.
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/strings.h"
#include "base/timeutil.h"
#include "config/credentials.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/bots/bot_settings.h"
#include "desktop/core/crash_guard.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/settings/settings_scope.h"
#include "desktop/settings/settings_writes.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

std::string BotSettingsNowRFC3339() {
  return FormatRFC3339(SystemClock().Now().UTC().Truncate(std::chrono::seconds(1)));
}

}  // namespace

Error BotPages::SetBotSettings(const Json& /*settings*/) {
  // The whole section is written by the bot page's own save only; this older path
  // would overwrite connections and their session mappings wholesale.
  TRY(AuthorizeStandardBotSettingsAccess());
  return i18n::SayKeptError(i18n::text::kLegacyBotSettingsWriteUnavailable);
}

Error BotPages::SetBotConnectionToolApprovalMode(std::string_view connection_id, std::string_view mode) {
  std::optional<AuthorizedSettingsScope> scope = TRY(AuthorizeStandardBotSettingsAccess());
  const std::string id = strings::Trimmed(connection_id);
  const std::string normalized = TRY(ValidatedBotToolApprovalMode(mode));
  std::string runtime_id;
  auto edit = [&](config::Config& cfg) -> Error {
    for (auto& c : cfg.bot.connections) {
      const std::string rid = ConnectionRuntimeID(c);
      // A blank id names no connection, not the first one stored without an id.
      if (id.empty() || (c.id != id && rid != id)) continue;
      c.tool_approval_mode = normalized;
      c.updated_at = BotSettingsNowRFC3339();
      runtime_id = rid;
      return {};
    }
    return i18n::SayKeptError(i18n::text::kErrBotConnectionNotFoundFmt, id);
  };
  auto hand_over = [&] { parts_.bots->UpdateConnectionToolApprovalMode(runtime_id, normalized); };
  return parts_.writes.WithBotSettingsConfigLock(scope ? &*scope : nullptr, true, nullptr, edit,
                                                          {hand_over});
}

Error BotPages::SetBotSecret(std::string_view env_name, std::string_view value) {
  std::optional<AuthorizedSettingsScope> scope = TRY(AuthorizeStandardBotSettingsAccess());
  const std::string name = strings::Trimmed(env_name);
  if (name.empty()) return i18n::SayKeptError(i18n::text::kErrBotSecretEnvEmpty);
  TRY(parts_.writes.WithBotSettingsConfigLock(
      scope ? &*scope : nullptr, false, nullptr,
      [&](config::Config& cfg) -> Error {
        if (!BotSecretEnvAllowed(&cfg, name))
          return i18n::SayKeptError(i18n::text::kErrBotSecretEnvNotAllowed);
        // Stored as sent: the store refuses a line break itself, naming only the variable.
        auto stored = config::SetCredential(name, value);
        return stored ? Error() : stored.error();
      },
      {}));
  RefreshBotRuntimeAsync();
  return {};
}

Error BotPages::ClearBotSecret(std::string_view env_name) {
  std::optional<AuthorizedSettingsScope> scope = TRY(AuthorizeStandardBotSettingsAccess());
  const std::string name = strings::Trimmed(env_name);
  if (name.empty()) return i18n::SayKeptError(i18n::text::kErrBotSecretEnvEmpty);
  TRY(parts_.writes.WithBotSettingsConfigLock(
      scope ? &*scope : nullptr, false, nullptr,
      [&](config::Config& cfg) -> Error {
        if (!BotSecretEnvAllowed(&cfg, name))
          return i18n::SayKeptError(i18n::text::kErrBotSecretEnvNotAllowed);
        return config::RemoveCredential(name);
      },
      {}));
  RefreshBotRuntimeAsync();
  return {};
}

void BotPages::RefreshBotRuntimeAsync() {
  // Before start-up the runtime's own first refresh reads the new secret.
  if (!parts_.runtime_started) return;
  parts_.tasks.Go("refreshBotRuntime", [this] { parts_.refresh_bot_runtime(); });
}

}  // namespace kestrune::desktop
