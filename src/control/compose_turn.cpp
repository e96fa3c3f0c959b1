// Composition of a user turn from the controller's state: the languages and the
// plan-mode flag under the state lock, then the memory notes, the goal, the research
// task and the finished jobs, each read under its owner's lock and never under ours.
#include "agent/executor.h"
#include "agent/language.h"
#include "autoresearch/store.h"
#include "base/strings.h"
#include "control/compose.h"
#include "control/compose_session.h"
#include "control/controller.h"
#include "control/session_approvals.h"
#include "control/generated_images.h"
#include "control/goal_mode.h"
#include "control/goal_view.h"
#include "control/memory_manager.h"
#include "event/event.h"
#include "jobs/manager.h"

namespace kestrune::control {
namespace {

class SessionComposer : public InputComposer, public TurnComposer, public ResearchGoalJudge {
 public:
  explicit SessionComposer(std::weak_ptr<Controller> controller) : controller_(std::move(controller)) {}

  TurnComposer* Turns() override { return this; }
  const ResearchGoalJudge* GoalJudge() const override { return this; }

  ResolvedRefs ResolveRefs(const Context& ctx, std::string_view text) override {
    auto c = controller_.lock();
    return c ? c->ResolveRefs(ctx, text) : ResolvedRefs{};
  }
  ResolvedRefs ResolveScopedRefs(const Context& ctx, std::string_view text) override {
    auto c = controller_.lock();
    return c ? c->ResolveScopedRefs(ctx, text) : ResolvedRefs{};
  }
  std::string Compose(std::string_view text) override {
    auto c = controller_.lock();
    return c ? c->Compose(text) : std::string(text);
  }
  std::string WithLatestGeneratedImageContext(std::string_view text) override {
    auto c = controller_.lock();
    return c ? c->withLatestGeneratedImageContext(text) : std::string(text);
  }
  std::vector<std::string> InputImages(std::string_view text) override {
    auto c = controller_.lock();
    return c ? c->InputImages(text) : std::vector<std::string>{};
  }
  agent::GeneratedImageStore GeneratedImages() override {
    auto c = controller_.lock();
    return c ? GeneratedImageStoreInRoot(c->WorkspaceRoot()) : agent::GeneratedImageStore{};
  }
  std::string ComposeTurn(std::string_view prompt, std::string_view raw, bool with_hook_contexts) override {
    auto c = controller_.lock();
    return c ? c->compose(prompt, raw, with_hook_contexts) : std::string(prompt);
  }
  bool IsAutoResearchGoal(std::string_view goal) const override { return isAutoResearchGoal(goal); }
  std::string ComposeSynthetic(std::string_view text) override {
    auto c = controller_.lock();
    return c ? c->ComposeSynthetic(text) : std::string(text);
  }
  bool IsSyntheticUserMessage(std::string_view text) const override {
    return control::IsSyntheticUserMessage(text);
  }

 private:
  std::weak_ptr<Controller> controller_;
};

std::string MemoryUpdateBlock(const std::vector<std::string>& notes) {
  if (notes.empty()) return "";
  std::string out =
      "<memory-update>\nThe following project-memory changes were just made and apply from now on:\n";
  for (const auto& note : notes) out += "- " + note + "\n";
  return out + "</memory-update>\n\n";
}

}  // namespace

std::shared_ptr<InputComposer> NewSessionComposer(std::weak_ptr<Controller> controller) {
  return std::make_shared<SessionComposer>(std::move(controller));
}

std::string Controller::Compose(std::string_view text) {
  return compose(text, text, true);
}

std::string Controller::compose(std::string_view text, std::string_view source, bool with_hook_contexts) {
  std::string response, reasoning;
  const bool plan_mode = PlanMode();
  std::shared_ptr<const GoalView> goals;
  {
    std::lock_guard lock(mu_);
    response = response_language_;
    reasoning = reasoning_language_;
    goals = goal_view_;
  }
  std::vector<std::string> notes = memory_->drainPending();
  std::string body(text);
  if (goals) {
    GoalSnapshot goal = goals->Snapshot();
    if (!strings::TrimSpace(goal.goal).empty() && goal.status == "running") {
      std::string block = activeGoalBlock(goal.goal, goal.research_mode);
      if (std::string runtime = autoResearchRuntimeBlock(goal.task_id); !runtime.empty())
        block += "\n\n" + runtime;
      body = block + "\n\n" + body;
    }
  }
  if (plan_mode) body = std::string(kPlanModePrefix) + "\n\n" + body;
  body = agent::WithResponseLanguage(body, response);
  body = agent::WithReasoningLanguageForSource(body, reasoning, source);
  body = MemoryUpdateBlock(notes) + body;
  if (jobs_) {
    if (std::string note = jobs_->DrainCompletedNoteForSession(parentSessionID()); !note.empty())
      body = "<background-jobs>\n" + note + "\n</background-jobs>\n\n" + body;
  }
  if (with_hook_contexts) {
    if (std::string hooks = drainHookContextBlock(); !hooks.empty()) body = hooks + "\n\n" + body;
  }
  return body;
}

std::string Controller::ComposeSynthetic(std::string_view text) {
  std::string response, reasoning;
  {
    std::lock_guard lock(mu_);
    response = response_language_;
    reasoning = reasoning_language_;
  }
  std::string wrapped = agent::WithResponseLanguage(text, response);
  return agent::WithReasoningLanguageForSource(wrapped, reasoning, text);
}

std::string Controller::drainHookContextBlock() {
  return detail::hookContextBlock(drainHookContexts());
}

std::string Controller::autoResearchRuntimeBlock(std::string_view task_id) const {
  autoresearch::Store* store = goal_mode_->researchStore();
  if (!store || strings::TrimSpace(task_id).empty()) return "";
  return detail::autoResearchRuntimeBlockFor(task_id, store->Summary(task_id));
}

std::string Controller::withLatestGeneratedImageContext(std::string_view text) const {
  if (!executor_) return std::string(text);
  agent::SessionPtr session = executor_->Session();
  if (!session) return std::string(text);
  return detail::conversationImagesBlock(text, detail::latestGeneratedImages(session->Snapshot()));
}

}  // namespace kestrune::control
