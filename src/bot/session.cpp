// Which runtime a chat gets: the layered bot settings (configuration, the platform's
// or the connection's channel with its session mappings, the first matching route,
// the chat's own override), and the sink that points a session's events at the turn
// that is running.
#include "bot/session.h"

#include "base/strings.h"
#include "bot/gateway.h"
#include "bot/project_index.h"
#include "bot/session_key.h"
#include "config/roots.h"

namespace kestrune::bot {

using namespace std::chrono_literals;
using namespace kestrune::strings;

namespace {

// Lays one layer over the profile: a blank field, or a mode that normalizes to empty, keeps what
// an earlier layer set. Callers therefore apply the weakest layer first.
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
  // The thread is left empty, so a mapping that names a thread does not match a group or guild
  // message.
  if (msg.chat_type == "group" || msg.chat_type == "guild") return MappingIdentity{msg.chat_type, Trimmed(msg.user_id), ""};
  // The user is left empty: a thread's mapping holds for everyone in it, and one that names a user
  // does not match.
  if (msg.chat_type == "thread") {
    std::string thread = Trimmed(msg.thread_id);
    if (thread.empty()) thread = Trimmed(msg.chat_id);
    return MappingIdentity{msg.chat_type, "", thread};
  }
  return std::nullopt;
}

// A blank condition places no demand on the message.
bool CondHolds(const std::string& cond, const std::string& value) {
  return IsBlank(cond) || Trimmed(cond) == Trimmed(value);
}

}  // namespace

// The mapping's own root wins; without one, the scope "global" in any letter case clears the root,
// and any other scope keeps the current one.
std::string WorkspaceRootForSessionMapping(const std::string& current, const SessionMapping& m) {
  if (!IsBlank(m.workspace_root)) return Trimmed(m.workspace_root);
  if (EqualFold(TrimSpace(m.scope), "global")) return "";
  return current;
}

void SessionEventSink::SetTarget(event::SinkPtr target) {
  std::unique_lock lock(mu_);
  target_ = std::move(target);
}

// A turn that ends late clears only its own target, not the one a newer turn has already set.
void SessionEventSink::ResetTarget(const event::SinkPtr& expected) {
  std::unique_lock lock(mu_);
  if (target_ == expected) target_ = nullptr;
}

// The target is copied under the lock and called outside it. The copy keeps it alive, and the
// target may change the sink's target without a deadlock, but an event may still reach it just
// after a reset. Without a target the event is dropped.
void SessionEventSink::Emit(const event::Event& e) {
  event::SinkPtr target;
  {
    std::shared_lock lock(mu_);
    target = target_;
  }
  if (target) target->Emit(e);
}

// An empty root, or one that yields no project directory, falls back to the general session
// directory.
std::string BotSessionDir(std::string_view workspace_root) {
  if (!IsBlank(workspace_root)) {
    if (std::string dir = config::ProjectSessionDir(workspace_root); !dir.empty()) return dir;
  }
  return config::SessionDir();
}

// Zero means unset and gives 30 minutes; a negative setting becomes 0, the only way to get 0 back.
std::chrono::nanoseconds ChatApprovalTimeout(std::chrono::nanoseconds configured) {
  if (configured < 0ns) return 0ns;
  if (configured == 0ns) return 30min;
  return configured;
}

// A route with every condition blank matches every message, and as the first match wins, it hides
// the routes after it.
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
  // A mapping without a chat type serves direct chats only, so it cannot catch a group message
  // with the same chat id.
  if (IsBlank(m.chat_type)) return !identity;
  return identity && Trimmed(m.chat_type) == identity->chat_type && Trimmed(m.user_id) == identity->user &&
         Trimmed(m.thread_id) == identity->thread;
}

// Later layers win: with model A in the configuration, B in the channel and C in the matching
// route, the profile gets C unless the chat's override names another.
SessionProfile BotGateway::SessionOptionsForMessage(const InboundMessage& msg) const {
  SessionProfile p;
  std::optional<ChannelConfig> channel;
  std::vector<RouteConfig> routes;
  {
    // Settings are copied out and the lock released before the override lookup below, which takes
    // the same lock itself.
    std::lock_guard lock(mu_);
    p.model = cfg_.model;
    p.workspace_root = cfg_.workspace_root;
    p.mode = NormalizeOptionalBotToolApprovalMode(cfg_.tool_approval_mode);
    if (!msg.connection_id.empty()) {
      if (auto it = cfg_.connection_channels.find(msg.connection_id); it != cfg_.connection_channels.end()) {
        channel = it->second;
      }
    }
    // The platform's channel is used only when the connection has none; the two are not merged.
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
      // A mapping changes the workspace root alone, and a route may still replace it.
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
  // The session path comes only from the override; without one it stays as the profile was built.
  if (auto ov = SessionRuntimeOverrideForMessage(msg)) p.session_path = ov->session_path;
  p.model = Trimmed(p.model);
  p.workspace_root = Trimmed(p.workspace_root);
  p.mode = NormalizeOptionalBotToolApprovalMode(p.mode);
  if (p.mode.empty()) p.mode = "ask";
  p.session_path = CanonicalBotPath(p.session_path);
  return p;
}

// Returns a copy, so the caller can use it after the lock is released.
std::optional<SessionRuntimeOverride> BotGateway::SessionRuntimeOverrideForMessage(const InboundMessage& msg) const {
  const std::string key = BuildSessionKey(msg.Session());
  std::lock_guard lock(mu_);
  auto it = session_overrides_.find(key);
  if (it == session_overrides_.end()) return std::nullopt;
  return it->second;
}


void BotGateway::SetTurnHandoverWait(std::chrono::nanoseconds wait) { turn_handover_wait_ns_ = wait.count(); }

int64_t BotGateway::SessionCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(controllers_.size());
}


}  // namespace kestrune::bot
