/*
 * Turns a pairing code into an allowlist change or a plain removal, and builds the view of waiting
 * requests and admins that goes out as JSON. Approval nests two callbacks: resolving the code
 * yields the request, and the caller's editor then supplies the configuration that
 * AllowPairedSender changes. Nothing here takes a configuration lock or saves; that is left to the
 * editor. The view is computed from the configuration and requests passed in, without reading
 * either from disk.
 */
#include "desktop/bots/bot_pairing.h"

#include <algorithm>

#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "bot/types.h"
#include "config/config.h"
#include "desktop/bots/bot_connection_install.h"
#include "i18n/shown.h"

namespace kestrune::desktop {
namespace {

// The pointer reaches into the caller's allowlist, so writing through it edits the configuration;
// null means a platform without a user list.
std::vector<std::string>* usersOf(config::BotAllowlist& a, std::string_view platform) {
  if (platform == bot::kPlatformQQ) return &a.qq_users;
  if (platform == bot::kPlatformFeishu) return &a.feishu_users;
  if (platform == bot::kPlatformWeixin) return &a.weixin_users;
  return nullptr;
}

const std::vector<std::string>& adminsOf(const config::BotAllowlist& a, std::string_view platform) {
  if (platform == bot::kPlatformQQ) return a.qq_admins;
  if (platform == bot::kPlatformFeishu) return a.feishu_admins;
  // Any other platform lands on the Weixin admins, so pass only names that platformsInUse returns.
  return a.weixin_admins;
}

// The platforms the bots answer on: the built-in QQ bot, the older per-platform
// sections and every saved connection, enabled or not.
std::vector<std::string> platformsInUse(const config::BotConfig& bot) {
  std::vector<std::string> out;
  auto add = [&](std::string_view p) {
    // Keeps first-seen order without repeats: QQ enabled plus two QQ connections gives one entry.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.emplace_back(p);
  };
  if (bot.qq.enabled) add(bot::kPlatformQQ);
  if (bot.feishu.enabled) add(bot::kPlatformFeishu);
  if (bot.weixin.enabled) add(bot::kPlatformWeixin);
  for (const auto& c : bot.connections) {
    // Providers are compared trimmed and in lower case, so " Lark " counts as Feishu; an unknown
    // provider adds nothing.
    const std::string p = strings::ToLower(strings::TrimSpace(c.provider));
    if (p == "lark") add(bot::kPlatformFeishu);
    else if (p == bot::kPlatformQQ || p == bot::kPlatformFeishu || p == bot::kPlatformWeixin) add(p);
  }
  return out;
}

// A zero time means unset and becomes an empty string instead of a formatted date.
std::string timeText(const Time& t) { return t.IsZero() ? "" : FormatRFC3339(t); }

constexpr auto kBotPairingRequestViewFields = json::Fields(
    json::Field{"code", &BotPairingRequestView::code}, json::Field{"platform", &BotPairingRequestView::platform},
    json::Field{"connectionId", &BotPairingRequestView::connection_id},
    json::Field{"userId", &BotPairingRequestView::user_id},
    json::Field{"userName", &BotPairingRequestView::user_name},
    json::Field{"createdAt", &BotPairingRequestView::created_at},
    json::Field{"expiresAt", &BotPairingRequestView::expires_at});
constexpr auto kBotAdminViewFields =
    json::Fields(json::Field{"platform", &BotAdminView::platform}, json::Field{"ids", &BotAdminView::ids});

}  // namespace

void to_json(Json& j, const BotPairingRequestView& v) { json::Encode(j, v, kBotPairingRequestViewFields); }
void to_json(Json& j, const BotAdminView& v) { json::Encode(j, v, kBotAdminViewFields); }

namespace {
constexpr auto kBotPairingViewFields = json::Fields(
    json::Field{"pairingEnabled", &BotPairingView::pairing_enabled},
    json::Field{"requests", &BotPairingView::requests}, json::Field{"admins", &BotPairingView::admins});
}  // namespace

void to_json(Json& j, const BotPairingView& v) { json::Encode(j, v, kBotPairingViewFields); }

Error AllowPairedSender(config::Config& cfg, const bot::PairingRequest& req) {
  std::vector<std::string>* users = usersOf(cfg.bot.allowlist, req.platform);
  // Both checks run before the first change, so a refused request leaves the configuration as it
  // was.
  if (!users) return i18n::SayError(i18n::text::kBotPairingUnknownPlatformFmt, req.platform);
  if (strings::IsBlank(req.user_id)) return i18n::SayError(i18n::text::kBotPairingNeedsUser);
  *users = AppendUniqueBotString(std::move(*users), req.user_id);
  cfg.bot.allowlist.enabled = true;
  return {};
}

Result<bot::PairingRequest> ApproveBotPairing(std::string_view code, const BotConfigEditor& edit_config) {
  // The edit runs inside the resolve callback, so the pairing file's lock is held while the
  // configuration's is requested. Code taking the two in reverse order could deadlock with this.
  return bot::ResolvePairingRequest(code, [&](const bot::PairingRequest& req) -> Error {
    return edit_config([&](config::Config& cfg) { return AllowPairedSender(cfg, req); });
  });
}

Result<bot::PairingRequest> RefuseBotPairing(std::string_view code) {
  // With no callback, no configuration edit takes place.
  return bot::ResolvePairingRequest(code, nullptr);
}

BotPairingView BotPairingViewOf(const config::Config& cfg, const std::vector<bot::PairingRequest>& requests) {
  BotPairingView v;
  v.pairing_enabled = cfg.bot.pairing.enabled;
  for (const auto& r : requests) {
    // Filled by position, and every field is a string, so a changed field order would still
    // compile but mix up values.
    v.requests.push_back({r.code, r.platform, r.connection_id, r.user_id, r.user_name, timeText(r.created_at),
                          timeText(r.expires_at)});
  }
  for (const auto& p : platformsInUse(cfg.bot)) {
    // A platform without admins still gets its entry, with empty ids. Stored ids {" a ", ""} come
    // out as {"a"}.
    BotAdminView a{p, {}};
    for (const auto& id : adminsOf(cfg.bot.allowlist, p))
      if (!strings::IsBlank(id)) a.ids.push_back(strings::Trimmed(id));
    v.admins.push_back(std::move(a));
  }
  return v;
}

}  // namespace kestrune::desktop
