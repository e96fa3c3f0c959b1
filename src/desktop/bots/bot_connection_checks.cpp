// The diagnosis and test of a saved bot connection. Both pass the standard
// bot-settings access and check it again before they answer; every other outcome is
// a record, never an error. The test send runs under the standard read lease, and a
// sent test remembers its chat on the connection it tested, so the next test can go
// there without asking.
#include "base/strings.h"
#include "desktop/bots/bot_connection_checks.h"
#include "desktop/bots/bot_connection_diagnosis.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/settings/settings_writes.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

constexpr std::chrono::seconds kBotTestSendTimeout{15};

// Stands for "no connection has that id" inside the remembering edit, so nothing is
// written then.
const Error kErrBotRememberTargetGone = Error::New("bot connection to remember the test target on is gone");

const config::BotConnectionConfig* FindBotConnection(const config::Config& cfg, std::string_view id) {
  for (const auto& c : cfg.bot.connections)
    if (c.id == id) return &c;
  return nullptr;
}

}  // namespace

BotConnectionChecks::BotConnectionChecks(BotPages& bots, SettingsWrites& writes,
                                         const BotConnectionSeams& seams)
    : bots_(bots), writes_(writes), seams_(seams) {}

Result<BotConnectionDiagnostic> BotConnectionChecks::DiagnoseBotConnection(std::string_view id) {
  BotSettingsAuthority authority = TRY(bots_.AuthorizeStandardBotSettingsAccess());
  const Time now = BotConnectionClock(seams_).Now();
  BotConnectionDiagnostic out;
  if (Result<config::Config> cfg = bots_.LoadDesktopBotConfig(); !cfg) {
    out = BuildBotConnectionDiagnostic(nullptr, id, "error", "config", "config_load_failed",
                                       i18n::SaidCause(cfg.error()), true, now);
  } else if (const config::BotConnectionConfig* conn = FindBotConnection(*cfg, id); !conn) {
    out = BuildBotConnectionDiagnostic(nullptr, id, "missing", "config", "connection_missing", std::string(i18n::Say(i18n::text::kBotConnectionMissing)),
                                       true, now);
  } else {
    out = DiagnoseBotConnectionRecord(*conn, now);
  }
  TRY(bots_.RevalidateStandardBotSettingsAccess(authority));
  return out;
}

Result<BotConnectionDiagnostic> BotConnectionChecks::TestBotConnection(const Context& ctx,
                                                                       std::string_view id,
                                                                       std::string_view target) {
  BotSettingsAuthority authority = TRY(bots_.AuthorizeStandardBotSettingsAccess());
  BotConnectionDiagnostic out = TRY(TestBotConnectionChecked(ctx, authority, id, target));
  TRY(bots_.RevalidateStandardBotSettingsAccess(authority));
  return out;
}

Result<BotConnectionDiagnostic> BotConnectionChecks::TestBotConnectionChecked(
    const Context& ctx, const BotSettingsAuthority& authority, std::string_view raw_id,
    std::string_view raw_target) {
  const Time now = BotConnectionClock(seams_).Now();
  Result<config::Config> cfg = bots_.LoadDesktopBotConfig();
  if (!cfg)
    return BuildBotConnectionDiagnostic(nullptr, raw_id, "error", "config", "config_load_failed",
                                        i18n::SaidCause(cfg.error()), true, now);
  const std::string id = strings::Trimmed(raw_id);
  const config::BotConnectionConfig* found = nullptr;
  for (const auto& c : cfg->bot.connections) {
    if (strings::TrimSpace(c.id) != id) continue;
    found = &c;
    break;
  }
  if (!found)
    return BuildBotConnectionDiagnostic(nullptr, raw_id, "missing", "config", "connection_missing",
                                        std::string(i18n::Say(i18n::text::kBotConnectionMissing)), true, now);
  const config::BotConnectionConfig conn = *found;
  std::string target = strings::Trimmed(raw_target);
  if (target.empty()) target = FirstSessionRemoteID(conn.session_mappings);
  auto record = [&](std::string_view status, std::string_view phase, std::string_view code,
                    std::string_view message, bool report) {
    return BuildBotConnectionDiagnostic(&conn, id, status, phase, code, message, report, now);
  };
  if (conn.provider != "feishu" && conn.provider != "weixin")
    return record("warning", "send", "test_send_unsupported",
                  std::string(i18n::Say(i18n::text::kBotTestUnsupported)), false);
  if (target.empty())
    return record("warning", "send", "test_target_missing", std::string(i18n::Say(i18n::text::kBotTestTargetMissing)), false);

  Result<bot::SendResult> sent = Fail(BotSettingsUnavailable());
  Error lease = bots_.WithStandardBotSettingsReadLease(authority, [&]() -> Error {
    CancelableContext bounded = WithTimeout(ctx, kBotTestSendTimeout);
    sent = SendBotTestMessage(bounded.ctx, *cfg, conn, target);
    return sent ? Error() : sent.error();
  });
  if (lease.Is(kErrBotSettingsUnavailable)) return Fail(BotSettingsUnavailable());
  if (lease) return record("error", "send", "test_send_failed", i18n::SaidCause(lease), true);

  const std::string message_id = sent->message_id;
  BotConnectionDiagnostic out;
  Error remembered = RememberBotConnectionRemote(authority, conn.id, target);
  if (remembered.Is(kErrBotSettingsUnavailable)) return Fail(BotSettingsUnavailable());
  if (remembered) {
    out = record("warning", "persist", "test_target_persist_failed",
                 std::string(i18n::Say(i18n::text::kBotTestSentNotRemembered)), true);
  } else {
    const std::string message = message_id.empty() ? std::string(i18n::Say(i18n::text::kBotTestSent))
                                                   : i18n::SayF(i18n::text::kBotTestSentWithIDFmt, message_id);
    out = record("ok", "send", "test_send_ok", message, false);
  }
  out.message_id = message_id;
  return out;
}

Result<bot::SendResult> BotConnectionChecks::SendBotTestMessage(const Context& ctx, const config::Config& cfg,
                                                                const config::BotConnectionConfig& conn,
                                                                const std::string& target) {
  const std::string text(i18n::Say(i18n::text::kBotTestMessage));
  if (conn.provider == "feishu") {
    config::FeishuBotConfig f = cfg.bot.feishu;
    f.enabled = true;
    if (!strings::IsBlank(conn.domain)) f.domain = conn.domain;
    if (!strings::IsBlank(conn.credential.app_id)) f.app_id = conn.credential.app_id;
    if (!strings::IsBlank(conn.credential.app_secret_env)) f.app_secret_env = conn.credential.app_secret_env;
    const bot::feishu::Endpoints endpoints = seams_.feishu ? *seams_.feishu : bot::feishu::DefaultEndpoints();
    return bot::feishu::SendTextVia(ctx, f, endpoints, target, text);
  }
  config::WeixinBotConfig w = cfg.bot.weixin;
  w.enabled = true;
  if (!strings::IsBlank(conn.credential.account_id)) w.account_id = conn.credential.account_id;
  if (!strings::IsBlank(conn.credential.token_env)) w.token_env = conn.credential.token_env;
  const bot::weixin::Service svc = seams_.weixin ? *seams_.weixin : bot::weixin::DefaultService();
  return bot::weixin::SendTextWith(ctx, w, svc, target, text);
}

Error BotConnectionChecks::RememberBotConnectionRemote(const BotSettingsAuthority& authority,
                                                       std::string_view raw_id, std::string_view raw_remote) {
  const std::string id = strings::Trimmed(raw_id);
  const std::string remote = strings::Trimmed(raw_remote);
  if (id.empty() || remote.empty()) return {};
  const std::string now = BotConnectionNow(seams_);
  // With no tab the grant must still hold when the edit runs: a student-mode tab
  // opened meanwhile refuses it.
  auto precheck = [&]() -> Error { return bots_.RevalidateStandardBotSettingsAccessLocked(authority); };
  // The connection the test found by its trimmed id, so a stored id with blanks is
  // remembered on too; one that vanished meanwhile writes nothing.
  auto edit = [&](config::Config& cfg) -> Error {
    for (const auto& c : cfg.bot.connections) {
      if (strings::TrimSpace(c.id) != id) continue;
      const std::string stored_id = c.id;
      RememberBotConnectionRemoteIn(cfg, stored_id, remote, now);
      return {};
    }
    return kErrBotRememberTargetGone;
  };
  const AuthorizedSettingsScope* scope = authority ? &*authority : nullptr;
  return writes_.WithBotSettingsConfigLock(scope, true, precheck, edit, {});
}

}  // namespace kestrune::desktop
