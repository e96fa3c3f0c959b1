// Adding a chat-bot connection from the settings page by scanning a code: the
// records the page starts and polls an install with, one pending install as the App
// holds it, where the install reaches the platforms (replaced by tests), and the
// small rules that turn a confirmed login into a connection of the bot settings.
//
// A pending install lives only in memory, under the App's lock, and holds the codes
// of its login; they are wiped as soon as it leaves the registry and no poll holds it.
//
//   auto [provider, domain] = NormalizeBotInstallTarget(" Lark ", "");  // feishu, lark
//   config::BotConnectionConfig stored = MergeBotConnectionConfig(cfg, edit, record);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timer_queue.h"
#include "base/timeutil.h"
#include "bot/feishu/feishu.h"
#include "bot/weixin/weixin.h"
#include "config/config.h"
#include "desktop/bots/bot_settings_domain.h"
#include "desktop/settings/bot_access.h"

namespace kestrune::desktop {

struct BotInstallStartResult {
  bool ok = false;
  std::string provider, domain, install_id, url, user_code;
  int64_t interval = 0;
  int64_t expire_in = 0;
  std::string message;
  // When the install could not start: what kind of failure message says
  // (bot::FailureKind), so the page gives the advice that fits without reading it.
  std::string failure_kind;
};

struct BotInstallPollResult {
  bool done = false;
  BotSettingsConnectionView connection;
  std::string status, message, error;
  // What kind of failure error says (bot::FailureKind), so the page gives the advice
  // that fits without reading it; empty for none it knows.
  std::string error_kind;
};

void to_json(Json& j, const BotInstallStartResult& v);
void to_json(Json& j, const BotInstallPollResult& v);

// One pending install. The flags and the poll domain are touched only under the
// App's lock for writing (read under it for reading); the codes and the login are
// used by the one poll that holds the session.
struct BotInstallSession {
  std::string provider;     // "weixin" or "feishu"
  std::string domain;       // as requested: "weixin", "feishu" or "lark"
  std::string poll_domain;  // Feishu/Lark: the accounts endpoint the next poll asks
  std::string device_code;  // Feishu/Lark device code; for WeChat the QR code value
  std::string user_code;
  Time started_at;
  Time expire_at;
  std::shared_ptr<bot::weixin::LoginSession> weixin;
  // WeChat: the verification code the person typed, handed to the login by the next
  // poll that claims the session.
  std::string verify_code;
  BotSettingsAuthority authority;
  bool in_flight = false;
  bool canceled = false;
  TimerQueue::Handle expire_timer = 0;
};

// Empties the codes and the login's key, code, image address and base.
void ZeroizeBotInstallSession(BotInstallSession& s);

// Where installs, diagnosis and test sends reach the platforms. Empty or unset
// members mean the published services and the system clock.
struct BotConnectionSeams {
  const Clock* clock = nullptr;        // expiry checks and written times
  const Clock* timer_clock = nullptr;  // the expiry timers; clock when unset
  std::optional<bot::weixin::Service> weixin;
  std::optional<bot::feishu::Endpoints> feishu;
  std::string feishu_accounts_base;
  std::string lark_accounts_base;
  // The hosts a Feishu/Lark QR address may lie on or under.
  std::vector<std::string> official_qr_hosts;
  // Runs in a poll after the claim and before the commit's locks (tests).
  std::function<void()> before_commit;
  // Runs inside the commit's edit, under its locks (tests).
  std::function<void()> during_commit_edit;
};

// The seams' clock, the system clock when unset.
const Clock& BotConnectionClock(const BotConnectionSeams& seams);
// Now by that clock in UTC, RFC 3339 with whole seconds.
std::string BotConnectionNow(const BotConnectionSeams& seams);

// Trimmed and lower-cased: "lark" (either input) is feishu/lark, "weixin" and
// "wechat" weixin/weixin, anything else feishu/feishu.
std::pair<std::string, std::string> NormalizeBotInstallTarget(std::string_view provider,
                                                              std::string_view domain);

// provider "-" domain, lower-cased, "-" trimmed from both ends.
std::string BotInstallConnectionID(std::string_view provider, std::string_view domain);

// 24 lower-case hex digits; "install-<unix nanoseconds>" when the random source fails.
std::string RandomBotInstallID();

// The value trimmed and appended unless blank or already present (compared trimmed).
std::vector<std::string> AppendUniqueBotString(std::vector<std::string> list, std::string_view value);

// The first value that is not blank, as given; "" when none.
std::string FirstNonEmptyBot(std::initializer_list<std::string_view> values);

// Applies edit, then puts record in place of the first connection with exactly its
// id (keeping that one's creation time) or appends it. Gives the record as stored.
config::BotConnectionConfig MergeBotConnectionConfig(config::Config& cfg,
                                                     const std::function<void(config::Config&)>& edit,
                                                     config::BotConnectionConfig record);

}  // namespace kestrune::desktop
