/*
 * Encodes the install's start and poll results for the settings page and supplies the helpers
 * around them: wiping a session's codes, reading the time, choosing a target and storing the
 * connection. A normalized provider and domain join into an id such as "weixin-weixin", and the
 * merge finds an existing connection by its id, so installing the same target again updates one
 * entry. Nothing here keeps state or takes a lock; callers guard the session and config they pass
 * in.
 */
#include "desktop/bots/bot_connection_install.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/random.h"
#include "base/strings.h"

namespace kestrune::desktop {

namespace {

using json::Field;

// The quoted names are the JSON keys the page reads, so renaming one changes the wire format even
// when the C++ member stays.
constexpr auto kBotInstallStartFields = json::Fields(
    Field{"ok", &BotInstallStartResult::ok}, Field{"provider", &BotInstallStartResult::provider},
    Field{"domain", &BotInstallStartResult::domain}, Field{"installId", &BotInstallStartResult::install_id},
    Field{"url", &BotInstallStartResult::url}, Field{"userCode", &BotInstallStartResult::user_code},
    Field{"interval", &BotInstallStartResult::interval}, Field{"expireIn", &BotInstallStartResult::expire_in},
    Field{"message", &BotInstallStartResult::message}, Field{"failureKind", &BotInstallStartResult::failure_kind});

constexpr auto kBotInstallPollFields = json::Fields(
    Field{"done", &BotInstallPollResult::done}, Field{"connection", &BotInstallPollResult::connection},
    Field{"status", &BotInstallPollResult::status}, Field{"message", &BotInstallPollResult::message},
    Field{"error", &BotInstallPollResult::error}, Field{"errorKind", &BotInstallPollResult::error_kind});

}  // namespace

void to_json(Json& j, const BotInstallStartResult& v) {
  json::Encode(j, v, kBotInstallStartFields);
}
KESTRUNE_WIRE_RECORD(BotInstallStartResult, kBotInstallStartFields, "BotInstallStartResult");
void to_json(Json& j, const BotInstallPollResult& v) {
  json::Encode(j, v, kBotInstallPollFields);
}
KESTRUNE_WIRE_RECORD(BotInstallPollResult, kBotInstallPollFields, "BotInstallPollResult");

void ZeroizeBotInstallSession(BotInstallSession& s) {
  // Overwritten before they are let go, so no freed buffer keeps a code.
  for (std::string* code : {&s.device_code, &s.user_code, &s.verify_code}) {
    std::fill(code->begin(), code->end(), '\0');
    code->clear();
  }
  // The login sits behind a shared pointer and is wiped in place, so every other holder sees the
  // emptied fields too.
  if (!s.weixin) return;
  for (std::string* field :
       {&s.weixin->session_key, &s.weixin->qr_code, &s.weixin->qr_code_url, &s.weixin->base_url,
        &s.weixin->verify_code}) {
    std::fill(field->begin(), field->end(), '\0');
    field->clear();
  }
}

// Hands back a reference to a borrowed clock, which must outlive its use.
const Clock& BotConnectionClock(const BotConnectionSeams& seams) {
  return seams.clock ? *seams.clock : SystemClock();
}

std::string BotConnectionNow(const BotConnectionSeams& seams) {
  return FormatRFC3339(BotConnectionClock(seams).Now().UTC().Truncate(std::chrono::seconds(1)));
}

std::pair<std::string, std::string> NormalizeBotInstallTarget(std::string_view raw_provider,
                                                              std::string_view raw_domain) {
  std::string provider = strings::ToLower(strings::TrimSpace(raw_provider));
  std::string domain = strings::ToLower(strings::TrimSpace(raw_domain));
  // A provider of "lark" overrides whatever domain came with it.
  if (provider == "lark") {
    provider = "feishu";
    domain = "lark";
  }
  // Tested before the domain, so "WeiXin" with "lark" still gives weixin/weixin.
  if (provider == "weixin" || provider == "wechat") return {"weixin", "weixin"};
  if (domain == "lark") return {"feishu", "lark"};
  return {"feishu", "feishu"};
}

std::string BotInstallConnectionID(std::string_view provider, std::string_view domain) {
  std::string id = strings::ToLower(std::string(provider) + "-" + std::string(domain));
  const size_t first = id.find_first_not_of('-');
  // Two empty inputs leave just "-"; without this return, substr would throw on npos.
  if (first == std::string::npos) return "";
  // For "weixin-", first is 0 and the last kept index 5, giving length 6: "weixin".
  return id.substr(first, id.find_last_not_of('-') - first + 1);
}

std::string RandomBotInstallID() {
  return RandomHex(12);
}

// Works on its own copy, so the caller must keep the returned list.
std::vector<std::string> AppendUniqueBotString(std::vector<std::string> list, std::string_view raw) {
  const std::string value = strings::Trimmed(raw);
  if (value.empty()) return list;
  for (const auto& have : list)
    if (strings::TrimSpace(have) == value) return list;
  list.push_back(value);
  return list;
}

std::string FirstNonEmptyBot(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values)
    if (!strings::IsBlank(v)) return std::string(v);
  return "";
}

config::BotConnectionConfig MergeBotConnectionConfig(config::Config& cfg,
                                                     const std::function<void(config::Config&)>& edit,
                                                     config::BotConnectionConfig record) {
  // Runs before the search, so connections it adds or removes are taken into account and no
  // reference into the list is held meanwhile.
  if (edit) edit(cfg);
  for (auto& c : cfg.bot.connections) {
    if (c.id != record.id) continue;
    // Must come before the overwrite below, which would lose the old time; a blank old time falls
    // back to the record's.
    record.created_at = FirstNonEmptyBot({c.created_at, record.created_at});
    // Replaces the entry whole: a model set on the old one is lost unless the record carries it.
    c = record;
    return record;
  }
  cfg.bot.connections.push_back(record);
  return record;
}

}  // namespace kestrune::desktop
