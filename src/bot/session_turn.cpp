// The turn task of a chat: it runs the admitted message as a turn of the chat's
// session with the answer rendered back into the chat, then every message the queue
// hands over, one after another; and the gateway's plain reply to a chat message.
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "bot/gateway.h"
#include "bot/gateway_texts.h"
#include "bot/hash.h"
#include "bot/media.h"

namespace kestrune::bot {

using namespace kestrune::strings;

namespace {

constexpr const char* kTurnComponent = "bot_gateway";

std::string TurnKey(const std::string& key) { return key.substr(0, 8); }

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

void BotGateway::RunTurnTask(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                             Ticket ticket, std::function<void()> cleanup, InboundMessage msg) {
  for (;;) {
    // A turn that throws is a failed turn: the key is still released and the queue
    // moves on.
    try {
      RunOneTurn(ctx, adapter, key, msg);
    } catch (const std::exception& ex) {
      log::Warn("turn error", {{"component", kTurnComponent}, {"session", TurnKey(key)}, {"err", ex.what()}});
    } catch (...) {
      log::Warn("turn error", {{"component", kTurnComponent}, {"session", TurnKey(key)}, {"err", "unknown exception"}});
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
    log::Info("bot pending message released", {{"component", kTurnComponent}, {"platform", next->platform},
                                               {"chat_type", next->chat_type}, {"chat", HashID(next->chat_id)},
                                               {"session", TurnKey(key)}});
    msg = std::move(*next);
  }
}

void BotGateway::RunOneTurn(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                            const InboundMessage& msg) {
  log::Info("bot turn started", {{"component", kTurnComponent}, {"platform", msg.platform}, {"chat_type", msg.chat_type},
                                 {"chat", HashID(msg.chat_id)}, {"session", TurnKey(key)}});
  std::shared_ptr<SessionState> state = GetOrCreateSession(ctx, key, msg);
  if (!state || !state->ctrl) {
    (void)SendText(ctx, adapter, texts::Said(texts::kSessionBuildFailed), msg);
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
  // The turn's answers go the gateway's send path, so a failed one reaches the
  // connection's health as every other reply's does.
  auto send = [this, binding = ReplyBinding(adapter, msg)](const Context& c, const OutboundMessage& out) {
    auto sent = SendViaAdapter(c, binding, out);
    if (!sent)
      log::Warn("bot send failed", {{"component", kTurnComponent}, {"platform", binding.platform},
                                    {"chat_type", out.chat_type}, {"chat", HashID(out.chat_id)},
                                    {"reply_to", HashID(out.reply_to_msg_id)}, {"err", sent.error()}});
    return sent;
  };
  auto render =
      std::make_shared<RenderSink>(ctx, adapter, std::move(target), on_approval, on_ask, clock_, std::move(send));
  if (Error err = RunControllerTurn(ctx, state, prompt, render, turn)) {
    log::Warn("turn error", {{"component", kTurnComponent}, {"session", TurnKey(key)}, {"err", err}});
  } else {
    log::Info("bot turn completed", {{"component", kTurnComponent}, {"platform", msg.platform},
                                     {"chat_type", msg.chat_type}, {"chat", HashID(msg.chat_id)},
                                     {"session", TurnKey(key)}});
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
              {{"component", kTurnComponent}, {"platform", msg.platform}, {"connection", msg.connection_id}, {"err", err}});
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
  if (!saved.errors.empty()) {
    const auto failed = static_cast<int64_t>(saved.errors.size());
    log::Warn("bot media attachment failed",
              {{"component", kTurnComponent}, {"platform", msg.platform}, {"chat", HashID(msg.chat_id)},
               {"errors", failed}});
    (void)SendText(ctx, adapter, i18n::SayF(texts::kAttachmentsFailedFormat, failed), msg);
  }
  return AppendMediaRefs(msg.text, saved.paths);
}

AdapterBinding BotGateway::ReplyBinding(const std::shared_ptr<Adapter>& adapter, const InboundMessage& msg) {
  AdapterBinding target;
  target.id = Trimmed(msg.connection_id);
  if (target.id.empty() && adapter) target.id = adapter->Name();
  target.domain = Trimmed(msg.domain);
  target.platform = msg.platform;
  if (target.platform.empty() && adapter) target.platform = adapter->GetPlatform();
  target.adapter = adapter;
  return target;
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
  const AdapterBinding target = ReplyBinding(adapter, msg);
  auto sent = SendViaAdapter(ctx, target, std::move(out));
  if (!sent) {
    log::Warn("bot send failed", {{"component", kTurnComponent}, {"platform", target.platform},
                                  {"chat_type", msg.chat_type}, {"chat", HashID(msg.chat_id)},
                                  {"reply_to", HashID(msg.message_id)}, {"err", sent.error()}});
    return sent.error();
  }
  log::Info("bot send completed", {{"component", kTurnComponent}, {"platform", target.platform},
                                   {"chat_type", msg.chat_type}, {"chat", HashID(msg.chat_id)},
                                   {"reply_to", HashID(msg.message_id)}, {"message", HashID(sent->message_id)}});
  return {};
}

}  // namespace kestrune::bot
