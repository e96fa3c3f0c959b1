// The chat-bot gateway: holds one adapter per configured chat connection, starts,
// watches and stops them, reads each connection's messages in a task of its own,
// keeps a health record per connection, and sends messages to any connection.
//
// Everything the gateway starts (dispatch tasks, turn tasks) runs in its TaskGroup,
// and Stop joins it, so no task outlives the gateway. Adapters are never called with
// mu_ held: one that blocks must not stall every other chat.
#pragma once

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
#include "bot/session_manager.h"
#include "bot/types.h"

namespace kestrune::bot {

// The operations of a chat's agent session that the gateway drives.
class BotController {
 public:
  virtual ~BotController() = default;
  virtual Error RunTurn(const Context& ctx, const std::string& prompt) = 0;
  virtual void Close() = 0;
  virtual std::string WorkspaceRoot() = 0;
  virtual std::string SessionPath() = 0;
  virtual void SetToolApprovalMode(const std::string& mode) = 0;
  virtual void Steer(const std::string& text) = 0;
  virtual void Cancel() = 0;
};

// The live session of one chat.
struct SessionState {
  std::shared_ptr<BotController> ctrl;
  Platform platform;
  std::string connection_id;
  std::string model;
  std::string workspace_root;
  std::string tool_approval_mode;
  std::string session_path;
  // Cancels the running turn; empty before the first one. Guarded by the gateway's mu_.
  CancelFunc cancel;
  Time created_at;
  Time last_active;
};

// The loopback control interface, started with the gateway when enabled.
class ControlServer {
 public:
  virtual ~ControlServer() = default;
  virtual void Stop() = 0;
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
  BotGateway(std::vector<AdapterBinding> bindings, GatewayConfig cfg, const Clock* clock = nullptr);
  ~BotGateway();
  BotGateway(const BotGateway&) = delete;
  BotGateway& operator=(const BotGateway&) = delete;

  // Set before Start: what each inbound message goes to, and how the control
  // server is made when the settings enable it.
  void SetMessageHandler(MessageHandler handler);
  void SetControlServerFactory(ControlServerFactory factory);

  // Starts the enabled adapters, the control server and one dispatch task per
  // started adapter. Fails only when every enabled adapter failed (their errors
  // joined) or the control server could not start. Call once.
  Error Start(const Context& ctx);
  // Ends every chat session, stops the adapters and the control server, and joins
  // every task. Idempotent; also after a failed Start.
  void Stop();

  int64_t AdapterCount() const;
  std::vector<Error> StartErrors() const;
  // Sorted by id.
  std::vector<AdapterHealthSnapshot> AdapterHealth() const;

  Result<SendResult> SendToAdapter(const Context& ctx, std::string_view connection_id, std::string_view domain,
                                   OutboundMessage msg);
  Result<SendResult> SendTextToAdapter(const Context& ctx, std::string_view connection_id, std::string_view domain,
                                       const std::string& chat_id, const ChatType& chat_type, const std::string& text);
  void UpdateConnectionToolApprovalMode(std::string_view connection_id, std::string_view mode);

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
  std::map<std::string, std::shared_ptr<SessionState>> controllers_;
  std::map<std::string, Time> outbound_message_ids_;
  std::map<std::string, AdapterHealthSnapshot> adapter_health_;
  std::unique_ptr<ControlServer> control_server_;
  std::unique_ptr<TaskGroup> tasks_;
  bool stopped_ = false;
};

}  // namespace kestrune::bot
