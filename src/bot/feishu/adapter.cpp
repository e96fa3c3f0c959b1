// The adapter's life: New, Start in either mode, Stop, the secret and the edition's
// endpoints, and the long connection's task.
#include <thread>

#include "base/strings.h"
#include "bot/credential.h"
#include "bot/feishu/dispatcher.h"
#include "bot/feishu/feishu.h"
#include "bot/feishu/longconn.h"
#include "config/vendor_hosts.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"

namespace kestrune::bot::feishu {

struct FeishuAdapter::Run {
  explicit Run(const Context& parent) : tasks(parent) {}
  TaskGroup tasks;
};

Endpoints DefaultEndpoints() {
  Endpoints e;
  e.feishu_open = std::string(config::kFeishuOpenBase);
  e.lark_open = std::string(config::kLarkOpenBase);
  return e;
}

std::shared_ptr<FeishuAdapter> New(const config::FeishuBotConfig& cfg, const Logger& logger) {
  return NewWithEndpoints(cfg, logger, DefaultEndpoints());
}

std::shared_ptr<FeishuAdapter> NewWithEndpoints(const config::FeishuBotConfig& cfg, const Logger& logger,
                                                Endpoints endpoints) {
  return std::make_shared<FeishuAdapter>(cfg, logger, std::move(endpoints));
}

FeishuAdapter::FeishuAdapter(config::FeishuBotConfig cfg, Logger logger, Endpoints endpoints)
    : cfg_(std::move(cfg)),
      logger_(logger.With("platform", kPlatformFeishu)),
      endpoints_(std::move(endpoints)) {}

FeishuAdapter::~FeishuAdapter() {
  Stop();
}

std::string feishuDomain(std::string_view domain) {
  return strings::EqualFold(strings::TrimSpace(domain), "lark") ? "lark" : "feishu";
}

std::string FeishuAdapter::openBase() const {
  return feishuDomain(cfg_.domain) == "lark" ? endpoints_.lark_open : endpoints_.feishu_open;
}

Result<std::string> FeishuAdapter::appSecret() const {
  std::string secret = CredentialValue(cfg_.app_secret_env);
  if (cfg_.app_id.empty() || secret.empty()) {
    // Kept: the bots page reads the runtime's start failures whenever it asks, in the
    // language of then.
    return Fail(i18n::SayKeptError(i18n::text::kBotFeishuNotConfiguredFmt, cfg_.app_secret_env));
  }
  return secret;
}

InboundQueue FeishuAdapter::Messages() {
  std::lock_guard lock(conn_mu_);
  return queue_;
}

bool FeishuAdapter::markSeen(const std::string& event_id) {
  if (event_id.empty()) return false;
  std::lock_guard lock(seen_mu_);
  if (seen_.count(event_id)) return true;
  seen_.insert(event_id);
  // No time window: once the set outgrows its bound it starts again from this id.
  if (seen_.size() > kMaxSeenIDs) seen_ = {event_id};
  return false;
}

Error FeishuAdapter::Start(const Context& ctx) {
  Stop();
  auto queue = std::make_shared<Channel<InboundMessage>>(kQueueSize);
  {
    std::lock_guard lock(conn_mu_);
    queue_ = queue;
  }
  const std::string mode = cfg_.mode.empty() ? "webhook" : cfg_.mode;
  const bool webhook = mode == "webhook";
  if (webhook && strings::TrimSpace(cfg_.verification_token).empty()) {
    return i18n::SayKeptError(i18n::text::kBotFeishuWebhookNoToken);
  }
  if (!webhook) {
    if (auto secret = appSecret(); !secret) return secret.error();
  }
  trouble_.Connected();
  auto run = std::make_unique<Run>(ctx);
  // The tasks hold this start's queue: a request or event still in flight after a
  // Stop can only reach the queue of the run it belonged to.
  if (webhook) {
    run->tasks.Go([this, queue](const Context& c) { runWebhook(c, queue); });
  } else {
    run->tasks.Go([this, queue](const Context& c) { runWebSocket(c, queue); });
  }
  std::lock_guard lock(conn_mu_);
  run_ = std::move(run);
  return {};
}

Error FeishuAdapter::Stop() {
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(conn_mu_);
    run = std::move(run_);
    if (run) run->tasks.Cancel();
    if (ws_client_) {
      ws_client_->SetAutoReconnect(false);
      ws_client_->Disconnect();
    }
  }
  run.reset();  // joins the tasks
  return {};
}

std::shared_ptr<const EventDispatcher> FeishuAdapter::newEventDispatcher(const InboundQueue& queue) {
  auto d = std::make_shared<EventDispatcher>(cfg_.verification_token);
  d->OnMessageReceive([this, queue](const ReceiveEvent& ev) { handleSDKMessage(ev, queue); });
  d->Ignore(kEventMessageRead);
  d->Ignore(kEventReactionCreated);
  d->Ignore(kEventReactionDeleted);
  d->OnCardAction([this, queue](std::string_view body) -> CardToast {
    if (!body.empty() && handleCardActionInto(body, queue)) return {"success", std::string(i18n::Say(i18n::text::kBotCardActionTaken))};
    logger_.Warn("feishu card action ignored", {{"reason", "invalid_payload"}});
    return {"warning", std::string(i18n::Say(i18n::text::kBotCardActionStale))};
  });
  return d;
}

void FeishuAdapter::runWebSocket(const Context& ctx, const InboundQueue& queue) {
  if (auto secret = appSecret(); !secret) {
    logger_.Error("feishu websocket config error", {{"err", secret.error()}});
    return;
  }
  auto dispatcher = newEventDispatcher(queue);
  RunWithRetry(ctx, "feishu sdk websocket", endpoints_.retry, [&](const Context& c) {
    Error err = connectOnce(c, queue, dispatcher);
    // Kept before the pause, so the status read meanwhile says why it is not connected.
    if (err && !c.Done()) trouble_.Failed(err);
    return err;
  });
}

Error FeishuAdapter::connectOnce(const Context& ctx, const InboundQueue&,
                                 const std::shared_ptr<const EventDispatcher>& dispatcher) {
  auto secret = appSecret();
  if (!secret) return secret.error();
  LongConnOptions o;
  o.app_id = cfg_.app_id;
  o.app_secret = *secret;
  o.base_url = openBase();
  o.dispatcher = dispatcher;
  o.auto_reconnect = true;
  // The client reconnects by itself after a drop: from the drop until it is back the
  // connection is in trouble with the drop's error, then with each failed attempt's.
  // An error while connected (a frame the dispatcher refused) is no trouble.
  struct Link {
    std::mutex mu;
    bool down = false;
    Error last;
  };
  auto link = std::make_shared<Link>();
  o.on_ready = [this] {
    logger_.Info("feishu sdk websocket connected");
    trouble_.Connected();
  };
  o.on_reconnecting = [this, link] {
    logger_.Warn("feishu sdk websocket reconnecting");
    std::lock_guard lock(link->mu);
    link->down = true;
    // The client tells the drop's error before it says it reconnects.
    trouble_.Failed(link->last);
  };
  o.on_reconnected = [this, link] {
    logger_.Info("feishu sdk websocket reconnected");
    std::lock_guard lock(link->mu);
    link->down = false;
    link->last = {};
    trouble_.Connected();
  };
  o.on_error = [this, link](const Error& err) {
    logger_.Error("feishu sdk websocket error", {{"err", err}});
    std::lock_guard lock(link->mu);
    link->last = err;
    if (link->down) trouble_.Failed(err);
  };
  o.ws.allow_plain_loopback = endpoints_.allow_plain_loopback;
  auto client = std::make_shared<LongConnClient>(std::move(o));
  {
    std::lock_guard lock(conn_mu_);
    if (ctx.Done()) return {};
    ws_client_ = client;
  }
  // The client's start returns only when the connection fails for good; the context
  // ending (Stop) disconnects it.
  auto result = std::make_shared<Channel<Error>>(1);
  std::jthread starter([client, result, ctx] { result->TrySend(client->Start(ctx)); });
  auto got = result->RecvResult(ctx);
  client->SetAutoReconnect(false);
  client->Disconnect();
  starter.join();
  {
    std::lock_guard lock(conn_mu_);
    if (ws_client_ == client) ws_client_.reset();
  }
  if (ctx.Done() || !got) return {};
  return *got;
}

}  // namespace kestrune::bot::feishu
