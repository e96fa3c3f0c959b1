// The adapter's life: New, Start with its token and address check, Stop, and the
// session task that keeps the gateway connection open.
#include "base/format.h"
#include "bot/qq/session.h"
#include "config/vendor_hosts.h"
#include "i18n/shown.h"

namespace kestrune::bot::qq {

using namespace std::chrono_literals;

Endpoints DefaultEndpoints() {
  Endpoints e;
  e.token_url = std::string(config::kQQBotTokenURL);
  e.api_base = "https://" + std::string(config::kQQBotAPIHost);
  e.sandbox_api_base = "https://" + std::string(config::kQQBotSandboxAPIHost);
  e.gateway_hosts = {std::string(config::kQQBotAPIHost), std::string(config::kQQBotSandboxAPIHost),
                     std::string(config::kQQRootDomain)};
  return e;
}

std::shared_ptr<QQAdapter> New(const config::QQBotConfig& cfg, const Logger& logger) {
  return NewWithEndpoints(cfg, logger, DefaultEndpoints());
}

std::shared_ptr<QQAdapter> NewWithEndpoints(const config::QQBotConfig& cfg, const Logger& logger,
                                            Endpoints endpoints) {
  return std::make_shared<QQAdapter>(cfg, logger, std::move(endpoints));
}

QQAdapter::QQAdapter(config::QQBotConfig cfg, Logger logger, Endpoints endpoints)
    : cfg_(std::move(cfg)),
      logger_(logger.With("platform", kPlatformQQ)),
      endpoints_(std::move(endpoints)),
      http_(nullptr, 30s) {}

QQAdapter::~QQAdapter() {
  Stop();
}

InboundQueue QQAdapter::Messages() {
  std::lock_guard lock(mu_);
  return queue_;
}

std::string QQAdapter::openBase() const {
  return cfg_.sandbox ? endpoints_.sandbox_api_base : endpoints_.api_base;
}

std::string QQAdapter::sessionID() const {
  std::lock_guard lock(mu_);
  if (!session_) return "";
  std::lock_guard slock(session_->mu);
  return session_->session_id;
}

int64_t QQAdapter::seq() const {
  std::lock_guard lock(mu_);
  if (!session_) return 0;
  std::lock_guard slock(session_->mu);
  return session_->seq;
}

Error QQAdapter::Start(const Context& ctx) {
  std::lock_guard life(life_mu_);
  std::shared_ptr<Session> old;
  auto s = std::make_shared<Session>();
  s->queue = std::make_shared<Channel<InboundMessage>>(kQueueSize);
  {
    std::lock_guard lock(mu_);
    old = std::move(session_);
    queue_ = s->queue;
    fault_ = {};
  }
  if (old) {
    old->Stop();
    if (old->task.joinable()) old->task.join();
  }
  trouble_.Connected();
  {
    auto check = WithTimeout(ctx, 10s);
    auto token = getAccessToken(check.ctx);
    if (!token) {
      check.cancel();
      return token.error();
    }
    auto url = getGatewayURL(check.ctx, *token);
    check.cancel();
    if (!url) return url.error();
  }
  s->ctx = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    session_ = s;
  }
  s->task = std::thread([this, s] { runSession(s); });
  return {};
}

Error QQAdapter::Stop() {
  std::lock_guard life(life_mu_);
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = std::move(session_);
  }
  if (!s) return {};
  s->Stop();
  if (s->task.joinable()) s->task.join();
  // Kept for its id and sequence number until the next Start replaces it.
  std::lock_guard lock(mu_);
  if (!session_) session_ = s;
  return {};
}

// Said when asked: the bots page reads the close in the interface's language of each
// read, also after the language changed while the bot stayed closed.
std::string QQAdapter::Fault() {
  Error fault;
  {
    std::lock_guard lock(mu_);
    fault = fault_;
  }
  return fault ? i18n::SayAgain(fault) : std::string();
}

void QQAdapter::runSession(const std::shared_ptr<Session>& s) {
  RunWithRetry(s->ctx.ctx, "qq gateway", endpoints_.retry, [this, &s](const Context& c) -> Error {
    auto token = getAccessToken(c);
    if (!token) {
      if (!c.Done()) trouble_.Failed(token.error());
      return token.error();
    }
    Error err = connectGateway(c, s, *token);
    // A connection that failed is retried; until one is ready the status says why.
    // One the platform asked to renew ends without an error and is no trouble.
    if (err && !c.Done() && !err.As<FinalClose>()) trouble_.Failed(err);
    if (const FinalClose* final = err.As<FinalClose>()) {
      // The platform says this will not change by trying again: stop, and say why
      // where the bot's status is read.
      logger_.Error("qq gateway closed for good", {{"code", final->code}});
      {
        std::lock_guard lock(mu_);
        if (session_ == s) fault_ = final->reason;
      }
      s->ctx.cancel();
    }
    return err;
  });
}

}  // namespace kestrune::bot::qq
