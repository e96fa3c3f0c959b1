// The desktop's chat-bot runtime: the one running chat gateway of the App and the
// status the settings page shows for it. Every restart stops the old gateway, decides
// from the [bot] settings whether one may run at all, wires a new one through the
// bot runtime's bindings (botruntime/bindings.h) with callbacks that remember chats
// and keep approval-mode changes, starts it and records the outcome as one status
// word with a message. The message never holds a secret.
//
//   DesktopBotRuntime rt;
//   rt.Apply(ctx, &cfg, GlobalTabWorkspaceRoot(), on_mode_change);
//   BotRuntimeStatusView view = rt.Snapshot();
#pragma once

#include <functional>

#include "i18n/shown.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/types.h"
#include "botruntime/bindings.h"
#include "config/config.h"

namespace kestrune::bot {
class BotGateway;
}

namespace kestrune::desktop {

// One connection of the running gateway as it fares now, whichever way it was made
// (a saved connection, or a platform's own section of the configuration).
struct BotRuntimeConnectionView {
  std::string id;
  std::string platform;
  std::string domain;
  std::string name;
  // "configured", "disabled", "running", "degraded", "error" or "closed".
  std::string status;
  // The last failure to start, receive or deliver a reply, scrubbed; empty for none.
  std::string last_error;
  std::string last_error_at;  // RFC 3339 UTC; empty for none
  int64_t send_errors = 0;
  // What kind of failure the last one was, for the page's advice (bot::FailureKind):
  // "unreachable", "refused" or empty.
  std::string last_error_kind;
  bool operator==(const BotRuntimeConnectionView&) const = default;
};

// A connection that did not start or stopped receiving, and its platform's or
// adapter's own words why, scrubbed, with the kind of that failure for the page's
// advice (bot::FailureKind: "unreachable", "refused" or empty), the platform ("qq",
// "feishu", "weixin") the advice names and the domain it talks to, by which the page
// names a connection that carries its platform as its id.
struct BotRuntimeConnectionFault {
  std::string id;
  std::string error;
  std::string kind;
  std::string platform;
  std::string domain;
  bool operator==(const BotRuntimeConnectionFault&) const = default;
};
void to_json(Json& j, const BotRuntimeConnectionFault& v);

struct BotRuntimeStatusView {
  bool running = false;
  std::string status;  // "stopped", "blocked", "error", "running" or "degraded"
  // The runtime's line in the language of the moment, as callers and logs read it.
  std::string message;
  int64_t connections = 0;
  std::string started_at;  // RFC 3339 UTC; empty when not running
  // While running: every connection of the gateway, in its order.
  std::vector<BotRuntimeConnectionView> adapters;
  // What message says, for the page to say in its own words: why the runtime does not
  // run ("notStarted", "noConfig", "disabled", "blocked", "noChannels" or "noAdapters";
  // empty when message is an error's own text or the runtime runs), the connections
  // that failed to start, and those that stopped receiving since.
  std::string reason;
  std::vector<BotRuntimeConnectionFault> failed_to_start;
  std::vector<BotRuntimeConnectionFault> not_receiving;
  bool operator==(const BotRuntimeStatusView&) const = default;
};
void to_json(Json& j, const BotRuntimeStatusView& v);

// The names of the variables that hold the bots' secrets, as the settings give them:
// names, never values, which a person must read to know what to set.
std::vector<std::string> BotSecretVariableNames(const config::BotConfig& bot);

// The initial view, and the view of an App with no runtime.
BotRuntimeStatusView BotRuntimeNotStarted();

// One chat a scheduled run forwards to.
struct BotForwardTarget {
  std::string conn_id;  // connection runtime identifier
  std::string domain;
  std::string chat_id;
  bot::ChatType chat_type;
  bool operator==(const BotForwardTarget&) const = default;
};

struct BotRuntimePlan {
  bool may_start = false;
  std::string status;
  std::string message;
  std::map<bot::Platform, bool> enabled;
  const i18n::Text* words = nullptr;  // what message says, in any language
};
BotRuntimePlan DesktopBotRuntimePlan(const config::Config* cfg);

// Up to three error texts and "%d more" for the rest, joined by "; ".
std::string SummarizeBotRuntimeErrors(const std::vector<Error>& errs);

// What sends a message through a running chat connection (the runtime below; a
// recorder in tests).
class BotMessageSender {
 public:
  virtual ~BotMessageSender() = default;
  virtual Result<bot::SendResult> SendToAdapter(const Context& ctx, std::string_view conn_id, std::string_view domain,
                                                bot::OutboundMessage msg) = 0;
};

// The gateway's callback for a chat's changed approval mode.
using BotApprovalModeCallback = std::function<Error(const bot::InboundMessage&, const std::string& mode)>;

class DesktopBotRuntime final : public BotMessageSender {
 public:
  // The adapters come from the constructor table (the real ones by default).
  explicit DesktopBotRuntime(botruntime::AdapterConstructors constructors = botruntime::ProductionConstructors());
  ~DesktopBotRuntime();
  DesktopBotRuntime(const DesktopBotRuntime&) = delete;
  DesktopBotRuntime& operator=(const DesktopBotRuntime&) = delete;

  // Stops whatever runs and starts a gateway from the settings; the error of a failed
  // start is returned and also shown in the status.
  Error Apply(const Context& ctx, const config::Config* cfg, const std::string& workspace_root,
              BotApprovalModeCallback on_mode_change);
  // Stops any gateway and shows the status word and message (scrubbed).
  void Stop(std::string_view status, std::string_view message);
  BotRuntimeStatusView Snapshot() const;
  bool Running() const;
  // Hands the mode to the running gateway's connection; false when none runs.
  bool UpdateConnectionToolApprovalMode(std::string_view runtime_id, std::string_view mode);
  // Through the gateway current when called; an empty result while none runs.
  Result<bot::SendResult> SendToAdapter(const Context& ctx, std::string_view conn_id, std::string_view domain,
                                        bot::OutboundMessage msg) override;
  // The direct chats of listed people that the enabled connections remember.
  static std::vector<BotForwardTarget> ForwardTargets(const config::Config* cfg);

 private:
  void StopLocked();
  void SetStoppedLocked(std::string_view status, std::string_view message, int64_t connections);

  void SetGatewayLocked(std::shared_ptr<bot::BotGateway> gw);
  std::shared_ptr<bot::BotGateway> Gateway() const;

  // Scrubbed, but keeping the names of the variables the settings name for the
  // bots' secrets: a person must read which one to set.
  std::string ScrubKeepingNames(std::string_view text) const;

  const botruntime::AdapterConstructors constructors_;
  // The secret variables' names of the settings last applied; under mu_.
  std::vector<std::string> secret_names_;
  // Serialises restarts, stops and status reads; a status read waits for a restart.
  mutable std::mutex mu_;
  CancelFunc cancel_;
  std::shared_ptr<bot::BotGateway> gw_;
  BotRuntimeStatusView status_;
  // Writes the status line again in the interface's language of the read: the states
  // the runtime words itself, and a failed start's error with its kept words said
  // again (SayAgain); none for a message a caller gave.
  std::function<std::string()> status_words_;
  // While a gateway runs: the running line for a number of connections that receive,
  // with the start failures said again; the status read gives it those still receiving.
  std::function<std::string(int64_t)> running_words_;
  // The connections that failed to start, each with its error, said again at each read.
  struct StartFailure {
    std::string id;
    std::string platform;
    std::string domain;
    Error err;
  };
  // The start failures as the page reads them, in the interface's language of now.
  std::vector<BotRuntimeConnectionFault> StartFaultsLocked() const;
  std::vector<StartFailure> start_failures_;
  // Guards only the gateway pointer, for sends and approval-mode updates, which must
  // never wait for a restart: a restart stopping the old gateway waits for its
  // callbacks, and those may wait for the settings locks the caller of an update holds.
  mutable std::mutex gw_mu_;
  std::shared_ptr<bot::BotGateway> gw_view_;
};

}  // namespace kestrune::desktop
