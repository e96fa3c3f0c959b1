// The adapter's life and its poll loop: the token and base looked up for every
// request, Start and Stop, one long poll after another with its pauses.
#include "base/format.h"
#include "base/strings.h"
#include "bot/connloop.h"
#include "bot/credential.h"
#include "bot/hash.h"
#include "bot/refusal.h"
#include "bot/weixin/weixin.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"
#include "netclient/url.h"

namespace kestrune::bot::weixin {

using namespace std::chrono_literals;

std::shared_ptr<Adapter> New(const config::WeixinBotConfig& cfg, const Logger& logger) {
  return NewWithService(cfg, logger, DefaultService());
}

std::shared_ptr<WeixinAdapter> NewWithService(const config::WeixinBotConfig& cfg, const Logger& logger,
                                              Service svc) {
  return std::make_shared<WeixinAdapter>(cfg, logger, std::move(svc));
}

WeixinAdapter::WeixinAdapter(config::WeixinBotConfig cfg, Logger logger, Service svc)
    : cfg_(std::move(cfg)), logger_(logger.With("platform", kPlatformWeixin)), svc_(std::move(svc)) {}

WeixinAdapter::~WeixinAdapter() {
  std::unique_ptr<TaskGroup> tasks;
  {
    std::lock_guard lock(run_mu_);
    tasks = std::move(tasks_);
  }
  tasks.reset();  // cancels and joins the poll task
}

const Clock& WeixinAdapter::clock() const {
  return svc_.clock ? *svc_.clock : SystemClock();
}

std::string WeixinAdapter::accountID() const {
  return cfg_.account_id.empty() ? "default" : cfg_.account_id;
}

std::string WeixinAdapter::tokenFrom(std::string* account) const {
  account->clear();
  if (std::string v = CredentialValue(cfg_.token_env); !v.empty()) return v;
  if (auto a = loadSavedAccount(accountID()); a && !a->token.empty()) {
    *account = accountID();
    return a->token;
  }
  if (!cfg_.account_id.empty()) return {};
  std::string id;
  if (auto a = loadAnySavedAccount(&id)) {
    *account = id;
    return a->token;
  }
  return {};
}

std::string WeixinAdapter::token() const {
  std::string account;
  return tokenFrom(&account);
}

// Kept: the bots page reads the runtime's start failures whenever it asks, in the
// language of then.
Error WeixinAdapter::tokenMissingError() const {
  if (!strings::TrimSpace(cfg_.token_env).empty())
    return i18n::SayKeptError(i18n::text::kBotWeixinTokenVariableUnsetFmt, cfg_.token_env);
  return i18n::SayKeptError(i18n::text::kBotWeixinTokenMissing);
}

std::string WeixinAdapter::apiBase() const {
  if (!cfg_.api_base.empty()) return cfg_.api_base;
  // The base of the account that holds the token: a token bound through a redirect
  // belongs to the host the redirect named.
  std::string from;
  (void)tokenFrom(&from);
  for (const std::string& id : {accountID(), from}) {
    if (id.empty()) continue;
    auto a = loadSavedAccount(id);
    if (!a) continue;
    std::string base(strings::TrimRight(a->base_url, "/"));
    if (base.empty()) continue;
    if (trustedServiceURL(base, svc_)) return base;
    logger_.Warn("weixin saved base url is not trusted", {{"account", HashID(id)}});
    break;
  }
  return svc_.default_base;
}

InboundQueue WeixinAdapter::Messages() {
  std::lock_guard lock(run_mu_);
  return queue_;
}

void WeixinAdapter::setQueueForTest(InboundQueue queue) {
  std::lock_guard lock(run_mu_);
  queue_ = std::move(queue);
}

Error WeixinAdapter::Start(const Context& ctx) {
  std::unique_ptr<TaskGroup> old;
  {
    std::lock_guard lock(run_mu_);
    old = std::move(tasks_);
    queue_ = std::make_shared<Channel<InboundMessage>>(kQueueSize);
  }
  old.reset();
  trouble_.Connected();
  if (persist_tokens_) loadContextTokens();
  if (token().empty()) return tokenMissingError();
  // A base the user wrote may carry user information; records show it without.
  logger_.Info("weixin polling started",
               {{"account", HashID(accountID())}, {"api_base", netclient::RedactURL(apiBase())}});
  auto tasks = std::make_unique<TaskGroup>(ctx);
  tasks->Go([this](const Context& c) { pollLoop(c); });
  std::lock_guard lock(run_mu_);
  tasks_ = std::move(tasks);
  return {};
}

Error WeixinAdapter::Stop() {
  std::lock_guard lock(run_mu_);
  if (tasks_) tasks_->Cancel();
  return {};
}

void WeixinAdapter::Join() {
  TaskGroup* tasks = nullptr;
  {
    std::lock_guard lock(run_mu_);
    tasks = tasks_.get();
  }
  // Start and the destructor are the only ones to replace the group, and neither
  // runs beside a Join of the same owner.
  if (tasks) (void)tasks->Wait();
}

void WeixinAdapter::pollLoop(const Context& ctx) {
  auto sleep = [&](std::chrono::nanoseconds d) { return svc_.sleep ? svc_.sleep(ctx, d) : SleepCtx(ctx, d); };
  if (!sleep(2s)) return;
  while (!ctx.Done()) {
    auto updates = getUpdates(ctx);
    if (!updates) {
      if (ctx.Done()) return;
      if (const auto* expired = updates.error().As<SessionExpired>()) {
        // The login is over: polling again soon only meets the same answer. The
        // service's own client waits an hour; a new QR login's token is taken up
        // at the next poll.
        (void)expired;
        logger_.Error("weixin session expired", {{"account", HashID(accountID())}, {"err", updates.error()}});
        {
          std::lock_guard lock(mu_);
          login_expired_ = true;
        }
        if (!sleep(svc_.expired_pause)) return;
        continue;
      }
      logger_.Error("getupdates failed", {{"err", updates.error()}});
      // Kept before the pause, so the status read meanwhile says why nothing arrives.
      trouble_.Failed(updates.error());
      if (!sleep(5s)) return;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      login_expired_ = false;
    }
    trouble_.Connected();
    for (const ilinkUpdate& u : *updates) handleUpdate(u);
    if (updates->empty() && !sleep(500ms)) return;
  }
}

// Said when asked, so the bots page reads it in the interface's language of the
// moment, also after the language changed while the login stayed expired.
std::string WeixinAdapter::Fault() {
  std::lock_guard lock(mu_);
  return login_expired_ ? std::string(i18n::Say(i18n::text::kBotWeixinLoginExpired)) : std::string();
}

std::chrono::nanoseconds WeixinAdapter::pollTimeout() const {
  std::chrono::nanoseconds hold = svc_.poll_hold;
  {
    std::lock_guard lock(mu_);
    if (hold_ms_ > 0) hold = std::chrono::milliseconds(hold_ms_);
  }
  return hold + svc_.poll_margin;
}

Result<std::vector<ilinkUpdate>> WeixinAdapter::getUpdates(const Context& ctx) {
  const std::string tok = token();
  if (tok.empty()) return Fail(tokenMissingError());
  const std::string base = apiBase();
  Json body = Json::object();
  {
    std::lock_guard lock(mu_);
    body["get_updates_buf"] = sync_buf_;
  }
  body["base_info"] = {{"channel_version", kChannelVersion}};
  auto posted = ilinkPOST(ctx, base + "/ilink/bot/getupdates", tok, body, pollTimeout());
  if (!posted) {
    // The service held the poll past our wait with nothing to say: nothing new, as
    // an empty answer would have said.
    if (!ctx.Done() && posted.error().Is(kErrDeadlineExceeded)) return std::vector<ilinkUpdate>{};
    return Fail(posted.error());
  }
  Result<ilinkResponse> decoded = decodeIlinkResponse(*posted);
  if (!decoded) {
    // The decoder's words are for whoever reads the log; the row says ours.
    logger_.Warn("weixin getupdates answer unreadable", {{"err", decoded.error()}});
    return Fail(i18n::KeptEnglishError(i18n::text::kBotWeixinPollNotJSON));
  }
  ilinkResponse resp = std::move(*decoded);
  if (resp.ret == kSessionExpired || resp.errcode == kSessionExpired) {
    return Fail(Error::WithDetail(
        Sprintf("getupdates error ret=%d errcode=%d: %s", resp.ret, resp.errcode, resp.errmsg), SessionExpired{}));
  }
  // English as the log has it; the bots page says it again in the interface's language.
  if (resp.ret != 0 || resp.errcode != 0)
    return Fail(PlatformRefused(i18n::KeptEnglishError(i18n::text::kBotWeixinPollFailedFmt, resp.ret, resp.errcode, resp.errmsg), 0,
                                resp.errcode ? resp.errcode : resp.ret));
  std::call_once(ready_once_, [&] {
    logger_.Info("weixin getupdates ready",
                 {{"account", HashID(accountID())}, {"api_base", netclient::RedactURL(base)}});
  });
  logPollHealth(resp);
  {
    std::lock_guard lock(mu_);
    if (!resp.get_updates_buf.empty()) sync_buf_ = resp.get_updates_buf;
    if (resp.longpolling_timeout_ms > 0) hold_ms_ = resp.longpolling_timeout_ms;
  }
  for (const ilinkMessage& m : resp.msgs) handleIlinkMessage(m);
  return std::move(resp.updates);
}

void WeixinAdapter::logPollHealth(const ilinkResponse& resp) {
  const Time now = clock().Now();
  {
    std::lock_guard lock(mu_);
    const bool busy = !resp.updates.empty() || !resp.msgs.empty();
    if (!busy && !last_poll_log_.IsZero() && now.Sub(last_poll_log_) < 300s) return;
    last_poll_log_ = now;
  }
  logger_.Info("weixin getupdates heartbeat", {{"updates", static_cast<int64_t>(resp.updates.size())},
                                               {"msgs", static_cast<int64_t>(resp.msgs.size())},
                                               {"has_more", resp.has_more},
                                               {"timeout_ms", resp.longpolling_timeout_ms}});
}

}  // namespace kestrune::bot::weixin
