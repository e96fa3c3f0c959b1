// The chat-bot gateway: holds one adapter per configured chat connection, starts,
// watches and stops them, reads each connection's messages in a task of its own,
// keeps a health record per connection, and sends messages to any connection. Each
// allowed chat message becomes a turn of that chat's own session (or steers, waits
// behind or interrupts the running one), and the answer goes back into the chat.
// Command texts never wait: they act at once on the chat's session (gateway_command).
//
// Everything the gateway starts (dispatch tasks, turn tasks, the control server's
// serving task) runs in its TaskGroup, and Stop joins it, so no task outlives the
// gateway. Adapters are never called with mu_ held: one that blocks must not stall
// every other chat.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/timeutil.h"
#include "bot/project_index.h"
#include "bot/render.h"
#include "bot/session.h"
#include "bot/session_manager.h"
#include "bot/types.h"

namespace kestrune::bot {

// An approval or question shown in a chat and not yet answered, with the turn that
// raised it: when that turn ends it is forgotten, so a later plain reply in the chat
// is never taken as its answer.
struct PendingApproval {
  event::Approval approval;
  uint64_t turn = 0;
};
struct PendingAsk {
  std::vector<event::AskQuestion> questions;
  uint64_t turn = 0;
};

// The live session of one chat.
struct SessionState {
  std::shared_ptr<ChatSession> ctrl;
  std::shared_ptr<SessionEventSink> sink;
  Platform platform;
  std::string connection_id;
  std::string model;
  std::string workspace_root;
  std::string tool_approval_mode;
  std::string session_path;
  // Cancels the running turn; empty before the first one. Guarded by the gateway's mu_,
  // as are the pending tables, their last ids and last_active.
  CancelFunc cancel;
  std::map<std::string, PendingApproval> pending_approvals;
  std::map<std::string, PendingAsk> pending_asks;
  std::string last_approval_id;
  std::string last_ask_id;
  Time created_at;
  Time last_active;

  // How many RunTurn calls are under way: a turn whose cancelled predecessor is still
  // returning waits for it (bounded) instead of being refused by the controller.
  std::mutex turn_mu;
  std::condition_variable turn_cv;
  int turns_running = 0;
};

// The loopback control interface, started with the gateway when enabled.
class ControlServer {
 public:
  virtual ~ControlServer() = default;
  // Runs in a task of the gateway's group from Start until Stop.
  virtual void Serve(const Context&) {}
  // Ends serving (idempotent); when it returns, Serve has returned or never will run.
  virtual void Stop() = 0;
  // The address it listens on.
  virtual std::string Addr() const { return {}; }
};

class BotGateway;
using ControlServerFactory = std::function<Result<std::unique_ptr<ControlServer>>(BotGateway&)>;

// What the dispatch task does with one message of a connection.
using MessageHandler = std::function<void(const Context&, const AdapterBinding&, InboundMessage)>;

// Writes the defaults of the settings that have them (queue, pairing, debounce).
void ApplyGatewayDefaults(GatewayConfig& cfg);

// "ask", "auto" or "yolo" ("yolo" also for "full", "bypass", "full-access"); "" when
// the word is none of these, meaning the next setting down applies.
std::string NormalizeOptionalBotToolApprovalMode(std::string_view mode);

class BotGateway {
 public:
  // A null factory is the real one: chat sessions are assembled session runtimes.
  // Until SetMessageHandler replaces it, every message goes to HandleMessage.
  BotGateway(std::vector<AdapterBinding> bindings, GatewayConfig cfg, const Clock* clock = nullptr,
             std::shared_ptr<SessionFactory> factory = nullptr);
  ~BotGateway();
  BotGateway(const BotGateway&) = delete;
  BotGateway& operator=(const BotGateway&) = delete;

  // Set before Start: what each inbound message goes to, and how the control
  // server is made when the settings enable it (the loopback HTTP server unless set).
  void SetMessageHandler(MessageHandler handler);
  void SetControlServerFactory(ControlServerFactory factory);

  // Starts the enabled adapters, the control server and one dispatch task per
  // started adapter. Fails only when every enabled adapter failed (their errors
  // joined) or the control server could not start. Call once.
  Error Start(const Context& ctx);
  // Ends every chat session, stops the adapters and the control server, and joins
  // every task. Idempotent; also after a failed Start.
  void Stop();

  // The control server's listen address while it runs, else "".
  std::string ControlAddr() const;
  // Stops the control server alone; nothing when none runs.
  void StopControlServer();

  int64_t AdapterCount() const;
  std::vector<Error> StartErrors() const;
  // The connections that failed to start, each with its adapter's own error (no frame
  // around it), in the order they were started.
  struct StartFailure {
    std::string id;
    Error err;
  };
  std::vector<StartFailure> StartFailures() const;
  // Sorted by id.
  std::vector<AdapterHealthSnapshot> AdapterHealth() const;

  Result<SendResult> SendToAdapter(const Context& ctx, std::string_view connection_id, std::string_view domain,
                                   OutboundMessage msg);
  Result<SendResult> SendTextToAdapter(const Context& ctx, std::string_view connection_id, std::string_view domain,
                                       const std::string& chat_id, const ChatType& chat_type, const std::string& text);
  void UpdateConnectionToolApprovalMode(std::string_view connection_id, std::string_view mode);

  // The whole decision about one inbound message of a connection: ignored as the
  // bot's own, refused, a command, steered into the running turn, interrupting it,
  // queued, or run as a new turn of the chat's session. Replies with short texts;
  // the turn itself runs in a task of its own.
  void HandleMessage(const Context& ctx, const AdapterBinding& binding, InboundMessage msg);

  // The runtime a message asks for, from the layered settings and the chat's override.
  SessionProfile SessionProfileForMessage(const InboundMessage& msg) const;
  // Replaces (set) or removes the chat's override, closes its live session and frees
  // its key, so its next message builds a session under the new settings.
  void SetSessionRuntimeOverride(const std::string& key, bool set, SessionRuntimeOverride override);
  std::optional<SessionRuntimeOverride> SessionRuntimeOverrideForMessage(const InboundMessage& msg) const;
  // Cancels the running turn of the key (its turn context, else the controller's Cancel).
  void CancelActiveSession(const std::string& key);
  // How long a turn waits for its session's cancelled turn to return; 10 s.
  void SetTurnHandoverWait(std::chrono::nanoseconds wait);
  // The number of live chat sessions.
  int64_t SessionCount() const;

  // Shortcut replies: "/approve <id>" or "/deny <id>" for an approval word while one
  // waits; "/answer <id> <text>" for any plain reply while a question waits.
  std::optional<std::string> NormalizeApprovalShortcut(const std::string& key, std::string_view text) const;
  std::optional<std::string> NormalizeAskShortcut(const std::string& key, std::string_view text) const;
  std::string CurrentPendingApprovalID(const std::string& key) const;
  std::string CurrentPendingAskIDForReply(const std::string& key) const;
  void ForgetPendingApproval(const std::string& key, const std::string& id);

  // Whether the message's sender (its operator when set) has the role ("admin" or
  // "approver") on the platform. An admin also approves. With no admin or approver
  // named for the platform nobody is an admin, and a user the allowlist names by id
  // is an approver.
  bool CheckCommandRole(const Platform& platform, std::string_view role, const InboundMessage& msg) const;
  // Switches the chat's live session to the mode at once and makes it the default of
  // the message's connection (else platform, else the gateway); the error is that of
  // saving it through the settings' callback.
  Error SetToolApprovalModeForMessage(const std::string& key, std::string_view mode, const InboundMessage& msg);
  // The live session's mode, else the one a new session for the message would get.
  std::string CurrentToolApprovalMode(const std::string& key, const InboundMessage& msg) const;
  std::string ToolApprovalModeStatusText(const std::string& key, const InboundMessage& msg) const;
  std::string QueueStatusText(const std::string& key, const InboundMessage& msg) const;
  // "id=status" per connection joined by ", "; "未启动" for none.
  std::string AdapterHealthSummaryText() const;
  // What the project and session index reads of the gateway, copied at once.
  BotIndexSource IndexSource() const;

  // The binding a reply to msg goes through: the message's connection on adapter.
  static AdapterBinding ReplyBinding(const std::shared_ptr<Adapter>& adapter, const InboundMessage& msg);
  // The gateway's one plain reply to a chat message.
  Error SendText(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& text,
                 const InboundMessage& msg);

  // --- For the gateway's own message handling ---
  SessionManager& Sessions() { return sessions_; }
  const GatewayConfig& Config() const { return cfg_; }
  // Sends through one binding, keeping its health record and the echo memory.
  Result<SendResult> SendViaAdapter(const Context& ctx, const AdapterBinding& target, OutboundMessage msg);
  // Runs task in the gateway's group; false (task not run) once stopped or before Start.
  bool Go(std::function<void(const Context&)> task);
  // Keeps a chat's live session; false (and the caller closes it) once stopped.
  bool StoreSession(const std::string& key, std::shared_ptr<SessionState> state);
  std::shared_ptr<SessionState> FindSession(const std::string& key) const;
  // Sets or clears the cancel of the key's running turn.
  void SetTurnCancel(const std::string& key, CancelFunc cancel);
  // Release of the turn queue that, once stopped, frees the key and hands nothing over.
  std::optional<InboundMessage> ReleaseTurn(const std::string& key, Ticket ticket);
  bool Stopped() const;
  // Whether a message with this identity was sent by the gateway in the last minutes.
  bool IsRememberedOutbound(const Platform& platform, std::string_view connection_id, std::string_view domain,
                            std::string_view chat_id, std::string_view message_id);

 private:
  struct Binding {
    AdapterBinding binding;
    // Worked out once, outside mu_: the adapter's Name is never asked under it.
    std::string health_key;
    std::string name;
  };

  void DispatchLoop(const Context& ctx, const Binding& b);
  void RememberOutbound(const Platform& platform, std::string_view connection_id, std::string_view domain,
                        std::string_view chat_id, std::string_view message_id);
  void PruneOutboundLocked(const Time& now);

  // Inbound path (gateway_inbound.cpp).
  bool IsSelfMessage(const InboundMessage& msg);
  bool CheckAllowlist(const InboundMessage& msg) const;
  bool OfferPairing(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const InboundMessage& msg);
  std::function<void()> AddPendingReaction(const Context& ctx, const std::shared_ptr<Adapter>& adapter,
                                           const InboundMessage& msg);
  bool SteerActiveSession(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                          const InboundMessage& msg);
  void StartTurn(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                 Ticket ticket, std::function<void()> cleanup, InboundMessage msg);
  void StoreReactionCleanup(const std::string& key, std::function<void()> cleanup);
  std::vector<std::function<void()>> TakeReactionCleanups(const std::string& key);
  void FlushReactionCleanups(const std::string& key, const std::function<void()>& cleanup);

  // Commands (gateway_command.cpp): each returns its reply.
  void HandleSlashCommand(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                          const InboundMessage& msg);
  bool RequireCommandRole(const Context& ctx, const std::shared_ptr<Adapter>& adapter, std::string_view role,
                          const InboundMessage& msg);
  void LogRoleWarnings() const;
  std::string StopCommand(const std::string& key);
  std::string NewSessionCommand(const std::string& key, const InboundMessage& msg);
  std::string DecideCommand(const std::string& key, const std::string& id, bool allow);
  std::string AnswerCommand(const std::string& key, std::string_view text);
  std::string ModeCommandReply(const std::string& key, const InboundMessage& msg);
  std::string QueueCommandReply(const std::string& key, const InboundMessage& msg);
  void UpdateToolApprovalModeDefaultLocked(const std::string& mode, const InboundMessage& msg);
  std::string StatusText(const std::string& key, const InboundMessage& msg) const;

  // Sessions and turns (session.cpp, session_build.cpp, session_turn.cpp).
  void RunTurnTask(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                   Ticket ticket, std::function<void()> cleanup, InboundMessage msg);
  void RunOneTurn(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                  const InboundMessage& msg);
  Error RunControllerTurn(const Context& ctx, const std::shared_ptr<SessionState>& state,
                         const std::string& prompt, const std::shared_ptr<RenderSink>& render, uint64_t turn);
  std::shared_ptr<SessionState> GetOrCreateSession(const Context& ctx, const std::string& key,
                                                   const InboundMessage& msg);
  // The live session when it serves the profile; a stale one is closed (none then).
  std::shared_ptr<SessionState> ReuseLiveSession(const std::string& key, const SessionProfile& p,
                                                 const InboundMessage& msg);
  bool LiveSessionMatches(const std::shared_ptr<SessionState>& state, const SessionProfile& p) const;
  std::shared_ptr<ChatSession> BuildChatSession(const Context& ctx, const SessionProfile& p,
                                                const std::shared_ptr<SessionEventSink>& sink);
  // Stores the built session, or keeps one that another task stored meanwhile.
  std::shared_ptr<SessionState> AdoptBuiltSession(const std::string& key, std::shared_ptr<SessionState> state,
                                                  const SessionProfile& p, const InboundMessage& msg);
  SessionProfile SessionOptionsForMessage(const InboundMessage& msg) const;
  void ApplyRuntimeOverrideOptions(SessionProfile& p, const InboundMessage& msg) const;
  void RememberSessionReady(const std::shared_ptr<ChatSession>& ctrl, const InboundMessage& msg);
  std::string InputTextWithMedia(const Context& ctx, const std::shared_ptr<Adapter>& adapter,
                                 const std::shared_ptr<SessionState>& state, const InboundMessage& msg);
  void ForgetTurnPendingLocked(SessionState& state, uint64_t turn);

  // Health bookkeeping (gateway_health.cpp); each takes mu_.
  AdapterHealthSnapshot& HealthLocked(const Binding& b);
  void MarkConfigured(const Binding& b);
  void MarkDisabled(const Binding& b);
  void MarkStarted(const Binding& b);
  void MarkStartFailed(const Binding& b, const Error& err);
  void MarkMessage(const Binding& b);
  void MarkSend(const Binding& b, const Error& err);
  void MarkClosed(const Binding& b);
  std::optional<Binding> BindingFor(const AdapterBinding& target) const;

  GatewayConfig cfg_;
  const Clock* clock_;
  SessionManager sessions_;
  MessageHandler handler_;
  ControlServerFactory control_factory_;
  std::map<Platform, std::set<std::string>> self_user_ids_;
  std::map<Platform, std::set<std::string>> allowlist_;
  std::map<Platform, std::set<std::string>> group_allowlist_;

  // Serialises Stop with itself.
  std::mutex stop_mu_;
  mutable std::mutex mu_;
  std::vector<Binding> adapters_;
  std::vector<Error> start_errors_;
  std::vector<StartFailure> start_failures_;
  std::map<std::string, std::shared_ptr<SessionState>> controllers_;
  std::map<std::string, Time> outbound_message_ids_;
  std::map<std::string, AdapterHealthSnapshot> adapter_health_;
  std::shared_ptr<ControlServer> control_server_;
  std::unique_ptr<TaskGroup> tasks_;
  bool stopped_ = false;
  std::map<std::string, std::vector<std::function<void()>>> pending_reaction_cleanups_;
  std::map<std::string, SessionRuntimeOverride> session_overrides_;

  std::shared_ptr<SessionFactory> factory_;
  std::atomic<int64_t> turn_handover_wait_ns_{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};
  std::atomic<uint64_t> turn_serial_{0};
};

}  // namespace kestrune::bot
