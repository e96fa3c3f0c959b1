// A chat's agent session as the gateway drives it: the small interface the gateway
// calls, the factory that builds one for a chat (the real one assembles a session
// runtime and keeps the user's shell out of the chat's reach), the event sink that
// points a session's events at the turn that is running, and the runtime a chat's
// message asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bot/types.h"
#include "event/event.h"
#include "event/sink.h"

namespace kestrune::agent {
class Session;
}

namespace kestrune::bot {

// The operations of a session controller that the gateway and its commands call.
class ChatSession {
 public:
  virtual ~ChatSession() = default;
  virtual Error RunTurn(const Context& ctx, std::string_view prompt) = 0;
  // Hands text to the turn that runs now: false when none takes it (none runs, or the
  // one running has already given its answer), and the caller keeps the message.
  virtual bool Steer(std::string text) = 0;
  virtual void Cancel() = 0;
  virtual bool Approve(const std::string& id, bool allow, bool session, bool persist) = 0;
  virtual bool AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) = 0;
  virtual Error NewSession() = 0;
  virtual void Resume(std::shared_ptr<agent::Session> session, std::string_view path) = 0;
  virtual void SetToolApprovalMode(std::string_view mode) = 0;
  virtual std::string ToolApprovalMode() const = 0;
  virtual void EnableInteractiveApproval() = 0;
  virtual std::string SessionPath() const = 0;
  virtual void Close() = 0;
  // "" for a session without workspace.
  virtual std::string WorkspaceRoot() const = 0;
  virtual void EnsureSessionPath() = 0;
};

// What a chat session is built with; every other choice of the runtime stays at its
// default.
struct ChatSessionOptions {
  std::string model;
  int64_t max_steps = 0;
  bool require_key = true;
  event::SinkPtr sink;
  // "" for a session without workspace.
  std::string workspace_root;
  std::string session_dir;
  // How long the session waits for an answer to an approval or question; 0: no limit.
  std::chrono::nanoseconds approval_timeout{0};
};

// Builds chat sessions and loads the stored sessions a chat is attached to.
class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  virtual Result<std::shared_ptr<ChatSession>> Build(const Context& ctx, const ChatSessionOptions& opts) = 0;
  // A missing file gives an error for which fileutil::IsNotExist holds.
  virtual Result<std::shared_ptr<agent::Session>> LoadSession(const std::string& path) = 0;
};

// The real factory: a session runtime per chat, held through the chat controller so
// that nothing a chat sends runs a shell command. A session without workspace works
// in the global workspace folder of the state home and reports no workspace.
std::shared_ptr<SessionFactory> RuntimeSessionFactory();

// The sink a chat session is built with. Between turns it has no target and the
// session's events reach nobody; during a turn they reach that turn's render sink.
class SessionEventSink : public event::Sink {
 public:
  void SetTarget(event::SinkPtr target);
  // Clears the target when it is still expected: a turn that ends late must not cut
  // off the turn that came after it.
  void ResetTarget(const event::SinkPtr& expected);
  void Emit(const event::Event& e) override;

 private:
  std::shared_mutex mu_;
  event::SinkPtr target_;
};

// Session settings a chat command sets for one chat, on top of every other layer.
struct SessionRuntimeOverride {
  ChannelConfig channel;
  // A stored session file to attach, in canonical form.
  std::string session_path;
  std::string label;
};

// The runtime a message asks for. mode is never blank.
struct SessionProfile {
  std::string model;
  std::string workspace_root;
  std::string mode;
  std::string session_path;
};

// Where the files of a chat session with this workspace live: the workspace's
// project session directory, else the global session directory.
std::string BotSessionDir(std::string_view workspace_root);

// The approval timeout a chat session gets: a negative one none (0), 0 thirty minutes.
std::chrono::nanoseconds ChatApprovalTimeout(std::chrono::nanoseconds configured);

// Whether a route's conditions hold for a message (UserID against the sender the
// message is attributed to, never the operator).
bool RouteMatchesMessage(const RouteConfig& route, const InboundMessage& msg);
bool SessionMappingMatches(const SessionMapping& mapping, const InboundMessage& msg);
// The workspace a matching mapping gives: its own, none for a "global" one, else
// current (the channel's).
std::string WorkspaceRootForSessionMapping(const std::string& current, const SessionMapping& mapping);

}  // namespace kestrune::bot
