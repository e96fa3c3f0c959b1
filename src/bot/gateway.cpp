#include "bot/gateway.h"

#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "bot/control_server.h"
#include "i18n/shown.h"

namespace kestrune::bot {

using namespace std::chrono_literals;
using namespace kestrune::strings;

namespace {

constexpr auto kOutboundMemory = 10min;

std::string OutboundMessageKey(std::string_view platform, std::string_view connection_id, std::string_view domain,
                               std::string_view chat_id, std::string_view message_id) {
  std::string key(platform);
  for (auto part : {connection_id, domain, chat_id, message_id}) {
    key += '\0';
    key += TrimSpace(part);
  }
  return key;
}

std::set<std::string> TrimmedSet(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const auto& id : ids) {
    std::string t = Trimmed(id);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

const std::vector<std::string>& IDsOf(const PlatformIDs& ids, const Platform& platform) {
  static const std::vector<std::string> kNone;
  auto it = ids.find(platform);
  return it == ids.end() ? kNone : it->second;
}

GatewayConfig Defaulted(GatewayConfig cfg) {
  ApplyGatewayDefaults(cfg);
  return cfg;
}

}  // namespace

void ApplyGatewayDefaults(GatewayConfig& cfg) {
  using namespace std::chrono_literals;
  if (cfg.debounce <= 0ns) cfg.debounce = 1500ms;
  cfg.queue_mode = NormalizeQueueMode(cfg.queue_mode);
  if (cfg.queue_cap <= 0) cfg.queue_cap = kDefaultQueueCap;
  cfg.queue_drop = NormalizeQueueDrop(cfg.queue_drop);
  if (cfg.pairing_ttl <= 0ns) cfg.pairing_ttl = 1h;
  if (cfg.pairing_max_pending <= 0) cfg.pairing_max_pending = 3;
}

std::string NormalizeOptionalBotToolApprovalMode(std::string_view mode) {
  const std::string m = ToLower(TrimSpace(mode));
  if (m == "ask" || m == "auto") return m;
  if (m == "yolo" || m == "full" || m == "bypass" || m == "full-access") return "yolo";
  return "";
}

BotGateway::BotGateway(std::vector<AdapterBinding> bindings, GatewayConfig cfg, const Clock* clock,
                       std::shared_ptr<SessionFactory> factory)
    : cfg_(Defaulted(std::move(cfg))),
      clock_(clock ? clock : &SystemClock()),
      sessions_(cfg_.debounce, clock_),
      handler_([this](const Context& ctx, const AdapterBinding& b, InboundMessage msg) {
        HandleMessage(ctx, b, std::move(msg));
      }),
      factory_(factory ? std::move(factory) : RuntimeSessionFactory()) {
  for (auto& b : bindings) {
    if (!b.adapter) continue;
    if (b.platform.empty()) b.platform = b.adapter->GetPlatform();
    if (Trimmed(b.id).empty()) b.id = b.platform;
    b.id = Trimmed(b.id);
    b.domain = Trimmed(b.domain);
    Binding entry{b, b.id, b.adapter->Name()};
    if (entry.health_key.empty()) entry.health_key = entry.name.empty() ? b.platform : entry.name;
    adapters_.push_back(std::move(entry));
  }
  for (const auto& platform : kKnownPlatforms) {
    auto& users = allowlist_[platform];
    if (cfg_.allowlist.enabled) {
      for (const auto* list : {&cfg_.allowlist.users, &cfg_.allowlist.admins, &cfg_.allowlist.approvers}) {
        users.merge(TrimmedSet(IDsOf(*list, platform)));
      }
      const auto& groups = IDsOf(cfg_.allowlist.groups, platform);
      group_allowlist_[platform] = std::set<std::string>(groups.begin(), groups.end());
    }
    self_user_ids_[platform] = TrimmedSet(IDsOf(cfg_.self_user_ids, platform));
  }
  for (const auto& b : adapters_) MarkConfigured(b);
}

BotGateway::~BotGateway() { Stop(); }

void BotGateway::SetMessageHandler(MessageHandler handler) { handler_ = std::move(handler); }

void BotGateway::SetControlServerFactory(ControlServerFactory factory) { control_factory_ = std::move(factory); }

Error BotGateway::Start(const Context& ctx) {
  std::vector<Binding> started;
  std::vector<Error> errors;
  std::vector<StartFailure> failures;
  std::vector<Binding> all;
  {
    std::lock_guard lock(mu_);
    all = adapters_;
  }
  for (const auto& b : all) {
    const auto& p = b.binding.platform;
    auto enabled = cfg_.enabled.find(p);
    if (enabled == cfg_.enabled.end() || !enabled->second) {
      log::Info("platform disabled, skipping", {{"component", "bot_gateway"}, {"platform", p}, {"connection", b.binding.id}});
      MarkDisabled(b);
      continue;
    }
    log::Info("starting adapter", {{"component", "bot_gateway"}, {"platform", p}, {"connection", b.binding.id},
                                   {"domain", b.binding.domain}});
    if (Error err = b.binding.adapter->Start(ctx)) {
      errors.push_back(i18n::SayKeptError(i18n::text::kBotStartAdapterFmt, b.binding.id, err));
      failures.push_back({b.binding.id, err});
      MarkStartFailed(b, err);
      log::Warn("adapter start failed", {{"component", "bot_gateway"}, {"platform", p}, {"connection", b.binding.id},
                                         {"domain", b.binding.domain}, {"err", err}});
      continue;
    }
    MarkStarted(b);
    started.push_back(b);
  }
  {
    std::lock_guard lock(mu_);
    adapters_ = started;
    start_errors_ = errors;
    start_failures_ = std::move(failures);
  }
  if (started.empty() && !errors.empty()) return Join(std::span<const Error>(errors));
  LogRoleWarnings();

  std::shared_ptr<ControlServer> control;
  if (cfg_.control_enabled) {
    auto server = control_factory_ ? control_factory_(*this) : NewControlServer(*this);
    if (!server) {
      for (const auto& b : started) b.binding.adapter->Stop();
      return server.error();
    }
    control = std::move(*server);
  }
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    if (control) control->Stop();
    return {};
  }
  control_server_ = control;
  tasks_ = std::make_unique<TaskGroup>(ctx);
  for (const auto& b : started) {
    tasks_->Go([this, b](const Context& task_ctx) { DispatchLoop(task_ctx, b); });
  }
  if (control) {
    tasks_->Go([control](const Context& task_ctx) { control->Serve(task_ctx); });
    // The server lives as long as the context Start was given.
    tasks_->Go([this](const Context& task_ctx) {
      task_ctx.Wait();
      StopControlServer();
    });
  }
  return {};
}

std::string BotGateway::ControlAddr() const {
  std::lock_guard lock(mu_);
  return control_server_ ? control_server_->Addr() : std::string();
}

void BotGateway::StopControlServer() {
  std::shared_ptr<ControlServer> control;
  {
    std::lock_guard lock(mu_);
    control = std::move(control_server_);
  }
  if (control) control->Stop();
}

void BotGateway::DispatchLoop(const Context& ctx, const Binding& b) {
  // A throwing queue or handler ends this connection's task as a closed queue would;
  // it must never take the process (and every other chat) down with it.
  try {
    for (;;) {
      InboundQueue queue = b.binding.adapter->Messages();
      if (!queue) break;
      auto msg = queue->RecvResult(ctx);
      if (!msg || Stopped()) break;
      MarkMessage(b);
      if (handler_) handler_(ctx, b.binding, std::move(*msg));
    }
  } catch (const std::exception& ex) {
    log::Error("dispatch loop failed", {{"component", "bot_gateway"}, {"platform", b.binding.platform},
                                        {"connection", b.binding.id}, {"err", ex.what()}});
  } catch (...) {
    log::Error("dispatch loop failed", {{"component", "bot_gateway"}, {"platform", b.binding.platform},
                                        {"connection", b.binding.id}, {"err", "unknown exception"}});
  }
  MarkClosed(b);
}

void BotGateway::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  std::map<std::string, std::shared_ptr<SessionState>> sessions;
  std::shared_ptr<ControlServer> control;
  std::vector<Binding> held;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    sessions.swap(controllers_);
    control = std::move(control_server_);
    held = adapters_;
  }
  // Queued follow-ups die with the gateway: a cancelled turn must not pick one up
  // and build a session nobody will close.
  sessions_.ReleaseAll();
  // The tasks' context ends first: a turn whose answer is still being sent to a slow
  // platform gives up that send, so closing its session (which may report into that
  // turn's messages) does not wait for the network.
  if (tasks_) tasks_->Cancel();
  for (auto& [key, state] : sessions) {
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      cancel = state->cancel;
    }
    if (cancel) cancel();
    if (state->ctrl) state->ctrl->Close();
  }
  for (const auto& b : held) {
    if (Error err = b.binding.adapter->Stop()) {
      log::Warn("error stopping adapter", {{"component", "bot_gateway"}, {"platform", b.binding.platform},
                                           {"connection", b.binding.id}, {"err", err}});
    }
    MarkClosed(b);
  }
  if (control) control->Stop();
  if (tasks_) tasks_->Wait();
}

bool BotGateway::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

int64_t BotGateway::AdapterCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(adapters_.size());
}

std::vector<Error> BotGateway::StartErrors() const {
  std::lock_guard lock(mu_);
  return start_errors_;
}

std::vector<BotGateway::StartFailure> BotGateway::StartFailures() const {
  std::lock_guard lock(mu_);
  return start_failures_;
}

Result<SendResult> BotGateway::SendToAdapter(const Context& ctx, std::string_view connection_id,
                                             std::string_view domain, OutboundMessage msg) {
  const std::string id = Trimmed(connection_id);
  const std::string dom = Trimmed(domain);
  std::optional<AdapterBinding> target;
  {
    std::lock_guard lock(mu_);
    for (const auto& b : adapters_) {
      if (Trimmed(b.binding.id) != id) continue;
      if (!dom.empty() && !EqualFold(Trimmed(b.binding.domain), dom)) continue;
      target = b.binding;
      break;
    }
  }
  if (!target) {
    return Fail(Errorf("SendToAdapter: no adapter found for connection %q (domain %q)", id, dom));
  }
  return SendViaAdapter(ctx, *target, std::move(msg));
}

Result<SendResult> BotGateway::SendTextToAdapter(const Context& ctx, std::string_view connection_id,
                                                 std::string_view domain, const std::string& chat_id,
                                                 const ChatType& chat_type, const std::string& text) {
  OutboundMessage msg;
  msg.chat_id = chat_id;
  msg.chat_type = chat_type;
  msg.text = text;
  return SendToAdapter(ctx, connection_id, domain, std::move(msg));
}

Result<SendResult> BotGateway::SendViaAdapter(const Context& ctx, const AdapterBinding& target,
                                              OutboundMessage msg) {
  if (!target.adapter) return Fail(Error::New("bot send: adapter is nil"));
  if (IsBlank(msg.connection_id)) msg.connection_id = target.id;
  if (IsBlank(msg.domain)) msg.domain = target.domain;
  auto result = target.adapter->Send(ctx, msg);
  Binding ref;
  if (auto known = BindingFor(target)) {
    ref = std::move(*known);
  } else {
    ref.binding = target;
    ref.health_key = Trimmed(target.id);
    if (ref.health_key.empty()) ref.health_key = target.adapter->Name();
    if (ref.health_key.empty()) ref.health_key = target.platform;
  }
  MarkSend(ref, result ? Error() : result.error());
  if (result) RememberOutbound(target.platform, target.id, target.domain, msg.chat_id, result->message_id);
  return result;
}

std::optional<BotGateway::Binding> BotGateway::BindingFor(const AdapterBinding& target) const {
  std::lock_guard lock(mu_);
  for (const auto& b : adapters_) {
    if (b.binding.adapter == target.adapter && b.binding.id == Trimmed(target.id)) return b;
  }
  return std::nullopt;
}

void BotGateway::UpdateConnectionToolApprovalMode(std::string_view connection_id, std::string_view mode) {
  const std::string id = Trimmed(connection_id);
  if (id.empty()) return;
  const std::string normalized = NormalizeOptionalBotToolApprovalMode(mode);
  std::string apply = normalized;
  std::vector<std::shared_ptr<ChatSession>> targets;
  {
    std::lock_guard lock(mu_);
    // The gateway's own default changes under mu_ ("/mode" without a connection).
    if (apply.empty()) apply = NormalizeOptionalBotToolApprovalMode(cfg_.tool_approval_mode);
    if (apply.empty()) apply = "ask";
    cfg_.connection_channels[id].tool_approval_mode = normalized;
    for (const auto& [key, state] : controllers_) {
      if (state->ctrl && Trimmed(state->connection_id) == id) targets.push_back(state->ctrl);
    }
  }
  for (const auto& ctrl : targets) ctrl->SetToolApprovalMode(apply);
}

bool BotGateway::Go(std::function<void(const Context&)> task) {
  std::lock_guard lock(mu_);
  if (stopped_ || !tasks_) return false;
  tasks_->Go(std::move(task));
  return true;
}

bool BotGateway::StoreSession(const std::string& key, std::shared_ptr<SessionState> state) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  controllers_[key] = std::move(state);
  return true;
}

std::shared_ptr<SessionState> BotGateway::FindSession(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = controllers_.find(key);
  return it == controllers_.end() ? nullptr : it->second;
}

void BotGateway::SetTurnCancel(const std::string& key, CancelFunc cancel) {
  std::lock_guard lock(mu_);
  auto it = controllers_.find(key);
  if (it != controllers_.end()) it->second->cancel = std::move(cancel);
}

std::optional<InboundMessage> BotGateway::ReleaseTurn(const std::string& key, Ticket ticket) {
  if (Stopped()) {
    sessions_.ForceRelease(key);
    return std::nullopt;
  }
  return sessions_.Release(key, ticket);
}

void BotGateway::PruneOutboundLocked(const Time& now) {
  std::erase_if(outbound_message_ids_, [&](const auto& entry) { return !entry.second.After(now); });
}

void BotGateway::RememberOutbound(const Platform& platform, std::string_view connection_id, std::string_view domain,
                                  std::string_view chat_id, std::string_view message_id) {
  if (!cfg_.ignore_self_messages || IsBlank(message_id)) return;
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  PruneOutboundLocked(now);
  outbound_message_ids_[OutboundMessageKey(platform, connection_id, domain, chat_id, message_id)] =
      now.Add(kOutboundMemory);
}

bool BotGateway::IsRememberedOutbound(const Platform& platform, std::string_view connection_id,
                                      std::string_view domain, std::string_view chat_id,
                                      std::string_view message_id) {
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  PruneOutboundLocked(now);
  return outbound_message_ids_.contains(OutboundMessageKey(platform, connection_id, domain, chat_id, message_id));
}

}  // namespace kestrune::bot
