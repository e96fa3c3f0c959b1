// The road of every inbound chat message: the echo filter, the allowlist, shortcut
// replies, commands, steering into the running turn, interrupting it, and admission
// into the chat's turn queue; and the marks that tell a sender their message is
// being worked on.
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "bot/gateway.h"
#include "bot/gateway_command.h"
#include "bot/gateway_texts.h"
#include "bot/hash.h"
#include "bot/session_key.h"

namespace kestrune::bot {

using namespace kestrune::strings;

namespace {

// HandleMessage tries its steps in a fixed order and returns at the first one that takes the
// message, so each later step relies on the earlier ones having let it through. A message that
// reaches the queue either becomes a turn through StartTurn, which hands RunTurnTask to Go, or
// waits while its reaction cleanup is stored under the same session key. The methods here read and
// change controllers_ and pending_reaction_cleanups_ under mu_, but run cancels and cleanups after
// letting it go.
constexpr const char* kInboundComponent = "bot_gateway";

// For log lines only; the maps and the queue take the full key. A key shorter than eight
// characters comes back whole, as substr from 0 does not throw.
std::string ShortKey(const std::string& key) { return key.substr(0, 8); }

// Decides whether the group list applies. A thread counts as shared, so it is held to the chat it
// sits in; any other type skips the group check.
bool IsSharedChat(const ChatType& t) { return t == "group" || t == "guild" || t == "thread"; }

void RunReactionCleanups(const std::vector<std::function<void()>>& cleanups) {
  for (const auto& c : cleanups) {
    // Calling an empty std::function throws, which would leave the marks after it in place.
    if (c) c();
  }
}

}  // namespace

void BotGateway::HandleMessage(const Context& ctx, const AdapterBinding& binding, InboundMessage msg) {
  const std::shared_ptr<Adapter>& adapter = binding.adapter;
  msg.platform = binding.platform;
  // Must come before the echo check, which looks up remembered messages by connection and domain.
  if (msg.connection_id.empty()) msg.connection_id = binding.id;
  if (msg.domain.empty()) msg.domain = binding.domain;

  // Comes before the allowlist because a refusal is itself a message sent to the chat, so an echo
  // must not be answered with one.
  if (cfg_.ignore_self_messages && IsSelfMessage(msg)) {
    log::Debug("bot ignored self message",
               {{"component", kInboundComponent}, {"platform", msg.platform}, {"connection", msg.connection_id},
                {"chat", HashID(msg.chat_id)}, {"message", HashID(msg.message_id)}, {"user", HashID(msg.user_id)}});
    return;
  }
  const std::string key = BuildSessionKey(msg.Session());
  // Captures msg by reference, so a later call logs it as it stands then: after a shortcut is
  // rewritten, text_chars counts the command and not what was typed.
  const auto attrs = [&](const char* what) {
    log::Info(what, {{"component", kInboundComponent}, {"platform", msg.platform},
                     {"connection", msg.connection_id}, {"domain", msg.domain}, {"chat_type", msg.chat_type},
                     {"chat", HashID(msg.chat_id)}, {"user", HashID(msg.user_id)},
                     {"operator", HashID(msg.operator_id)}, {"thread", HashID(msg.thread_id)},
                     {"message", HashID(msg.message_id)}, {"text_chars", static_cast<int64_t>(RuneCount(msg.text))},
                     {"session", ShortKey(key)}});
  };
  attrs("bot inbound message");

  if (!CheckAllowlist(msg)) {
    log::Info("user not in allowlist", {{"component", kInboundComponent}, {"platform", msg.platform},
                                        {"connection", msg.connection_id}, {"user", HashID(msg.user_id)}});
    // The refusal goes out only when no pairing was offered, so the sender does not get both.
    if (!OfferPairing(ctx, adapter, msg)) (void)SendText(ctx, adapter, texts::Said(texts::kNotAllowed), msg);
    return;
  }
  // Runs for admitted senders only, and before the shortcuts below rewrite the text.
  if (cfg_.on_inbound) cfg_.on_inbound(msg);

  // Approvals go first because NormalizeAskShortcut accepts any text that is not blank and has no
  // leading slash; asked first, it would take a reply meant for an approval as an answer.
  if (auto cmd = NormalizeApprovalShortcut(key, msg.text)) {
    msg.text = *cmd;
  } else if (auto answer = NormalizeAskShortcut(key, msg.text)) {
    msg.text = *answer;
  } else if (DecisionShortcutCommand(msg.text) && sessions_.IsActive(key)) {
    (void)SendText(ctx, adapter, texts::Said(texts::kNoPendingMatch), msg);
    // Only while a turn is active. In an idle chat a bare "1" goes on and becomes an ordinary
    // prompt.
    return;
  }

  // Sees the rewritten text, so accepted shortcuts can take the command road too. Standing ahead
  // of the queue, it lets a command be answered while a turn is still running.
  if (IsSlashBypass(msg.text)) {
    attrs("bot slash command");
    HandleSlashCommand(ctx, adapter, key, msg);
    return;
  }

  // From here on each branch must run this cleanup, store it or hand it to a turn, or the mark
  // stays on the message.
  std::function<void()> cleanup = AddPendingReaction(ctx, adapter, msg);
  const std::string mode = sessions_.QueueMode(key, cfg_.queue_mode);
  if (sessions_.IsActive(key)) {
    // When steering fails, the message falls through to the queue below with its mark still in
    // place.
    if (mode == "steer" && SteerActiveSession(ctx, adapter, key, msg)) {
      log::Info("bot message steered into active turn", {{"component", kInboundComponent}, {"session", ShortKey(key)}});
      if (cleanup) cleanup();
      (void)SendText(ctx, adapter, texts::Said(texts::kSteered), msg);
      return;
    }
    if (mode == "interrupt") {
      CancelActiveSession(key);
      // Must come before the new cleanup is stored, or the newest message would lose its mark
      // along with those it replaces.
      RunReactionCleanups(TakeReactionCleanups(key));
      QueueResult r = sessions_.ReplacePending(key, msg);
      // The key can come free between IsActive and this call. The message then holds the key
      // itself and has to start its turn here, as nothing else would.
      if (r.acquired) {
        // msg is copied here, not moved, because the reply below still needs it.
        StartTurn(ctx, adapter, key, r.ticket, std::move(cleanup), msg);
      } else {
        StoreReactionCleanup(key, std::move(cleanup));
      }
      log::Info("bot active turn interrupted; newest message queued",
                {{"component", kInboundComponent}, {"session", ShortKey(key)}, {"pending", r.pending}});
      (void)SendText(ctx, adapter, texts::Said(texts::kInterrupted), msg);
      return;
    }
  }

  QueueResult r = sessions_.TryAcquireWithQueue(key, QueueOptions{mode, cfg_.queue_cap, cfg_.queue_drop}, msg);
  if (r.rejected) {
    log::Warn("bot queue rejected message",
              {{"component", kInboundComponent}, {"session", ShortKey(key)}, {"pending", r.pending}, {"mode", mode}});
    if (cleanup) cleanup();
    (void)SendText(ctx, adapter, texts::Said(texts::kQueueFull), msg);
  } else if (r.queued) {
    log::Debug("message queued", {{"component", kInboundComponent}, {"session", ShortKey(key)}, {"mode", mode},
                                  {"pending", r.pending}, {"dropped", r.dropped}});
    // The mark stays until the stored cleanups of this key are taken.
    StoreReactionCleanup(key, std::move(cleanup));
  } else if (r.acquired) {
    StartTurn(ctx, adapter, key, r.ticket, std::move(cleanup), std::move(msg));
  }
}

void BotGateway::StartTurn(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                           Ticket ticket, std::function<void()> cleanup, InboundMessage msg) {
  // The task may outlive this call, so it holds copies. cleanup is copied and not moved because
  // the original is still needed below when Go refuses.
  auto run = [this, adapter, key, ticket, cleanup, msg](const Context& task_ctx) mutable {
    RunTurnTask(task_ctx, adapter, key, ticket, std::move(cleanup), std::move(msg));
  };
  if (Go(std::move(run))) return;
  // Stopped: nothing will run this turn, so the key must not stay held.
  sessions_.ForceRelease(key);
  if (cleanup) cleanup();
  (void)ctx;
}

// The operator, when given, is the sender: a card of alice's pressed by "bot" counts as the bot's
// own. A sender that does not match is not the end of it, since the message id may still be one
// the bot sent.
bool BotGateway::IsSelfMessage(const InboundMessage& msg) {
  std::string sender = Trimmed(msg.operator_id);
  if (sender.empty()) sender = Trimmed(msg.user_id);
  if (!sender.empty()) {
    auto it = self_user_ids_.find(msg.platform);
    if (it != self_user_ids_.end() && it->second.contains(sender)) return true;
  }
  const std::string id = Trimmed(msg.message_id);
  if (id.empty()) return false;
  return IsRememberedOutbound(msg.platform, msg.connection_id, msg.domain, msg.chat_id, id);
}

// With allow_all clear and the list not enabled, everyone is refused. Ids are compared exactly, so
// " alice" does not match "alice". In a shared chat the user must be listed first, and then the
// chat.
bool BotGateway::CheckAllowlist(const InboundMessage& msg) const {
  if (cfg_.allowlist.allow_all) return true;
  if (!cfg_.allowlist.enabled) return false;
  const std::string& id = msg.operator_id.empty() ? msg.user_id : msg.operator_id;
  auto users = allowlist_.find(msg.platform);
  if (users == allowlist_.end() || !users->second.contains(id)) return false;
  if (!IsSharedChat(msg.chat_type)) return true;
  auto groups = group_allowlist_.find(msg.platform);
  // No groups listed for the platform means any group will do; one listed group shuts out the
  // others.
  return groups == group_allowlist_.end() || groups->second.empty() || groups->second.contains(msg.chat_id);
}

// A mark is a courtesy: with no message id, an adapter that cannot react or a failed call, it
// returns null and the message goes on without one.
std::function<void()> BotGateway::AddPendingReaction(const Context& ctx, const std::shared_ptr<Adapter>& adapter,
                                                     const InboundMessage& msg) {
  const std::string id = Trimmed(msg.message_id);
  PendingReactionAdapter* reacting = AsPendingReactionAdapter(adapter.get());
  if (id.empty() || !reacting) return nullptr;
  auto cleanup = reacting->AddPendingReaction(ctx, id);
  if (!cleanup) {
    log::Warn("pending reaction failed",
              {{"component", kInboundComponent}, {"platform", msg.platform}, {"err", cleanup.error()}});
    return nullptr;
  }
  return *cleanup;
}

// Returns false whenever the text did not enter the running turn, which tells the caller to queue
// the message instead.
bool BotGateway::SteerActiveSession(const Context& ctx, const std::shared_ptr<Adapter>& adapter,
                                    const std::string& key, const InboundMessage& msg) {
  // A message with media but no text may still be steered, since InputTextWithMedia can make text
  // of it.
  if (IsBlank(msg.text) && msg.media_urls.empty()) return false;
  std::shared_ptr<SessionState> state = FindSession(key);
  if (!state || !state->ctrl) return false;
  const std::string text = InputTextWithMedia(ctx, adapter, state, msg);
  if (IsBlank(text)) return false;
  // A turn past its answer takes no more text: the message then waits in the queue
  // and is the chat's next turn, with an answer of its own.
  return state->ctrl->Steer(text);
}

// Prefers the turn's own cancel and falls back to cancelling the session. Both are copied under
// the lock and called after it, so a cancel that leads back to mu_ cannot deadlock, and the
// shared_ptr keeps the session alive meanwhile.
void BotGateway::CancelActiveSession(const std::string& key) {
  CancelFunc cancel;
  std::shared_ptr<ChatSession> ctrl;
  {
    std::lock_guard lock(mu_);
    auto it = controllers_.find(key);
    if (it == controllers_.end()) return;
    cancel = it->second->cancel;
    ctrl = it->second->ctrl;
  }
  if (cancel) {
    cancel();
  } else if (ctrl) {
    ctrl->Cancel();
  }
}

void BotGateway::StoreReactionCleanup(const std::string& key, std::function<void()> cleanup) {
  if (!cleanup) return;
  std::lock_guard lock(mu_);
  pending_reaction_cleanups_[key].push_back(std::move(cleanup));
}

// Takes the whole list out under the lock, so two racing callers cannot run the same cleanup
// twice.
std::vector<std::function<void()>> BotGateway::TakeReactionCleanups(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = pending_reaction_cleanups_.find(key);
  if (it == pending_reaction_cleanups_.end()) return {};
  // Moved out before the erase, which destroys the entry.
  auto out = std::move(it->second);
  pending_reaction_cleanups_.erase(it);
  return out;
}

// Runs the waiting marks' cleanups first, then the one passed in. A cleanup stored meanwhile
// starts a new list and waits for the next flush.
void BotGateway::FlushReactionCleanups(const std::string& key, const std::function<void()>& cleanup) {
  RunReactionCleanups(TakeReactionCleanups(key));
  if (cleanup) cleanup();
}

// Prefers the last approval while it is still pending, else the first one held. An empty string
// means there is none.
std::string BotGateway::CurrentPendingApprovalID(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = controllers_.find(key);
  if (it == controllers_.end() || it->second->pending_approvals.empty()) return "";
  const SessionState& s = *it->second;
  if (!s.last_approval_id.empty() && s.pending_approvals.contains(s.last_approval_id)) return s.last_approval_id;
  return s.pending_approvals.begin()->first;
}

// Stricter than the approval lookup: with two asks open and the last one gone, it returns an empty
// string, so free text is not pinned to a question at random.
std::string BotGateway::CurrentPendingAskIDForReply(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = controllers_.find(key);
  if (it == controllers_.end() || it->second->pending_asks.empty()) return "";
  const SessionState& s = *it->second;
  if (!s.last_ask_id.empty() && s.pending_asks.contains(s.last_ask_id)) return s.last_ask_id;
  return s.pending_asks.size() == 1 ? s.pending_asks.begin()->first : "";
}

// Keeps last_approval_id pointing at something pending: with a1 and a2 open and a2 last,
// forgetting a2 makes a1 the last.
void BotGateway::ForgetPendingApproval(const std::string& key, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = controllers_.find(key);
  if (it == controllers_.end()) return;
  SessionState& s = *it->second;
  s.pending_approvals.erase(id);
  if (s.last_approval_id == id) {
    s.last_approval_id = s.pending_approvals.empty() ? "" : s.pending_approvals.begin()->first;
  }
}

std::optional<std::string> BotGateway::NormalizeApprovalShortcut(const std::string& key,
                                                                 std::string_view text) const {
  auto cmd = ApprovalShortcutCommand(text);
  if (!cmd) return std::nullopt;
  const std::string id = CurrentPendingApprovalID(key);
  if (id.empty()) return std::nullopt;
  return *cmd + " " + id;
}

// With ask q1 open, " blue " becomes "/answer q1 blue". Text that starts with a slash after
// trimming is left alone, so commands still work while a question is open.
std::optional<std::string> BotGateway::NormalizeAskShortcut(const std::string& key, std::string_view text) const {
  const std::string t = Trimmed(text);
  if (t.empty() || t.starts_with('/')) return std::nullopt;
  const std::string id = CurrentPendingAskIDForReply(key);
  if (id.empty()) return std::nullopt;
  return "/answer " + id + " " + t;
}

}  // namespace kestrune::bot
