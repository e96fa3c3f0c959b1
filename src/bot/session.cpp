// Chat sessions and turns: which runtime a chat gets from the layered settings, the
// finding, reuse and rebuilding of its session, and the turn task that runs a chat's
// turns one after another with the answer rendered back into the chat.
#include "bot/session.h"

#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "bot/gateway.h"
#include "bot/hash.h"
#include "bot/media.h"
#include "bot/project_index.h"
#include "bot/session_key.h"
#include "config/roots.h"
#include "fileutil/os_error.h"

namespace kestrune::bot {

using namespace std::chrono_literals;
using namespace kestrune::strings;

namespace {

constexpr const char* kComponent = "bot_gateway";
constexpr const char* kSessionBuildFailed = "内部错误：无法创建会话。";

std::string Short(const std::string& key) { return key.substr(0, 8); }

void ApplyChannel(const ChannelConfig& ch, SessionProfile& p) {
  if (!IsBlank(ch.model)) p.model = Trimmed(ch.model);
  if (!IsBlank(ch.workspace_root)) p.workspace_root = Trimmed(ch.workspace_root);
  if (std::string mode = NormalizeOptionalBotToolApprovalMode(ch.tool_approval_mode); !mode.empty()) p.mode = mode;
}

struct MappingIdentity {
  std::string chat_type;
  std::string user;
  std::string thread;
};

// What a mapping of a shared chat must name; none for a direct chat.
std::optional<MappingIdentity> SessionMappingIdentity(const InboundMessage& msg) {
  if (msg.chat_type == "group" || msg.chat_type == "guild") return MappingIdentity{msg.chat_type, Trimmed(msg.user_id), ""};
  if (msg.chat_type == "thread") {
    std::string thread = Trimmed(msg.thread_id);
    if (thread.empty()) thread = Trimmed(msg.chat_id);
    return MappingIdentity{msg.chat_type, "", thread};
  }
  return std::nullopt;
}

std::string WorkspaceRootForSessionMapping(const std::string& current, const SessionMapping& m) {
  if (!IsBlank(m.workspace_root)) return Trimmed(m.workspace_root);
  if (EqualFold(TrimSpace(m.scope), "global")) return "";
  return current;
}

bool CondHolds(const std::string& cond, const std::string& value) {
  return IsBlank(cond) || Trimmed(cond) == Trimmed(value);
}

// The controller's workspace, or none when asking it failed.
std::optional<std::string> SafeWorkspaceRoot(const std::shared_ptr<ChatSession>& ctrl) {
  try {
    return ctrl->WorkspaceRoot();
  } catch (...) {
    return std::nullopt;
  }
}

void SafeSetToolApprovalMode(const std::shared_ptr<ChatSession>& ctrl, const std::string& mode) {
  try {
    ctrl->SetToolApprovalMode(mode);
  } catch (...) {
    // The session keeps its mode; the next turn sets it again.
  }
}

bool SessionStateMatchesRuntime(const SessionState& state, const SessionProfile& p) {
  if (!state.ctrl) return false;
  const std::string model = Trimmed(state.model);
  if (!model.empty() && !p.model.empty() && model != p.model) return false;
  std::string ws = Trimmed(state.workspace_root);
  if (ws.empty()) {
    auto root = SafeWorkspaceRoot(state.ctrl);
    if (!root && !p.workspace_root.empty()) return false;
    ws = root ? Trimmed(*root) : "";
  }
  if (Trimmed(p.workspace_root) != ws) return false;
  if (CanonicalBotPath(state.session_path) != CanonicalBotPath(p.session_path)) return false;
  if (p.session_path.empty()) return true;
  return CanonicalBotPath(state.ctrl->SessionPath()) == p.session_path;
}

void UpdateSessionStateRuntime(SessionState& s, const SessionProfile& p, const InboundMessage& msg, Time now) {
  if (s.connection_id.empty()) s.connection_id = Trimmed(msg.connection_id);
  if (s.platform.empty()) s.platform = msg.platform;
  s.model = p.model;
  s.workspace_root = p.workspace_root;
  s.tool_approval_mode = p.mode;
  s.session_path = p.session_path;
  s.last_active = now;
}

void CloseBotSessionState(const std::shared_ptr<SessionState>& s, CancelFunc cancel) {
  if (!s) return;
  if (cancel) cancel();
  if (s->ctrl) s->ctrl->Close();
}

// Any remaining id of a table when last is gone from it.
template <class Map>
void ResetLast(std::string& last, const Map& table) {
  if (!last.empty() && table.contains(last)) return;
  last = table.empty() ? "" : table.begin()->first;
}

void RunCleanups(const std::vector<std::function<void()>>& cleanups) {
  for (const auto& c : cleanups) {
    if (c) c();
  }
}

}  // namespace

void SessionEventSink::SetTarget(event::SinkPtr target) {
  std::unique_lock lock(mu_);
  target_ = std::move(target);
}

void SessionEventSink::ResetTarget(const event::SinkPtr& expected) {
  std::unique_lock lock(mu_);
  if (target_ == expected) target_ = nullptr;
}

void SessionEventSink::Emit(const event::Event& e) {
  event::SinkPtr target;
  {
    std::shared_lock lock(mu_);
    target = target_;
  }
  if (target) target->Emit(e);
}

std::string BotSessionDir(std::string_view workspace_root) {
  if (!IsBlank(workspace_root)) {
    if (std::string dir = config::ProjectSessionDir(workspace_root); !dir.empty()) return dir;
  }
  return config::SessionDir();
}

std::chrono::nanoseconds ChatApprovalTimeout(std::chrono::nanoseconds configured) {
  if (configured < 0ns) return 0ns;
  if (configured == 0ns) return 30min;
  return configured;
}

bool RouteMatchesMessage(const RouteConfig& r, const InboundMessage& msg) {
  if (!CondHolds(r.connection_id, msg.connection_id)) return false;
  if (!IsBlank(r.platform) && r.platform != msg.platform) return false;
  if (!IsBlank(r.chat_type) && r.chat_type != msg.chat_type) return false;
  return CondHolds(r.chat_id, msg.chat_id) && CondHolds(r.user_id, msg.user_id) &&
         CondHolds(r.thread_id, msg.thread_id);
}

bool SessionMappingMatches(const SessionMapping& m, const InboundMessage& msg) {
  if (Trimmed(m.remote_id) != Trimmed(msg.chat_id)) return false;
  const auto identity = SessionMappingIdentity(msg);
  if (IsBlank(m.chat_type)) return !identity;
  return identity && Trimmed(m.chat_type) == identity->chat_type && Trimmed(m.user_id) == identity->user &&
         Trimmed(m.thread_id) == identity->thread;
}

SessionProfile BotGateway::SessionOptionsForMessage(const InboundMessage& msg) const {
  SessionProfile p;
  std::optional<ChannelConfig> channel;
  std::vector<RouteConfig> routes;
  {
    std::lock_guard lock(mu_);
    p.model = cfg_.model;
    p.workspace_root = cfg_.workspace_root;
    p.mode = NormalizeOptionalBotToolApprovalMode(cfg_.tool_approval_mode);
    if (!msg.connection_id.empty()) {
      if (auto it = cfg_.connection_channels.find(msg.connection_id); it != cfg_.connection_channels.end()) {
        channel = it->second;
      }
    }
    if (!channel) {
      if (auto it = cfg_.channels.find(msg.platform); it != cfg_.channels.end()) channel = it->second;
    }
    routes = cfg_.routes;
  }
  if (p.mode.empty()) p.mode = "ask";
  if (channel) {
    ApplyChannel(*channel, p);
    for (const auto& m : channel->session_mappings) {
      if (!SessionMappingMatches(m, msg)) continue;
      p.workspace_root = WorkspaceRootForSessionMapping(p.workspace_root, m);
      break;
    }
  }
  for (const auto& r : routes) {
    if (!RouteMatchesMessage(r, msg)) continue;
    ApplyChannel(r.channel, p);
    break;
  }
  ApplyRuntimeOverrideOptions(p, msg);
  return p;
}

void BotGateway::ApplyRuntimeOverrideOptions(SessionProfile& p, const InboundMessage& msg) const {
  if (auto ov = SessionRuntimeOverrideForMessage(msg)) ApplyChannel(ov->channel, p);
}

SessionProfile BotGateway::SessionProfileForMessage(const InboundMessage& msg) const {
  SessionProfile p = SessionOptionsForMessage(msg);
  if (auto ov = SessionRuntimeOverrideForMessage(msg)) p.session_path = ov->session_path;
  p.model = Trimmed(p.model);
  p.workspace_root = Trimmed(p.workspace_root);
  p.mode = NormalizeOptionalBotToolApprovalMode(p.mode);
  if (p.mode.empty()) p.mode = "ask";
  p.session_path = CanonicalBotPath(p.session_path);
  return p;
}

std::optional<SessionRuntimeOverride> BotGateway::SessionRuntimeOverrideForMessage(const InboundMessage& msg) const {
  const std::string key = BuildSessionKey(msg.Session());
  std::lock_guard lock(mu_);
  auto it = session_overrides_.find(key);
  if (it == session_overrides_.end()) return std::nullopt;
  return it->second;
}

void BotGateway::SetSessionRuntimeOverride(const std::string& key, bool set, SessionRuntimeOverride ov) {
  std::shared_ptr<SessionState> taken;
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = controllers_.find(key); it != controllers_.end()) {
      taken = it->second;
      cancel = taken->cancel;
      controllers_.erase(it);
    }
    if (set) {
      ov.channel.workspace_root = CanonicalBotPath(ov.channel.workspace_root);
      ov.session_path = CanonicalBotPath(ov.session_path);
      session_overrides_[key] = std::move(ov);
    } else {
      session_overrides_.erase(key);
    }
  }
  CloseBotSessionState(taken, cancel);
  sessions_.ForceRelease(key);
}

void BotGateway::SetTurnHandoverWait(std::chrono::nanoseconds wait) { turn_handover_wait_ns_ = wait.count(); }

int64_t BotGateway::SessionCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(controllers_.size());
}

std::shared_ptr<SessionState> BotGateway::GetOrCreateSession(const Context& ctx, const std::string& key,
                                                             const InboundMessage& msg) {
  if (Stopped()) return nullptr;
  const SessionProfile p = SessionProfileForMessage(msg);
  const auto attrs_platform = msg.platform;
  // The live session, when it can serve this runtime; a stale one is closed. The
  // controller is asked about its runtime with mu_ released.
  for (;;) {
    std::shared_ptr<SessionState> found = FindSession(key);
    if (!found) break;
    SessionState snapshot_view;
    {
      std::lock_guard lock(mu_);
      snapshot_view.ctrl = found->ctrl;
      snapshot_view.model = found->model;
      snapshot_view.workspace_root = found->workspace_root;
      snapshot_view.session_path = found->session_path;
    }
    const bool matches = SessionStateMatchesRuntime(snapshot_view, p);
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      auto it = controllers_.find(key);
      if (it == controllers_.end() || it->second != found) continue;
      if (matches) {
        UpdateSessionStateRuntime(*found, p, msg, clock_->Now());
      } else {
        cancel = found->cancel;
        controllers_.erase(it);
      }
    }
    if (matches) {
      SafeSetToolApprovalMode(found->ctrl, p.mode);
      log::Info("bot session reused", {{"component", kComponent}, {"platform", attrs_platform},
                                       {"chat_type", msg.chat_type}, {"chat", HashID(msg.chat_id)},
                                       {"session", Short(key)}});
      return found;
    }
    CloseBotSessionState(found, cancel);
    log::Warn("bot session runtime changed; rebuilding",
              {{"component", kComponent}, {"platform", attrs_platform}, {"chat_type", msg.chat_type},
               {"chat", HashID(msg.chat_id)}, {"session", Short(key)},
               {"old_workspace_set", !IsBlank(snapshot_view.workspace_root)},
               {"new_workspace_set", !p.workspace_root.empty()}, {"old_model", snapshot_view.model},
               {"new_model", p.model}});
    break;
  }

  auto sink = std::make_shared<SessionEventSink>();
  log::Info("bot session creating", {{"component", kComponent}, {"platform", attrs_platform},
                                     {"chat_type", msg.chat_type}, {"chat", HashID(msg.chat_id)},
                                     {"session", Short(key)}, {"model", p.model},
                                     {"workspace_set", !p.workspace_root.empty()}, {"tool_approval_mode", p.mode}});
  ChatSessionOptions opts;
  opts.model = p.model;
  opts.max_steps = cfg_.max_steps;
  opts.require_key = true;
  opts.sink = sink;
  opts.workspace_root = p.workspace_root;
  opts.session_dir = BotSessionDir(p.workspace_root);
  opts.approval_timeout = ChatApprovalTimeout(cfg_.approval_timeout);
  auto built = factory_->Build(ctx, opts);
  if (!built) {
    log::Error("build controller failed", {{"component", kComponent}, {"err", built.error()}});
    return nullptr;
  }
  std::shared_ptr<ChatSession> ctrl = *built;
  if (!p.session_path.empty()) {
    auto loaded = factory_->LoadSession(p.session_path);
    if (!loaded) {
      ctrl->Close();
      if (fileutil::IsNotExist(loaded.error())) {
        log::Error("attached bot session missing", {{"component", kComponent}, {"session_path", p.session_path}});
      } else {
        log::Error("attached bot session load failed",
                   {{"component", kComponent}, {"session_path", p.session_path}, {"err", loaded.error()}});
      }
      return nullptr;
    }
    ctrl->Resume(*loaded, p.session_path);
  }
  ctrl->EnableInteractiveApproval();
  ctrl->SetToolApprovalMode(p.mode);
  ctrl->EnsureSessionPath();

  auto state = std::make_shared<SessionState>();
  state->ctrl = ctrl;
  state->sink = sink;
  state->platform = msg.platform;
  state->connection_id = Trimmed(msg.connection_id);
  state->model = p.model;
  state->workspace_root = p.workspace_root;
  state->tool_approval_mode = p.mode;
  state->session_path = p.session_path;
  state->created_at = state->last_active = clock_->Now();

  // Another turn task may have stored a session for the key meanwhile.
  for (;;) {
    std::shared_ptr<SessionState> other = FindSession(key);
    bool other_matches = false;
    if (other) {
      SessionState view;
      {
        std::lock_guard lock(mu_);
        view.ctrl = other->ctrl;
        view.model = other->model;
        view.workspace_root = other->workspace_root;
        view.session_path = other->session_path;
      }
      other_matches = SessionStateMatchesRuntime(view, p);
    }
    std::shared_ptr<SessionState> replaced;
    CancelFunc replaced_cancel;
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      auto it = controllers_.find(key);
      std::shared_ptr<SessionState> now_there = it == controllers_.end() ? nullptr : it->second;
      if (now_there != other) continue;
      if (other && other_matches) {
        UpdateSessionStateRuntime(*other, p, msg, clock_->Now());
      } else {
        if (other) {
          replaced = other;
          replaced_cancel = other->cancel;
        }
        controllers_[key] = state;
      }
    }
    if (other && other_matches) {
      ctrl->Close();
      SafeSetToolApprovalMode(other->ctrl, p.mode);
      log::Info("bot session built concurrently; discarding duplicate",
                {{"component", kComponent}, {"platform", attrs_platform}, {"chat", HashID(msg.chat_id)},
                 {"session", Short(key)}});
      return other;
    }
    CloseBotSessionState(replaced, replaced_cancel);
    log::Info("bot session created", {{"component", kComponent}, {"platform", attrs_platform},
                                      {"chat_type", msg.chat_type}, {"chat", HashID(msg.chat_id)},
                                      {"session", Short(key)}});
    return state;
  }
  // Stopped while building: the session is nobody's.
  ctrl->Close();
  return nullptr;
}

void BotGateway::RunTurnTask(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                             Ticket ticket, std::function<void()> cleanup, InboundMessage msg) {
  for (;;) {
    // A turn that throws is a failed turn: the key is still released and the queue
    // moves on.
    try {
      RunOneTurn(ctx, adapter, key, msg);
    } catch (const std::exception& ex) {
      log::Warn("turn error", {{"component", kComponent}, {"session", Short(key)}, {"err", ex.what()}});
    } catch (...) {
      log::Warn("turn error", {{"component", kComponent}, {"session", Short(key)}, {"err", "unknown exception"}});
    }
    std::optional<InboundMessage> next = ReleaseTurn(key, ticket);
    if (!next) {
      FlushReactionCleanups(key, cleanup);
      return;
    }
    if (cleanup) cleanup();
    auto stored = TakeReactionCleanups(key);
    cleanup = nullptr;
    if (!stored.empty()) cleanup = [stored = std::move(stored)] { RunCleanups(stored); };
    log::Info("bot pending message released", {{"component", kComponent}, {"platform", next->platform},
                                               {"chat_type", next->chat_type}, {"chat", HashID(next->chat_id)},
                                               {"session", Short(key)}});
    msg = std::move(*next);
  }
}

void BotGateway::RunOneTurn(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                            const InboundMessage& msg) {
  log::Info("bot turn started", {{"component", kComponent}, {"platform", msg.platform}, {"chat_type", msg.chat_type},
                                 {"chat", HashID(msg.chat_id)}, {"session", Short(key)}});
  std::shared_ptr<SessionState> state = GetOrCreateSession(ctx, key, msg);
  if (!state || !state->ctrl) {
    (void)SendText(ctx, adapter, kSessionBuildFailed, msg);
    return;
  }
  RememberSessionReady(state->ctrl, msg);
  std::string prompt = InputTextWithMedia(ctx, adapter, state, msg);
  if (msg.chat_type == "group") prompt = Sprintf("[%s] %s", msg.user_name, prompt);
  if (adapter) (void)adapter->SendTyping(ctx, msg.chat_id);

  const uint64_t turn = ++turn_serial_;
  std::weak_ptr<SessionState> weak = state;
  auto on_approval = [this, weak, turn](const event::Approval& a) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(mu_);
    s->pending_approvals[a.id] = PendingApproval{a, turn};
    s->last_approval_id = a.id;
  };
  auto on_ask = [this, weak, turn](const std::string& id, const std::vector<event::AskQuestion>& questions) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(mu_);
    s->pending_asks[id] = PendingAsk{questions, turn};
    s->last_ask_id = id;
  };
  RenderTarget target{msg.connection_id, msg.domain, msg.chat_id, msg.chat_type, msg.user_id, msg.message_id};
  auto render = std::make_shared<RenderSink>(ctx, adapter, std::move(target), on_approval, on_ask, clock_);
  if (Error err = RunControllerTurn(ctx, state, prompt, render, turn)) {
    log::Warn("turn error", {{"component", kComponent}, {"session", Short(key)}, {"err", err}});
  } else {
    log::Info("bot turn completed", {{"component", kComponent}, {"platform", msg.platform},
                                     {"chat_type", msg.chat_type}, {"chat", HashID(msg.chat_id)},
                                     {"session", Short(key)}});
  }
}

Error BotGateway::RunControllerTurn(const Context& ctx, const std::shared_ptr<SessionState>& state,
                                    const std::string& prompt, const std::shared_ptr<RenderSink>& render,
                                    uint64_t turn) {
  auto [turn_ctx, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    state->cancel = cancel;
    state->last_active = clock_->Now();
  }
  // Whatever way this turn ends, its events stop reaching the chat and the approvals
  // and questions it raised are forgotten.
  struct TurnEnd {
    BotGateway* gw;
    const std::shared_ptr<SessionState>& state;
    event::SinkPtr render;
    CancelFunc cancel;
    uint64_t turn;
    ~TurnEnd() {
      cancel();
      state->sink->ResetTarget(render);
      std::lock_guard lock(gw->mu_);
      gw->ForgetTurnPendingLocked(*state, turn);
    }
  } end{this, state, render, cancel, turn};

  // A cancelled turn of this session may still be returning: wait for it, bounded, so
  // the controller is not asked for a second turn while it still runs the first.
  auto wake = turn_ctx.OnDone([state] {
    std::lock_guard lock(state->turn_mu);
    state->turn_cv.notify_all();
  });
  {
    std::unique_lock lock(state->turn_mu);
    state->turn_cv.wait_for(lock, std::chrono::nanoseconds(turn_handover_wait_ns_.load()),
                            [&] { return state->turns_running == 0 || turn_ctx.Done(); });
    // Cancelled while waiting: this turn is over before it began.
    if (turn_ctx.Done() && state->turns_running > 0) {
      lock.unlock();
      event::Event done;
      done.kind = event::Kind::kTurnDone;
      done.err = turn_ctx.Err();
      render->Emit(done);
      return turn_ctx.Err();
    }
    ++state->turns_running;
  }
  // Pointed at this turn only now, so the events of a turn still returning never
  // reach this turn's chat messages.
  state->sink->SetTarget(render);
  Error err;
  {
    struct Running {
      SessionState& s;
      ~Running() {
        std::lock_guard lock(s.turn_mu);
        --s.turns_running;
        s.turn_cv.notify_all();
      }
    } running{*state};
    err = state->ctrl->RunTurn(turn_ctx, prompt);
  }
  event::Event done;
  done.kind = event::Kind::kTurnDone;
  done.err = err;
  render->Emit(done);
  return err;
}

void BotGateway::ForgetTurnPendingLocked(SessionState& state, uint64_t turn) {
  std::erase_if(state.pending_approvals, [turn](const auto& e) { return e.second.turn == turn; });
  std::erase_if(state.pending_asks, [turn](const auto& e) { return e.second.turn == turn; });
  ResetLast(state.last_approval_id, state.pending_approvals);
  ResetLast(state.last_ask_id, state.pending_asks);
}

void BotGateway::RememberSessionReady(const std::shared_ptr<ChatSession>& ctrl, const InboundMessage& msg) {
  if (!cfg_.on_session_ready) return;
  const std::string path = Trimmed(ctrl->SessionPath());
  if (path.empty()) return;
  if (Error err = cfg_.on_session_ready(msg, "path:" + path)) {
    log::Warn("remember bot session failed",
              {{"component", kComponent}, {"platform", msg.platform}, {"connection", msg.connection_id}, {"err", err}});
  }
}

std::string BotGateway::InputTextWithMedia(const Context& ctx, const std::shared_ptr<Adapter>& adapter,
                                           const std::shared_ptr<SessionState>& state, const InboundMessage& msg) {
  if (msg.media_urls.empty()) return msg.text;
  std::string root;
  if (state && state->ctrl) root = state->ctrl->WorkspaceRoot();
  if (IsBlank(root)) root = SessionOptionsForMessage(msg).workspace_root;
  // A chat without workspace keeps its files with its sessions, never in whatever
  // directory the process happens to run in.
  if (IsBlank(root)) root = BotSessionDir("");
  SavedMedia saved = SaveInboundMedia(ctx, Trimmed(root), msg.media_urls);
  if (saved.failed > 0) {
    log::Warn("bot media attachment failed",
              {{"component", kComponent}, {"platform", msg.platform}, {"chat", HashID(msg.chat_id)},
               {"errors", saved.failed}});
    (void)SendText(ctx, adapter, Sprintf("有 %d 个附件保存失败；我会先处理可用内容。", saved.failed), msg);
  }
  return AppendMediaRefs(msg.text, saved);
}

Error BotGateway::SendText(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& text,
                           const InboundMessage& msg) {
  OutboundMessage out;
  out.connection_id = msg.connection_id;
  out.domain = msg.domain;
  out.chat_id = msg.chat_id;
  out.chat_type = msg.chat_type;
  out.text = text;
  out.reply_to_msg_id = msg.message_id;
  AdapterBinding target;
  target.id = Trimmed(msg.connection_id);
  if (target.id.empty() && adapter) target.id = adapter->Name();
  target.domain = Trimmed(msg.domain);
  target.platform = msg.platform;
  if (target.platform.empty() && adapter) target.platform = adapter->GetPlatform();
  target.adapter = adapter;
  auto sent = SendViaAdapter(ctx, target, std::move(out));
  if (!sent) {
    log::Warn("bot send failed", {{"component", kComponent}, {"platform", target.platform},
                                  {"chat_type", msg.chat_type}, {"chat", HashID(msg.chat_id)},
                                  {"reply_to", HashID(msg.message_id)}, {"err", sent.error()}});
    return sent.error();
  }
  log::Info("bot send completed", {{"component", kComponent}, {"platform", target.platform},
                                   {"chat_type", msg.chat_type}, {"chat", HashID(msg.chat_id)},
                                   {"reply_to", HashID(msg.message_id)}, {"message", HashID(sent->message_id)}});
  return {};
}

}  // namespace kestrune::bot
