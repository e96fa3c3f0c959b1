/*
 * Adapts a shared Runner to the controller's SessionHooks and HookListing interfaces, so the
 * controller needs no knowledge of the runner. Each call is passed straight on, and a null runner
 * gives the neutral answer: not configured, no context, no block, nothing listed. One object
 * serves both interfaces, though NewSessionHooks returns it typed as SessionHooks.
 */
#include "hook/session/session_hooks.h"

namespace kestrune::hook {
namespace {

class RunnerSessionHooks : public control::SessionHooks, public control::HookListing {
 public:
  explicit RunnerSessionHooks(std::shared_ptr<Runner> runner) : runner_(std::move(runner)) {}

  // A runner that exists but is not enabled also counts as not configured.
  bool Configured() const override { return runner_ && runner_->Enabled(); }
  std::vector<std::string> SessionStart(const Context& ctx) override {
    return runner_ ? runner_->SessionStart(ctx) : std::vector<std::string>{};
  }
  void SessionEnd(const Context& ctx) override {
    if (runner_) runner_->SessionEnd(ctx);
  }
  control::PromptVerdict PromptSubmit(const Context& ctx, std::string_view prompt, int64_t turn) override {
    // The empty verdict leaves the prompt unblocked.
    if (!runner_) return {};
    Block b = runner_->PromptSubmit(ctx, prompt, turn);
    return {.blocked = b.blocked, .reason = std::move(b.reason)};
  }
  void Stop(const Context& ctx, std::string_view last_assistant_text, int64_t turn) override {
    if (runner_) runner_->Stop(ctx, last_assistant_text, turn);
  }
  std::vector<control::ListedHook> ListHooks() const override {
    std::vector<control::ListedHook> out;
    if (!runner_) return out;
    // Keeps the runner's own order, and a hook declared twice is listed twice.
    for (const auto& h : runner_->Hooks()) out.push_back({h.event, h.scope, h.match, h.command});
    return out;
  }

 private:
  std::shared_ptr<Runner> runner_;
};

}  // namespace

std::shared_ptr<control::SessionHooks> NewSessionHooks(std::shared_ptr<Runner> runner) {
  return std::make_shared<RunnerSessionHooks>(std::move(runner));
}

}  // namespace kestrune::hook
