// Finding, reusing, rebuilding and building the session of a chat. The live session
// serves a message when it was built for the runtime the message asks for; otherwise
// it is closed and a new one is built. Controllers are asked about their runtime, and
// built, with mu_ released.
#include "base/log.h"
#include "base/strings.h"
#include "bot/gateway.h"
#include "bot/hash.h"
#include "bot/project_index.h"
#include "fileutil/os_error.h"

namespace kestrune::bot {

using namespace kestrune::strings;

namespace {

constexpr const char* kBuildComponent = "bot_gateway";

std::string BuildKey(const std::string& key) { return key.substr(0, 8); }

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

// What a live session was built for, copied under mu_.
struct RuntimeView {
  std::shared_ptr<ChatSession> ctrl;
  std::string model, workspace_root, session_path;
};

bool SessionStateMatchesRuntime(const RuntimeView& state, const SessionProfile& p) {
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

void CloseBotSessionState(const std::shared_ptr<SessionState>& s, const CancelFunc& cancel) {
  if (!s) return;
  if (cancel) cancel();
  if (s->ctrl) s->ctrl->Close();
}

}  // namespace

bool BotGateway::LiveSessionMatches(const std::shared_ptr<SessionState>& state, const SessionProfile& p) const {
  RuntimeView view;
  {
    std::lock_guard lock(mu_);
    view = RuntimeView{state->ctrl, state->model, state->workspace_root, state->session_path};
  }
  return SessionStateMatchesRuntime(view, p);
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
  // The queue is dropped before the turn is cancelled, whose end would otherwise hand
  // the next queued message over.
  sessions_.ForceRelease(key);
  CloseBotSessionState(taken, cancel);
}

std::shared_ptr<SessionState> BotGateway::GetOrCreateSession(const Context& ctx, const std::string& key,
                                                             const InboundMessage& msg) {
  if (Stopped()) return nullptr;
  const SessionProfile p = SessionProfileForMessage(msg);
  if (auto live = ReuseLiveSession(key, p, msg)) return live;

  auto sink = std::make_shared<SessionEventSink>();
  log::Info("bot session creating", {{"component", kBuildComponent}, {"platform", msg.platform},
                                     {"chat_type", msg.chat_type}, {"chat", HashID(msg.chat_id)},
                                     {"session", BuildKey(key)}, {"model", p.model},
                                     {"workspace_set", !p.workspace_root.empty()}, {"tool_approval_mode", p.mode}});
  std::shared_ptr<ChatSession> ctrl = BuildChatSession(ctx, p, sink);
  if (!ctrl) return nullptr;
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
  return AdoptBuiltSession(key, std::move(state), p, msg);
}

std::shared_ptr<SessionState> BotGateway::ReuseLiveSession(const std::string& key, const SessionProfile& p,
                                                           const InboundMessage& msg) {
  for (;;) {
    std::shared_ptr<SessionState> found = FindSession(key);
    if (!found) return nullptr;
    const bool matches = LiveSessionMatches(found, p);
    RuntimeView old;
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      auto it = controllers_.find(key);
      if (it == controllers_.end() || it->second != found) continue;  // replaced meanwhile: look again
      old = RuntimeView{found->ctrl, found->model, found->workspace_root, found->session_path};
      if (matches) {
        UpdateSessionStateRuntime(*found, p, msg, clock_->Now());
      } else {
        cancel = found->cancel;
        controllers_.erase(it);
      }
    }
    if (matches) {
      SafeSetToolApprovalMode(found->ctrl, p.mode);
      log::Info("bot session reused", {{"component", kBuildComponent}, {"platform", msg.platform},
                                       {"chat_type", msg.chat_type}, {"chat", HashID(msg.chat_id)},
                                       {"session", BuildKey(key)}});
      return found;
    }
    CloseBotSessionState(found, cancel);
    log::Warn("bot session runtime changed; rebuilding",
              {{"component", kBuildComponent}, {"platform", msg.platform}, {"chat_type", msg.chat_type},
               {"chat", HashID(msg.chat_id)}, {"session", BuildKey(key)},
               {"old_workspace_set", !IsBlank(old.workspace_root)}, {"new_workspace_set", !p.workspace_root.empty()},
               {"old_model", old.model}, {"new_model", p.model}});
    return nullptr;
  }
}

std::shared_ptr<ChatSession> BotGateway::BuildChatSession(const Context& ctx, const SessionProfile& p,
                                                          const std::shared_ptr<SessionEventSink>& sink) {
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
    log::Error("build controller failed", {{"component", kBuildComponent}, {"err", built.error()}});
    return nullptr;
  }
  std::shared_ptr<ChatSession> ctrl = *built;
  if (!p.session_path.empty()) {
    auto loaded = factory_->LoadSession(p.session_path);
    if (!loaded) {
      ctrl->Close();
      if (fileutil::IsNotExist(loaded.error())) {
        log::Error("attached bot session missing",
                   {{"component", kBuildComponent}, {"session_path", p.session_path}});
      } else {
        log::Error("attached bot session load failed",
                   {{"component", kBuildComponent}, {"session_path", p.session_path}, {"err", loaded.error()}});
      }
      return nullptr;
    }
    ctrl->Resume(*loaded, p.session_path);
  }
  ctrl->EnableInteractiveApproval();
  ctrl->SetToolApprovalMode(p.mode);
  ctrl->EnsureSessionPath();
  return ctrl;
}

std::shared_ptr<SessionState> BotGateway::AdoptBuiltSession(const std::string& key,
                                                            std::shared_ptr<SessionState> state,
                                                            const SessionProfile& p, const InboundMessage& msg) {
  // Another turn task may have stored a session for the key while this one built.
  for (;;) {
    std::shared_ptr<SessionState> other = FindSession(key);
    const bool other_matches = other && LiveSessionMatches(other, p);
    std::shared_ptr<SessionState> replaced;
    CancelFunc replaced_cancel;
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      auto it = controllers_.find(key);
      if ((it == controllers_.end() ? nullptr : it->second) != other) continue;  // changed again: look again
      if (other_matches) {
        UpdateSessionStateRuntime(*other, p, msg, clock_->Now());
      } else {
        replaced = other;
        if (other) replaced_cancel = other->cancel;
        controllers_[key] = state;
      }
    }
    if (other_matches) {
      state->ctrl->Close();
      SafeSetToolApprovalMode(other->ctrl, p.mode);
      log::Info("bot session built concurrently; discarding duplicate",
                {{"component", kBuildComponent}, {"platform", msg.platform}, {"chat", HashID(msg.chat_id)},
                 {"session", BuildKey(key)}});
      return other;
    }
    CloseBotSessionState(replaced, replaced_cancel);
    log::Info("bot session created", {{"component", kBuildComponent}, {"platform", msg.platform},
                                      {"chat_type", msg.chat_type}, {"chat", HashID(msg.chat_id)},
                                      {"session", BuildKey(key)}});
    return state;
  }
  // Stopped while building: the session is nobody's.
  state->ctrl->Close();
  return nullptr;
}

}  // namespace kestrune::bot
