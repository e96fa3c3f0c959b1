/*
 * Turns the bot section of the configuration into the settings page's JSON and applies a saved
 * page back to it. Field tables drive both directions and the shapes registered for the wire; the
 * connection list is handled by hand beside them. A read goes from BuildBotSettingsPageView
 * through to_json, which puts the settings beside the page's own members. A save is decoded by
 * FromJson and handed to ApplyBotSettingsEditable, which runs its checks, the connection merge
 * among them, before its first write. The enabled flag is worked out from the configuration both
 * ways, not taken from the page.
 */
#include "desktop/bots/bot_settings_domain.h"

#include <set>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "botruntime/wiring.h"
#include "desktop/bots/bot_settings.h"
#include "desktop/settings/settings_models.h"
#include "desktop/settings/settings_view.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

namespace {

using json::Field;

constexpr auto kBotAllowlistViewFields =
    json::Fields(Field{"enabled", &BotSettingsAllowlistView::enabled},
                 Field{"allowAll", &BotSettingsAllowlistView::allow_all},
                 Field{"qqUsers", &BotSettingsAllowlistView::qq_users},
                 Field{"feishuUsers", &BotSettingsAllowlistView::feishu_users},
                 Field{"weixinUsers", &BotSettingsAllowlistView::weixin_users},
                 Field{"qqGroups", &BotSettingsAllowlistView::qq_groups},
                 Field{"feishuGroups", &BotSettingsAllowlistView::feishu_groups},
                 Field{"weixinGroups", &BotSettingsAllowlistView::weixin_groups});

// "secretSet" is decoded from a save like the rest of the table, but ApplyBotSettingsEditable does
// not read it, so what the page sends there has no effect.
constexpr auto kBotQQViewFields = json::Fields(
    Field{"enabled", &BotSettingsQQView::enabled}, Field{"appId", &BotSettingsQQView::app_id},
    Field{"appSecretEnv", &BotSettingsQQView::app_secret_env},
    Field{"secretSet", &BotSettingsQQView::secret_set}, Field{"sandbox", &BotSettingsQQView::sandbox},
    Field{"privateDomain", &BotSettingsQQView::private_domain});

constexpr auto kBotConnectionCredentialViewFields =
    json::Fields(Field{"appSecretEnv", &BotSettingsConnectionCredentialView::app_secret_env},
                 Field{"tokenEnv", &BotSettingsConnectionCredentialView::token_env},
                 Field{"secretSet", &BotSettingsConnectionCredentialView::secret_set});

// One table serves reading and writing, so a save also decodes the label, status, last error and
// times. MergeEditableBotConnections ignores them and keeps the stored values.
constexpr auto kBotConnectionViewFields = json::Fields(
    Field{"id", &BotSettingsConnectionView::id}, Field{"provider", &BotSettingsConnectionView::provider},
    Field{"domain", &BotSettingsConnectionView::domain}, Field{"label", &BotSettingsConnectionView::label},
    Field{"enabled", &BotSettingsConnectionView::enabled},
    Field{"status", &BotSettingsConnectionView::status}, Field{"model", &BotSettingsConnectionView::model},
    Field{"toolApprovalMode", &BotSettingsConnectionView::tool_approval_mode},
    Field{"workspaceRoot", &BotSettingsConnectionView::workspace_root},
    Field{"credential", &BotSettingsConnectionView::credential},
    Field{"lastError", &BotSettingsConnectionView::last_error},
    Field{"createdAt", &BotSettingsConnectionView::created_at},
    Field{"updatedAt", &BotSettingsConnectionView::updated_at});

// "connections" is read apart: its absence must stay visible.
constexpr auto kBotEditableViewFields = json::Fields(
    Field{"model", &BotSettingsEditableView::model},
    Field{"toolApprovalMode", &BotSettingsEditableView::tool_approval_mode},
    Field{"maxSteps", &BotSettingsEditableView::max_steps},
    Field{"allowlist", &BotSettingsEditableView::allowlist}, Field{"qq", &BotSettingsEditableView::qq});

// The page view's own members; the editable ones stand beside them in one object.
constexpr auto kBotPageViewFields = json::Fields(Field{"scopeId", &BotSettingsPageView::scope_id},
                                                 Field{"revision", &BotSettingsPageView::revision},
                                                 Field{"enabled", &BotSettingsPageView::enabled});

// The editable members as the page reads them: the table's, then "connections",
// always written, as a list (an absent one as an empty list).
std::vector<json::FieldShape> BotEditableViewShape() {
  // Must list the same keys as to_json writes for the view. A field added to the table arrives
  // here by itself; "connections" has to be kept in step by hand.
  std::vector<json::FieldShape> shape = json::ShapeOf(kBotEditableViewFields);
  shape.push_back({"connections", json::shape::KindOf<std::vector<BotSettingsConnectionView>>(),
                   /*may_be_absent=*/false, /*may_be_null=*/false});
  return shape;
}

constexpr auto kBotSaveRequestFields =
    json::Fields(Field{"scope", &BotSettingsSaveRequest::scope},
                 Field{"expectedRevision", &BotSettingsSaveRequest::expected_revision},
                 Field{"settings", &BotSettingsSaveRequest::settings});
KESTRUNE_WIRE_REQUEST(BotSettingsSaveRequest, kBotSaveRequestFields, "BotSettingsSaveRequest");

// True when the allowlist is on and names at least one QQ user or group. Feishu and WeChat entries
// do not count, nor do blank ones: {"  "} as QQ users beside {"f1"} as Feishu users gives false.
bool BotSettingsQQAllowlisted(const BotSettingsEditableView& page) {
  const BotSettingsAllowlistView& a = page.allowlist;
  if (!a.enabled) return false;
  for (const auto* list : {&a.qq_users, &a.qq_groups})
    for (const auto& id : *list)
      if (!strings::IsBlank(id)) return true;
  return false;
}

}  // namespace

Error BotSettingsConfigurationUnavailable() {
  return i18n::SayKeptKind(i18n::text::kBotSettingsConfigurationUnavailable, kErrBotSettingsConfigurationUnavailable);
}

// The JSON code and the registered shape are given the same table, so a field added there reaches
// both.
KESTRUNE_JSON_RECORD(BotSettingsAllowlistView, kBotAllowlistViewFields, "BotSettingsAllowlistView")
KESTRUNE_WIRE_RECORD(BotSettingsAllowlistView, kBotAllowlistViewFields, "BotSettingsAllowlistView");
KESTRUNE_JSON_RECORD(BotSettingsQQView, kBotQQViewFields, "BotSettingsQQView")
KESTRUNE_JSON_RECORD(BotSettingsConnectionCredentialView, kBotConnectionCredentialViewFields,
                     "BotSettingsConnectionCredentialView")
KESTRUNE_JSON_RECORD(BotSettingsConnectionView, kBotConnectionViewFields, "BotSettingsConnectionView")
KESTRUNE_WIRE_RECORD(BotSettingsConnectionView, kBotConnectionViewFields, "BotSettingsConnectionView");

// Registered with a shape function and not with a field table, because the table alone lacks
// "connections".
[[maybe_unused]] static const bool kestrune_wire_record_BotSettingsEditableView = json::RegisterWireRecord(
    {"BotSettingsEditableView", &typeid(BotSettingsEditableView), BotEditableViewShape});
[[maybe_unused]] static const bool kestrune_wire_record_BotSettingsPageView =
    json::RegisterWireRecord({"BotSettingsPageView", &typeid(BotSettingsPageView), [] {
                                std::vector<json::FieldShape> shape = json::ShapeOf(kBotPageViewFields);
                                // The editable members are appended at the top level, not nested
                                // under "settings", to match what to_json writes for the page
                                // view.
                                for (json::FieldShape& f : BotEditableViewShape())
                                  shape.push_back(std::move(f));
                                return shape;
                              }});

// Absence does not survive writing: a view with no list comes out with []. A caller that wants to
// send a request without the list must erase the key afterwards.
void to_json(Json& j, const BotSettingsEditableView& v) {
  json::Encode(j, v, kBotEditableViewFields);
  j["connections"] = v.connections ? Json(*v.connections) : Json::array();
}

Error FromJson(const Json& j, BotSettingsEditableView* out) {
  TRY(json::Decode(j, out, kBotEditableViewFields, "BotSettingsEditableView"));
  // The target may have been filled by an earlier read. Clearing it first keeps an old list from
  // passing for one that this JSON does not have.
  out->connections.reset();
  // A missing or null list is no error at this point; it stays unset, and ApplyBotSettingsEditable
  // refuses it later with its own message.
  if (!j.is_object() || !j.contains("connections") || j.at("connections").is_null()) return {};
  const Json& list = j.at("connections");
  if (!list.is_array()) return i18n::SayError(i18n::text::kErrBotConnectionsNotList);
  // Gathered apart and moved in at the end, so one bad item leaves the list unset and not half
  // filled. The members from the table have been decoded by then and stay in the target.
  std::vector<BotSettingsConnectionView> conns;
  for (const Json& item : list) {
    BotSettingsConnectionView c;
    TRY(FromJson(item, &c));
    conns.push_back(std::move(c));
  }
  out->connections = std::move(conns);
  return {};
}

void to_json(Json& j, const BotSettingsPageView& v) {
  j = Json::object();
  json::Encode(j, v, kBotPageViewFields);
  // Held in a named local because items() only refers to the object it walks; a temporary would be
  // gone before the loop's first step. The copied keys overwrite equal ones, so an editable member
  // must not share a name with scopeId, revision or enabled.
  const Json editable = Json(v.settings);
  for (const auto& [key, value] : editable.items()) j[key] = value;
}

Error FromJson(const Json& j, BotSettingsSaveRequest* out) {
  return json::Decode(j, out, kBotSaveRequestFields, "BotSettingsSaveRequest");
}

Result<std::string> ValidatedBotToolApprovalMode(std::string_view mode, bool allow_empty) {
  // A connection may leave its mode blank, so "  " becomes "" there. The bots' own mode is checked
  // with allow_empty false and gets the refusal instead.
  if (allow_empty && strings::IsBlank(mode)) return std::string();
  return ValidatedBotToolApprovalMode(mode);
}

Result<std::string> SelectableBotSettingsModel(const config::Config& cfg, std::string_view model) {
  const std::string trimmed = strings::Trimmed(model);
  // Blank means no model chosen and skips the lookup; " loop/m " is looked up as "loop/m".
  if (trimmed.empty()) return trimmed;
  return SelectableDesktopModelRef(cfg, trimmed);
}

// Works the answer out from the parts and does not look at cfg.bot.enabled, the stored flag that
// ApplyBotSettingsEditable sets from this result.
bool BotSettingsEnabled(const config::Config& cfg) {
  if (cfg.bot.qq.enabled) return true;
  for (const auto& c : cfg.bot.connections)
    if (c.enabled) return true;
  return botruntime::PlatformConfigured(&cfg, "feishu") || botruntime::PlatformConfigured(&cfg, "weixin");
}

Result<std::vector<config::BotConnectionConfig>> MergeEditableBotConnections(
    const config::Config& cfg, const std::vector<BotSettingsConnectionView>& page, std::string_view now) {
  // The pointers lead into cfg.bot.connections, which stays unchanged while this runs. If two
  // stored connections trim to one id, emplace keeps the first.
  std::map<std::string, const config::BotConnectionConfig*> stored;
  for (const auto& c : cfg.bot.connections) stored.emplace(strings::Trimmed(c.id), &c);
  std::set<std::string> seen;
  std::vector<config::BotConnectionConfig> out;
  for (const auto& p : page) {
    const std::string id = strings::Trimmed(p.id);
    auto it = stored.find(id);
    const std::string field = "connection:" + id;
    // The insert stands last so that it runs only for an id that is stored. Ids are compared
    // trimmed: "feishu-lark" followed by " feishu-lark " refuses the second as a repeat.
    if (id.empty() || it == stored.end() || !seen.insert(id).second)
      return Fail(
          shell::WithReplyField(i18n::SayKeptError(i18n::text::kErrBotConnectionUnavailableFmt, id), field));
    Result<std::string> model = SelectableBotSettingsModel(cfg, p.model);
    if (!model)
      return Fail(shell::WithReplyField(
          i18n::SayKeptError(i18n::text::kErrBotConnectionRefusedFmt, id, model.error()), field));
    Result<std::string> mode = ValidatedBotToolApprovalMode(p.tool_approval_mode, true);
    if (!mode)
      return Fail(shell::WithReplyField(
          i18n::SayKeptError(i18n::text::kErrBotConnectionRefusedFmt, id, mode.error()), field));
    // Starting from the stored connection is what keeps the parts the page does not edit, such as
    // the app id, account id, session mappings and creation time. Building it from the page's view
    // would lose them.
    config::BotConnectionConfig c = *it->second;
    c.enabled = p.enabled;
    c.model = *model;
    c.tool_approval_mode = *mode;
    c.workspace_root = strings::Trimmed(p.workspace_root);
    c.credential.app_secret_env = strings::Trimmed(p.credential.app_secret_env);
    c.credential.token_env = strings::Trimmed(p.credential.token_env);
    // Set on each connection that is kept, even when the page changed none of its values.
    c.updated_at = std::string(now);
    out.push_back(std::move(c));
  }
  return out;
}

Error ApplyBotSettingsEditable(config::Config* cfg, const BotSettingsEditableView& page,
                               std::string_view now) {
  if (cfg == nullptr) return BotSettingsConfigurationUnavailable();
  // Each refusal names the page's setting it is about, so the page says it there.
  Result<std::string> model = SelectableBotSettingsModel(*cfg, page.model);
  if (!model) return shell::WithReplyField(model.error(), "model");
  // The checks stop at the first failure, so their order decides which message the user sees when
  // several settings are wrong. An unknown model is reported ahead of a blank mode, and that ahead
  // of negative steps.
  Result<std::string> mode = ValidatedBotToolApprovalMode(page.tool_approval_mode, false);
  if (!mode) return shell::WithReplyField(mode.error(), "approval");
  if (page.max_steps < 0)
    return shell::WithReplyField(i18n::SayKeptError(i18n::text::kErrBotMaxStepsNegative), "max-steps");
  // The page always sends its list: no setting of its own to name.
  if (!page.connections) return i18n::SayKeptError(i18n::text::kErrBotConnectionsRequired);
  // Asked only when the QQ bot is being turned on. With it off, an empty allowlist is accepted.
  if (page.qq.enabled && !page.allowlist.allow_all && !BotSettingsQQAllowlisted(page))
    return shell::WithReplyField(i18n::SayKeptError(i18n::text::kErrBotQQNeedsAllowlist), "allowlist");
  // The last check, made against the configuration as it still stands. The result waits in its own
  // vector, since a refusal here must leave cfg untouched.
  std::vector<config::BotConnectionConfig> conns =
      TRY(MergeEditableBotConnections(*cfg, *page.connections, now));

  // Nothing below can refuse, which is what makes the save all or nothing. A new check belongs
  // above this line.
  config::BotConfig& bot = cfg->bot;
  bot.model = *model;
  bot.tool_approval_mode = *mode;
  bot.max_steps = page.max_steps;
  const BotSettingsAllowlistView& a = page.allowlist;
  bot.allowlist.enabled = a.enabled;
  bot.allowlist.allow_all = a.allow_all;
  // TrimList drops blank entries but keeps repeats: {" q1 ", "", "q1", "  ", "q2"} is stored as
  // {"q1", "q1", "q2"}.
  bot.allowlist.qq_users = TrimList(a.qq_users);
  bot.allowlist.feishu_users = TrimList(a.feishu_users);
  bot.allowlist.weixin_users = TrimList(a.weixin_users);
  bot.allowlist.qq_groups = TrimList(a.qq_groups);
  bot.allowlist.feishu_groups = TrimList(a.feishu_groups);
  bot.allowlist.weixin_groups = TrimList(a.weixin_groups);
  bot.qq.enabled = page.qq.enabled;
  bot.qq.app_id = strings::Trimmed(page.qq.app_id);
  bot.qq.app_secret_env = strings::Trimmed(page.qq.app_secret_env);
  bot.qq.sandbox = page.qq.sandbox;
  bot.qq.private_domain = page.qq.private_domain;
  bot.connections = std::move(conns);
  // Has to follow the writes to bot.qq and bot.connections, because it reads both. Any earlier,
  // and the flag would describe the settings before the save.
  bot.enabled = BotSettingsEnabled(*cfg);
  return {};
}

// The runtime's view of the connection, less the ids and mappings the page never sees.
static BotSettingsConnectionView PageViewOf(const BotConnectionView& c) {
  BotSettingsConnectionView v = BotSettingsConnectionViewFromLegacy(c);
  // The shared conversion leaves last_error empty for the install's poll; the settings page wants
  // it, so it is added here.
  v.last_error = c.last_error;
  return v;
}

BotSettingsConnectionView BotSettingsConnectionViewOf(const config::BotConnectionConfig& c) {
  return PageViewOf(BotConnectionViewOf(c));
}

BotSettingsConnectionView BotSettingsConnectionViewFromLegacy(const BotConnectionView& c) {
  BotSettingsConnectionView v;
  v.id = c.id;
  v.provider = c.provider;
  v.domain = c.domain;
  v.label = c.label;
  v.enabled = c.enabled;
  v.status = c.status;
  v.model = c.model;
  v.tool_approval_mode = c.tool_approval_mode;
  v.workspace_root = c.workspace_root;
  // Filled by position. The first two members are both strings, so swapping them would still
  // compile and show one variable's name as the other's.
  v.credential = {c.credential.app_secret_env, c.credential.token_env, c.credential.secret_set};
  v.created_at = c.created_at;
  v.updated_at = c.updated_at;
  return v;
}

BotSettingsPageView BuildBotSettingsPageView(std::string_view scope_id, std::string_view revision,
                                             const config::Config* given) {
  // The local keeps the default configuration alive for as long as the reference below needs it.
  const config::Config defaults = given ? config::Config() : config::Default();
  const config::Config& cfg = given ? *given : defaults;
  const config::BotConfig& bot = cfg.bot;
  BotSettingsPageView v;
  v.scope_id = scope_id;
  v.revision = revision;
  v.enabled = BotSettingsEnabled(cfg);
  BotSettingsEditableView& s = v.settings;
  s.model = bot.model;
  s.tool_approval_mode = NormalizeBotConnectionToolApprovalMode(bot.tool_approval_mode);
  s.max_steps = bot.max_steps;
  const config::BotAllowlist& a = bot.allowlist;
  // Also by position, in the order of the struct's members: the three user lists, then the three
  // group lists. All six have one type, so the compiler would not notice a wrong order.
  s.allowlist = {a.enabled,      a.allow_all, a.qq_users,      a.feishu_users,
                 a.weixin_users, a.qq_groups, a.feishu_groups, a.weixin_groups};
  // The fourth value is secret_set. A blank variable name counts as not set without asking the
  // environment.
  s.qq = {bot.qq.enabled, bot.qq.app_id, bot.qq.app_secret_env,
          !strings::IsBlank(bot.qq.app_secret_env) && BotEnvIsSet(bot.qq.app_secret_env), bot.qq.sandbox,
          bot.qq.private_domain};
  // Makes the list present even with no connections, so the page can send its settings straight
  // back and not be refused for a missing list. The loop below also needs it to exist.
  s.connections.emplace();
  for (const auto& c : BotConnectionViews(bot.connections)) s.connections->push_back(PageViewOf(c));
  return v;
}

}  // namespace kestrune::desktop
