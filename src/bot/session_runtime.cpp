// The chat sessions the program runs: a session runtime assembled per chat, driven
// through the chat controller so that a chat sender's "!" line never reaches the
// user's shell, and the stored sessions a chat can be attached to.
#include "agent/store/session_store.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "boot/build.h"
#include "bot/session.h"
#include "config/roots.h"
#include "control/chat_controller.h"
#include "control/controller.h"
#include "control/service_records.h"
#include "control/session_lifecycle.h"
#include "fileutil/mkdir.h"

namespace kestrune::bot {

namespace {

// Where a session without workspace works: the global workspace folder of the
// state home, the one the desktop's global conversations use.
Result<std::string> GlobalWorkspaceFolder() {
  auto roots = config::ResolveUserRoots();
  if (!roots) return Fail(roots.error());
  if (roots->state_home.empty()) return Fail(Error::New("state home is unavailable"));
  std::string root = filepath::Join(roots->state_home, "global-workspace");
  if (Error err = fileutil::MkdirAllPath(root, 0755)) return Fail(err);
  return root;
}

class RuntimeChatSession final : public ChatSession {
 public:
  RuntimeChatSession(std::shared_ptr<control::Controller> ctl, bool has_workspace)
      : ctl_(ctl), chat_(std::move(ctl)), has_workspace_(has_workspace) {}

  Error RunTurn(const Context& ctx, std::string_view prompt) override { return chat_.RunTurn(ctx, prompt); }
  bool Steer(std::string text) override { return ctl_->Turns().SteerRunning(text); }
  void Cancel() override { chat_.Cancel(); }
  bool Approve(const std::string& id, bool allow, bool session, bool persist) override {
    return chat_.Approve(id, allow, session, persist);
  }
  bool AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) override {
    return chat_.AnswerQuestion(id, std::move(answers));
  }
  Error NewSession() override { return chat_.NewSession(); }
  void Resume(std::shared_ptr<agent::Session> session, std::string_view path) override {
    chat_.Resume(std::move(session), path);
  }
  void SetToolApprovalMode(std::string_view mode) override { chat_.SetToolApprovalMode(mode); }
  std::string ToolApprovalMode() const override { return chat_.ToolApprovalMode(); }
  void EnableInteractiveApproval() override { chat_.EnableInteractiveApproval(); }
  std::string SessionPath() const override { return chat_.SessionPath(); }
  void Close() override { chat_.Close(); }
  std::string WorkspaceRoot() const override { return has_workspace_ ? chat_.WorkspaceRoot() : ""; }
  void EnsureSessionPath() override { ctl_->Lifecycle().EnsureSessionPath(); }

 private:
  std::shared_ptr<control::Controller> ctl_;
  control::ChatController chat_;
  const bool has_workspace_;
};

class RuntimeFactory final : public SessionFactory {
 public:
  Result<std::shared_ptr<ChatSession>> Build(const Context& ctx, const ChatSessionOptions& o) override {
    boot::Options opts;
    opts.Model = o.model;
    opts.MaxSteps = o.max_steps;
    opts.RequireKey = o.require_key;
    opts.Sink = o.sink;
    opts.SessionDir = o.session_dir;
    opts.ApprovalTimeout = o.approval_timeout;
    const bool has_workspace = !strings::IsBlank(o.workspace_root);
    if (has_workspace) {
      opts.WorkspaceRoot = o.workspace_root;
    } else {
      opts.WorkspaceRoot = TRY(GlobalWorkspaceFolder());
    }
    auto ctl = TRY(boot::Build(ctx, std::move(opts)));
    return std::shared_ptr<ChatSession>(std::make_shared<RuntimeChatSession>(std::move(ctl), has_workspace));
  }

  Result<std::shared_ptr<agent::Session>> LoadSession(const std::string& path) override {
    return agent::LoadSession(path);
  }
};

}  // namespace

std::shared_ptr<SessionFactory> RuntimeSessionFactory() { return std::make_shared<RuntimeFactory>(); }

}  // namespace kestrune::bot
