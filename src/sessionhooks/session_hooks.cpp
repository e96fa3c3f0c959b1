/*
 * Adapts a hook runner to the control interfaces. One object implements the session hooks, the
 * hook listing, the approval hooks and the completion gate, and hands itself out through the
 * accessors for each role. Calls go straight to the shared runner, with hook types converted to
 * control types on the way back. Each method that uses the runner checks it for null first, so the
 * adapter also works without one.
 */
#include "sessionhooks/session_hooks.h"

#include "control/approval_seams.h"

namespace kestrune::sessionhooks {
namespace {

class RunnerSessionHooks : public control::SessionHooks,
                           public control::HookListing,
                           public control::ApprovalHooks,
                           public control::CompletionGateHooks {
 public:
  explicit RunnerSessionHooks(std::shared_ptr<hook::Runner> runner) : runner_(std::move(runner)) {}

  // These accessors return the object itself, so the pointers are valid only as long as the
  // adapter lives and must not be deleted by the receiver.
  control::CompletionGateHooks* CompletionGates() override { return this; }
  const control::HookListing* Listing() const override { return this; }
  control::ApprovalHooks* Approvals() override { return this; }
  // Having a runner is not enough: one that is not enabled also reads as not configured.
  bool Configured() const override { return runner_ && runner_->Enabled(); }
  std::vector<std::string> SessionStart(const Context& ctx) override {
    return runner_ ? runner_->SessionStart(ctx) : std::vector<std::string>{};
  }
  void SessionEnd(const Context& ctx) override {
    if (runner_) runner_->SessionEnd(ctx);
  }
  control::PromptVerdict PromptSubmit(const Context& ctx, std::string_view prompt, int64_t turn) override {
    // An empty verdict has blocked false, so without a runner the prompt goes through.
    if (!runner_) return {};
    hook::Block b = runner_->PromptSubmit(ctx, prompt, turn);
    return {.blocked = b.blocked, .reason = std::move(b.reason)};
  }
  void Stop(const Context& ctx, std::string_view last_assistant_text, int64_t turn) override {
    if (runner_) runner_->Stop(ctx, last_assistant_text, turn);
  }
  void PermissionRequest(const Context& ctx, std::string_view tool, std::string_view subject,
                         std::string_view args) override {
    if (runner_) runner_->PermissionRequest(ctx, tool, subject, args);
  }
  void Notification(const Context& ctx, std::string_view message) override {
    if (runner_) runner_->Notification(ctx, message);
  }
  // Asks for this one event, so it can be false while Configured is true.
  bool HasCompletionGate() const override { return runner_ && runner_->Has("CompletionGate"); }
  control::CompletionVerdict CompletionGate(const Context& ctx,
                                            const control::CompletionGatePayload& payload) override {
    // The action is spelled out because it is a string: a default verdict would carry an empty
    // action instead of the pass value.
    if (!runner_) return {.action = std::string(hook::kGatePass), .feedback = {}, .warning = {}};
    // The two payload types are separate and name one field differently: last_assistant_text
    // becomes last_assistant. A field added to the control payload reaches the hooks only when it
    // is copied here too.
    hook::CompletionVerdict v = runner_->CompletionGate(ctx, hook::CompletionGatePayload{
                                                           .last_assistant = payload.last_assistant_text,
                                                           .visible_turn = payload.visible_turn,
                                                           .workspace_root = payload.workspace_root,
                                                           .changed_paths = payload.changed_paths,
                                                           .pending_approval = payload.pending_approval,
                                                           .running_jobs = payload.running_jobs,
                                                       });
    return {
        .action = std::move(v.action), .feedback = std::move(v.feedback), .warning = std::move(v.warning)};
  }
  std::vector<control::ListedHook> ListHooks() const override {
    std::vector<control::ListedHook> out;
    if (!runner_) return out;
    // Keeps the runner's order and copies four fields, so the result does not depend on the runner
    // afterwards.
    for (const auto& h : runner_->Hooks()) out.push_back({h.event, h.scope, h.match, h.command});
    return out;
  }

 private:
  std::shared_ptr<hook::Runner> runner_;
};

}  // namespace

std::shared_ptr<control::SessionHooks> NewSessionHooks(std::shared_ptr<hook::Runner> runner) {
  return std::make_shared<RunnerSessionHooks>(std::move(runner));
}

}  // namespace kestrune::sessionhooks
