#include "desktop/bots/bot_runtime.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "bot/credential.h"
#include "bot/gateway.h"
#include "bot/refusal.h"
#include "botruntime/remember.h"
#include "botruntime/wiring.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/scrub.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

bot::PlatformIDs BotRuntimePlatformLists(const std::vector<std::string>& qq, const std::vector<std::string>& feishu,
                                         const std::vector<std::string>& weixin) {
  return {{bot::kPlatformQQ, qq}, {bot::kPlatformFeishu, feishu}, {bot::kPlatformWeixin, weixin}};
}

bot::GatewayConfig BotRuntimeGatewayConfig(const config::Config& cfg, const std::string& workspace_root) {
  const config::BotConfig& b = cfg.bot;
  const config::BotAllowlist& a = b.allowlist;
  bot::GatewayConfig gw;
  gw.model = botruntime::ModelName(&cfg, "");
  gw.tool_approval_mode = b.tool_approval_mode;
  gw.max_steps = b.max_steps;
  gw.queue_mode = b.queue_mode;
  gw.queue_cap = b.queue_cap;
  gw.queue_drop = b.queue_drop;
  gw.pairing_enabled = b.pairing.enabled;
  gw.pairing_ttl = std::chrono::minutes(b.pairing.request_ttl_minutes);
  gw.pairing_max_pending = b.pairing.max_pending_per_platform;
  gw.ignore_self_messages = b.ignore_self_messages;
  gw.self_user_ids = BotRuntimePlatformLists(b.self_user_ids.qq, b.self_user_ids.feishu, b.self_user_ids.weixin);
  gw.control_enabled = b.control.enabled;
  gw.control_addr = b.control.addr;
  // The control token is looked up by name; the settings never hold it.
  gw.control_token = bot::CredentialValue(strings::Trimmed(b.control.token_env));
  gw.workspace_root = workspace_root;
  gw.channels = botruntime::ChannelConfigs(b.connections, true, true);
  gw.connection_channels = botruntime::ConnectionChannelConfigs(b.connections, true, true);
  gw.routes = botruntime::RouteConfigs(b.routes, true, true);
  gw.allowlist.enabled = a.enabled;
  gw.allowlist.allow_all = a.allow_all;
  gw.allowlist.users = BotRuntimePlatformLists(a.qq_users, a.feishu_users, a.weixin_users);
  gw.allowlist.approvers = BotRuntimePlatformLists(a.qq_approvers, a.feishu_approvers, a.weixin_approvers);
  gw.allowlist.admins = BotRuntimePlatformLists(a.qq_admins, a.feishu_admins, a.weixin_admins);
  gw.allowlist.groups = BotRuntimePlatformLists(a.qq_groups, a.feishu_groups, a.weixin_groups);
  gw.debounce = std::chrono::milliseconds(b.debounce_ms);
  return gw;
}

std::string BotRuntimeNow() { return FormatRFC3339(SystemClock().Now().UTC().Truncate(std::chrono::seconds(1))); }

}  // namespace

constexpr auto kBotRuntimeConnectionFields = json::Fields(
    json::Field{"id", &BotRuntimeConnectionView::id}, json::Field{"platform", &BotRuntimeConnectionView::platform},
    json::Field{"domain", &BotRuntimeConnectionView::domain}, json::Field{"name", &BotRuntimeConnectionView::name},
    json::Field{"status", &BotRuntimeConnectionView::status},
    json::Field{"lastError", &BotRuntimeConnectionView::last_error},
    json::Field{"lastErrorAt", &BotRuntimeConnectionView::last_error_at},
    json::Field{"lastErrorKind", &BotRuntimeConnectionView::last_error_kind},
    json::Field{"sendErrors", &BotRuntimeConnectionView::send_errors});

KESTRUNE_JSON_RECORD(BotRuntimeConnectionView, kBotRuntimeConnectionFields, "BotRuntimeConnectionView")
KESTRUNE_WIRE_RECORD(BotRuntimeConnectionView, kBotRuntimeConnectionFields, "BotRuntimeConnectionView");

constexpr auto kBotRuntimeConnectionFaultFields =
    json::Fields(json::Field{"id", &BotRuntimeConnectionFault::id},
                 json::Field{"error", &BotRuntimeConnectionFault::error},
                 json::Field{"kind", &BotRuntimeConnectionFault::kind},
                 json::Field{"platform", &BotRuntimeConnectionFault::platform},
                 json::Field{"domain", &BotRuntimeConnectionFault::domain});

void to_json(Json& j, const BotRuntimeConnectionFault& v) { json::Encode(j, v, kBotRuntimeConnectionFaultFields); }
KESTRUNE_WIRE_RECORD(BotRuntimeConnectionFault, kBotRuntimeConnectionFaultFields, "BotRuntimeConnectionFault");

constexpr auto kBotRuntimeStatusFields = json::Fields(
    json::Field{"running", &BotRuntimeStatusView::running}, json::Field{"status", &BotRuntimeStatusView::status},
    json::Field{"message", &BotRuntimeStatusView::message},
    json::Field{"connections", &BotRuntimeStatusView::connections},
    json::Field{"startedAt", &BotRuntimeStatusView::started_at},
    json::Field{"adapters", &BotRuntimeStatusView::adapters}, json::Field{"reason", &BotRuntimeStatusView::reason},
    json::Field{"failedToStart", &BotRuntimeStatusView::failed_to_start},
    json::Field{"notReceiving", &BotRuntimeStatusView::not_receiving});

void to_json(Json& j, const BotRuntimeStatusView& v) { json::Encode(j, v, kBotRuntimeStatusFields); }
KESTRUNE_WIRE_RECORD(BotRuntimeStatusView, kBotRuntimeStatusFields, "BotRuntimeStatusView");

std::vector<std::string> BotSecretVariableNames(const config::BotConfig& bot) {
  std::vector<std::string> names;
  auto add = [&](const std::string& n) {
    const std::string name = strings::Trimmed(n);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  add(bot.qq.app_secret_env);
  add(bot.feishu.app_secret_env);
  add(bot.weixin.token_env);
  for (const auto& c : bot.connections) {
    add(c.credential.app_secret_env);
    add(c.credential.token_env);
  }
  // Longest first, so a name inside another is not taken out of it.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return names;
}

// Each name leaves the text for a mark no scrub rule touches and comes back after.
static std::string ScrubKeepingNamesOf(std::string_view text, const std::vector<std::string>& names) {
  std::string out(text);
  for (size_t i = 0; i < names.size(); ++i) out = strings::ReplaceAll(out, names[i], Sprintf("@@keptname%d@@", i));
  out = ScrubSensitiveText(out);
  for (size_t i = 0; i < names.size(); ++i) out = strings::ReplaceAll(out, Sprintf("@@keptname%d@@", i), names[i]);
  return out;
}

// With mu_ held.
std::string DesktopBotRuntime::ScrubKeepingNames(std::string_view text) const {
  return ScrubKeepingNamesOf(text, secret_names_);
}

// The page's name for each of the runtime's own reasons not to run.
static std::string BotRuntimeReason(const i18n::Text* words) {
  const std::pair<const i18n::Text*, const char*> reasons[] = {
      {&i18n::text::kBotRuntimeNotStarted, "notStarted"}, {&i18n::text::kBotRuntimeNoConfig, "noConfig"},
      {&i18n::text::kBotRuntimeDisabled, "disabled"},     {&i18n::text::kBotRuntimeBlocked, "blocked"},
      {&i18n::text::kBotRuntimeNoChannels, "noChannels"}, {&i18n::text::kBotRuntimeNoAdapters, "noAdapters"}};
  for (const auto& [text, reason] : reasons)
    if (text == words) return reason;
  return "";
}

BotRuntimeStatusView BotRuntimeNotStarted() {
  return {false, "stopped", std::string(i18n::Say(i18n::text::kBotRuntimeNotStarted)), 0, "", {},
          BotRuntimeReason(&i18n::text::kBotRuntimeNotStarted), {}, {}};
}

BotRuntimePlan DesktopBotRuntimePlan(const config::Config* cfg) {
  if (!cfg) return {false, "error", std::string(i18n::Say(i18n::text::kBotRuntimeNoConfig)), {}, &i18n::text::kBotRuntimeNoConfig};
  const config::BotConfig& b = cfg->bot;
  if (!b.enabled) return {false, "stopped", std::string(i18n::Say(i18n::text::kBotRuntimeDisabled)), {}, &i18n::text::kBotRuntimeDisabled};
  if (!b.allowlist.allow_all && !b.pairing.enabled &&
      !(b.allowlist.enabled && botruntime::AllowlistUserCount(b.allowlist) > 0)) {
    return {false, "blocked", std::string(i18n::Say(i18n::text::kBotRuntimeBlocked)), {}, &i18n::text::kBotRuntimeBlocked};
  }
  std::map<bot::Platform, bool> enabled = botruntime::EnabledPlatforms(cfg, {}).platforms;
  if (!botruntime::HasEnabledPlatform(enabled)) return {false, "stopped", std::string(i18n::Say(i18n::text::kBotRuntimeNoChannels)), {}, &i18n::text::kBotRuntimeNoChannels};
  return {true, "", "", std::move(enabled)};
}

std::string SummarizeBotRuntimeErrors(const std::vector<Error>& errs) {
  std::vector<std::string> texts;
  // Said when asked for: a cause the system or the network gave, and an adapter's
  // kept words, read in the interface's language of that moment.
  for (const Error& e : errs)
    if (e) texts.push_back(i18n::SayAgain(e));
  if (texts.size() > 3) {
    const size_t more = texts.size() - 3;
    texts.resize(3);
    texts.push_back(Sprintf("%d more", more));
  }
  return strings::Join(texts, "; ");
}

DesktopBotRuntime::DesktopBotRuntime(botruntime::AdapterConstructors constructors)
    : constructors_(std::move(constructors)),
      status_(BotRuntimeNotStarted()),
      status_words_([] { return std::string(i18n::Say(i18n::text::kBotRuntimeNotStarted)); }) {}

DesktopBotRuntime::~DesktopBotRuntime() {
  std::lock_guard lock(mu_);
  StopLocked();
}

void DesktopBotRuntime::SetGatewayLocked(std::shared_ptr<bot::BotGateway> gw) {
  gw_ = gw;
  std::lock_guard view(gw_mu_);
  gw_view_ = std::move(gw);
}

std::shared_ptr<bot::BotGateway> DesktopBotRuntime::Gateway() const {
  std::lock_guard view(gw_mu_);
  return gw_view_;
}

void DesktopBotRuntime::StopLocked() {
  if (cancel_) cancel_();
  cancel_ = nullptr;
  std::shared_ptr<bot::BotGateway> old = gw_;
  SetGatewayLocked(nullptr);
  if (old) old->Stop();
}

void DesktopBotRuntime::SetStoppedLocked(std::string_view status, std::string_view message, int64_t connections) {
  status_ = {false, std::string(status), ScrubKeepingNames(message), connections, "", {}, "", {}, {}};
  status_words_ = nullptr;
  running_words_ = nullptr;
  start_failures_.clear();
}

void DesktopBotRuntime::Stop(std::string_view status, std::string_view message) {
  LockRankGuard rank(LockRank::kBotRuntime);
  std::lock_guard lock(mu_);
  StopLocked();
  SetStoppedLocked(status, message, 0);
}

Error DesktopBotRuntime::Apply(const Context& ctx, const config::Config* cfg, const std::string& workspace_root,
                               BotApprovalModeCallback on_mode_change) {
  const BotRuntimePlan plan = DesktopBotRuntimePlan(cfg);
  LockRankGuard rank(LockRank::kBotRuntime);
  std::lock_guard lock(mu_);
  StopLocked();
  secret_names_ = cfg ? BotSecretVariableNames(cfg->bot) : std::vector<std::string>{};
  if (!plan.may_start) {
    SetStoppedLocked(plan.status, plan.message, 0);
    status_.reason = BotRuntimeReason(plan.words);
    if (plan.words) status_words_ = [words = plan.words] { return std::string(i18n::Say(*words)); };
    return {};
  }
  const bot::Logger logger = bot::Logger().With("component", "bot-gateway");
  CancelableContext run = WithCancel(ctx);
  bot::GatewayConfig settings = BotRuntimeGatewayConfig(*cfg, workspace_root);
  settings.enabled = plan.enabled;
  settings.on_inbound = botruntime::NewRemoteRememberer(logger);
  settings.on_session_ready = botruntime::NewSessionRemembererWithWorkspace(workspace_root, logger);
  settings.on_tool_approval_mode_change = std::move(on_mode_change);
  std::vector<bot::AdapterBinding> bindings =
      botruntime::AdapterBindings(cfg, plan.enabled, std::nullopt, logger, constructors_);
  if (bindings.empty()) {
    run.cancel();
    SetStoppedLocked("stopped", i18n::Say(i18n::text::kBotRuntimeNoAdapters), 0);
    status_.reason = BotRuntimeReason(&i18n::text::kBotRuntimeNoAdapters);
    status_words_ = [] { return std::string(i18n::Say(i18n::text::kBotRuntimeNoAdapters)); };
    return {};
  }
  std::map<std::string, std::pair<std::string, std::string>> platforms;
  for (const auto& b : bindings) platforms[strings::Trimmed(b.id)] = {b.platform, strings::Trimmed(b.domain)};
  auto gw = std::make_shared<bot::BotGateway>(std::move(bindings), std::move(settings));
  auto keep_start_failures = [&] {
    start_failures_.clear();
    for (const auto& f : gw->StartFailures())
      start_failures_.push_back({f.id, platforms[f.id].first, platforms[f.id].second, f.err});
  };
  if (Error err = gw->Start(run.ctx)) {
    run.cancel();
    gw->Stop();
    SetStoppedLocked("error", i18n::SayAgain(err), gw->AdapterCount());
    status_words_ = [err] { return i18n::SayAgain(err); };
    // Every connection failed: each still says its own failure by its kind.
    keep_start_failures();
    status_.failed_to_start = StartFaultsLocked();
    return err;
  }
  const int64_t count = gw->AdapterCount();
  const std::vector<Error> errs = gw->StartErrors();
  keep_start_failures();
  std::vector<BotRuntimeConnectionFault> failed = StartFaultsLocked();
  cancel_ = run.cancel;
  SetGatewayLocked(std::move(gw));
  std::string status = errs.empty() ? "running" : "degraded";
  running_words_ = [errs](int64_t running) {
    return errs.empty() ? i18n::SayF(i18n::text::kBotRuntimeRunningFmt, running)
                        : i18n::SayF(i18n::text::kBotRuntimeDegradedFmt, running, errs.size(),
                                     SummarizeBotRuntimeErrors(errs));
  };
  status_words_ = [words = running_words_, count] { return words(count); };
  status_ = {true, status, ScrubKeepingNames(status_words_()), count, BotRuntimeNow(), {}, "", std::move(failed), {}};
  return {};
}

std::vector<BotRuntimeConnectionFault> DesktopBotRuntime::StartFaultsLocked() const {
  std::vector<BotRuntimeConnectionFault> out;
  for (const auto& f : start_failures_)
    out.push_back({f.id, ScrubKeepingNames(i18n::SayAgain(f.err)), std::string(bot::FailureKind(f.err)),
                   f.platform, f.domain});
  return out;
}

BotRuntimeStatusView DesktopBotRuntime::Snapshot() const {
  BotRuntimeStatusView view;
  std::vector<std::string> names;
  std::function<std::string(int64_t)> running_words;
  {
    LockRankGuard rank(LockRank::kBotRuntime);
    std::lock_guard lock(mu_);
    view = status_;
    names = secret_names_;
    running_words = running_words_;
    if (status_words_) view.message = ScrubKeepingNames(status_words_());
    view.failed_to_start = StartFaultsLocked();
  }
  if (!view.running) return view;
  // A connection the platform has refused for good since the start (a QQ bot the
  // gateway closes with a code never to retry, a WeChat login that expired) says so
  // here, where the settings page reads the runtime's state.
  std::shared_ptr<bot::BotGateway> gw = Gateway();
  if (!gw) return view;
  std::vector<std::string> stopped;
  for (const auto& h : gw->AdapterHealth()) {
    // A failure the gateway kept as an error says its cause in the interface's language,
    // and a kept one (a start failure's) its words again, in the language of this read.
    const std::string last_error = h.last_err ? i18n::SayAgain(h.last_err) : h.last_error;
    if (h.status == "error" && !h.closed && !last_error.empty()) {
      stopped.push_back(h.id + ": " + last_error);
      view.not_receiving.push_back({h.id, ScrubKeepingNamesOf(last_error, names),
                                    std::string(bot::FailureKind(h.last_err)), h.platform, h.domain});
    }
    view.adapters.push_back(
        {h.id, h.platform, h.domain, h.name, h.status, ScrubKeepingNamesOf(last_error, names),
         h.last_error_at.IsZero() ? "" : FormatRFC3339(h.last_error_at.UTC()), h.send_errors,
         std::string(bot::FailureKind(h.last_err))});
  }
  if (stopped.empty()) return view;
  view.status = "degraded";
  // A connection that started but receives nothing is not running: the line counts
  // only those that do. Connections stays the number the gateway started.
  std::string line = view.message;
  if (running_words) {
    const auto quiet = static_cast<int64_t>(stopped.size());
    line = ScrubKeepingNamesOf(running_words(std::max<int64_t>(0, view.connections - quiet)), names);
  }
  view.message = ScrubKeepingNamesOf(
      i18n::SayF(i18n::text::kBotRuntimeNotReceivingFmt, line, stopped.size(), strings::Join(stopped, "; ")),
      names);
  return view;
}

bool DesktopBotRuntime::Running() const { return Gateway() != nullptr; }

bool DesktopBotRuntime::UpdateConnectionToolApprovalMode(std::string_view runtime_id, std::string_view mode) {
  // The settings setter calls this under the App and settings locks, so it never
  // waits for a restart (which may wait on those locks through the old gateway).
  std::shared_ptr<bot::BotGateway> gw = Gateway();
  if (!gw) return false;
  gw->UpdateConnectionToolApprovalMode(runtime_id, botruntime::normalizeToolApprovalMode(mode));
  return true;
}

Result<bot::SendResult> DesktopBotRuntime::SendToAdapter(const Context& ctx, std::string_view conn_id,
                                                         std::string_view domain, bot::OutboundMessage msg) {
  std::shared_ptr<bot::BotGateway> gw = Gateway();
  if (!gw) return bot::SendResult{};
  return gw->SendToAdapter(ctx, conn_id, domain, std::move(msg));
}

std::vector<BotForwardTarget> DesktopBotRuntime::ForwardTargets(const config::Config* cfg) {
  std::vector<BotForwardTarget> out;
  if (!cfg) return out;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  for (const auto& conn : cfg->bot.connections) {
    if (!conn.enabled) continue;
    const std::string id = botruntime::ConnectionRuntimeID(conn);
    const std::string domain = strings::Trimmed(conn.domain);
    for (const auto& m : conn.session_mappings) {
      // Every chat the connection remembers, groups too: a mapping is written only for
      // a chat the gateway admitted, and the task asked for its progress to be sent.
      const std::string chat = strings::Trimmed(m.remote_id);
      if (chat.empty()) continue;
      BotForwardTarget t{id, domain, chat, m.chat_type.empty() ? "dm" : m.chat_type};
      if (!seen.insert({t.conn_id, t.domain, t.chat_id, t.chat_type}).second) continue;
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace kestrune::desktop
