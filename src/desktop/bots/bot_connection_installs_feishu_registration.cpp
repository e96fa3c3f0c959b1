// The two steps of a Feishu/Lark install: the begin request (always to the
// Feishu accounts service, under the standard read lease) and each poll, which moves
// to the Lark accounts service once the approving tenant shows itself as Lark. The
// registered app's secret goes only to the credential store, under the name the
// configuration refers to; it is in no result, session, configuration key or log.
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "bot/refusal.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_connection_installs.h"
#include "desktop/bots/bot_feishu_registration.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/scrub.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

std::string BotConnectionInstalls::FeishuRegistrationBase(std::string_view domain) const {
  if (domain == "lark")
    return seams_.lark_accounts_base.empty() ? LarkAccountsBase() : seams_.lark_accounts_base;
  return seams_.feishu_accounts_base.empty() ? FeishuAccountsBase() : seams_.feishu_accounts_base;
}

Result<BotInstallStartResult> BotConnectionInstalls::StartFeishuConnectionInstall(
    const Context& ctx, std::string_view domain, const BotSettingsAuthority& authority) {
  Result<Json> begun = Fail(BotSettingsUnavailable());
  const std::map<std::string, std::string> form = {{"action", "begin"},
                                                   {"archetype", "PersonalAgent"},
                                                   {"auth_method", "client_secret"},
                                                   {"request_user_info", "open_id"}};
  Error lease = bots_.WithStandardBotSettingsReadLease(authority, [&]() -> Error {
    begun = PostFeishuInstallForm(ctx, FeishuRegistrationBase("feishu"), form);
    return begun ? Error() : begun.error();
  });
  if (lease.Is(kErrBotSettingsUnavailable)) return Fail(BotSettingsUnavailable());
  BotInstallStartResult out;
  out.provider = "feishu";
  out.domain = std::string(domain);
  if (lease) {
    out.message = ScrubSensitiveText(lease.Text());
    out.failure_kind = bot::FailureKind(lease);
    return out;
  }
  const Json& body = *begun;
  const std::string device_code = FeishuStringValue(body, "device_code");
  const std::string raw_url = FeishuStringValue(body, "verification_uri_complete");
  if (device_code.empty() || raw_url.empty()) {
    out.message = std::string(i18n::Say(i18n::text::kBotFeishuAnswerIncomplete));
    return out;
  }
  const std::vector<std::string> hosts =
      seams_.official_qr_hosts.empty() ? OfficialFeishuInstallHosts() : seams_.official_qr_hosts;
  Result<std::string> url = FeishuRegistrationQRCodeURL(raw_url, hosts);
  if (!url) {
    out.message = ScrubSensitiveText(url.error().Text());
    return out;
  }
  const int64_t interval = FeishuIntValue(body.contains("interval") ? body.at("interval") : Json(), 5);
  const int64_t expire_in = FeishuIntValue(FeishuFirstAny(body, {"expire_in", "expires_in"}), 300);
  auto s = std::make_shared<BotInstallSession>();
  s->provider = "feishu";
  s->domain = std::string(domain);
  s->poll_domain = "feishu";
  s->device_code = device_code;
  s->user_code = FeishuStringValue(body, "user_code");
  s->started_at = BotConnectionClock(seams_).Now();
  s->expire_at = s->started_at.Add(std::chrono::seconds(expire_in));
  s->authority = authority;
  const std::string id = RandomBotInstallID();
  TRY(StoreBotInstallSession(id, s));
  out.ok = true;
  out.install_id = id;
  out.url = *url;
  out.user_code = s->user_code;
  out.interval = interval;
  out.expire_in = expire_in;
  return out;
}

Result<BotInstallPollResult> BotConnectionInstalls::PollFeishuConnectionInstall(
    const Context& ctx, const std::string& id, const std::shared_ptr<BotInstallSession>& s) {
  std::string poll_domain;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    poll_domain = FirstNonEmptyBot({s->poll_domain, s->domain, "feishu"});
  }
  Result<FeishuRegistrationAnswer> answer =
      PostFeishuInstallFormResult(ctx, FeishuRegistrationBase(poll_domain == "lark" ? "lark" : "feishu"),
                                  {{"action", "poll"}, {"device_code", s->device_code}});
  BotInstallPollResult out;
  if (!answer) {
    out.status = "error";
    out.error = ScrubSensitiveText(i18n::SayAgain(answer.error()));
    out.error_kind = bot::FailureKind(answer.error());
    return out;
  }
  const Json& body = answer->body;
  if (const std::string code = FeishuStringValue(body, "error"); !code.empty()) {
    if (code == "authorization_pending" || code == "slow_down") {
      out.status = "pending";
      out.message = std::string(i18n::Say(i18n::text::kBotFeishuWaitingForScan));
      return out;
    }
    // The service's own words, as it wrote them, for a refusal the page says as one.
    CancelBotInstallSession(id, nullptr);
    out.status = "error";
    out.error = ScrubSensitiveText(FirstNonEmptyBot({FeishuStringValue(body, "error_description"), code}));
    out.error_kind = bot::kFailureRefused;
    return out;
  }
  if (answer->status >= 400) {
    CancelBotInstallSession(id, nullptr);
    out.status = "error";
    out.error = i18n::SayF(i18n::text::kBotFeishuRegistrationStatusFmt, answer->status);
    out.error_kind = bot::kFailureRefused;
    return out;
  }
  if (FeishuInstallDomain(s->domain, body) == "lark" && poll_domain != "lark") {
    {
      LockRankGuard rank(LockRank::kApp);
      auto lock = registry_.LockForWriting();
      auto it = bot_installs_.find(id);
      if (it != bot_installs_.end() && it->second == s) s->poll_domain = "lark";
    }
    out.status = "pending";
    out.message = std::string(i18n::Say(i18n::text::kBotFeishuIsLark));
    return out;
  }
  const std::string client_id = FeishuStringValue(body, "client_id");
  std::string client_secret = FeishuStringValue(body, "client_secret");
  if (client_id.empty() || client_secret.empty()) {
    out.status = "pending";
    out.message = std::string(i18n::Say(i18n::text::kBotFeishuWaiting));
    return out;
  }
  return CommitRegisteredFeishuApp(id, s, poll_domain, body, client_id, std::move(client_secret));
}

Result<BotInstallPollResult> BotConnectionInstalls::CommitRegisteredFeishuApp(
    const std::string& id, const std::shared_ptr<BotInstallSession>& s, std::string_view poll_domain,
    const Json& body, const std::string& client_id, std::string client_secret) {
  const std::string domain = FeishuInstallDomain(poll_domain, body);
  const std::string user_id = FeishuInstallUserID(body);
  const bool lark = domain == "lark";
  const std::string secret_env = lark ? "LARK_BOT_APP_SECRET" : "FEISHU_BOT_APP_SECRET";
  const std::string label = lark ? std::string("Lark") : std::string(i18n::Say(i18n::text::kBotFeishuName));
  config::BotConnectionConfig record;
  record.id = BotInstallConnectionID("feishu", domain);
  record.provider = "feishu";
  record.domain = domain;
  record.label = label;
  record.enabled = true;
  record.status = "connected";
  record.credential.app_id = client_id;
  record.credential.app_secret_env = secret_env;
  auto edit = [&](config::Config& cfg) {
    cfg.bot.enabled = true;
    config::FeishuBotConfig& f = cfg.bot.feishu;
    f.enabled = true;
    f.domain = domain;
    f.app_id = client_id;
    f.app_secret_env = secret_env;
    f.mode = "websocket";
    f.require_mention = true;
    cfg.bot.allowlist.feishu_users = AppendUniqueBotString(cfg.bot.allowlist.feishu_users, user_id);
  };
  std::vector<std::string> credential = {secret_env, std::move(client_secret)};
  Result<BotConnectionView> committed =
      CommitInstalledBotConnection(id, s, nullptr, edit, credential, record);
  std::fill(credential[1].begin(), credential[1].end(), '\0');
  return BotInstallCommitOutcome(id, std::move(committed), i18n::SayF(i18n::text::kBotConnectedFmt, label));
}

}  // namespace kestrune::desktop
