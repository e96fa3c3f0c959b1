// The session's own input composer: the owner of how a user turn is composed. It
// keeps the two language settings and what it reads the goal from, and it is handed
// the session's other owners whose state a composed prompt shows (the @-reference
// sources, the memory notes, the hook contexts, the finished jobs, the plan-mode
// switch and the transcript), so a turn is composed here in one step and never asks
// the controller again.
//
//   SessionComposer::Parts parts;
//   parts.workspace_root = root;  parts.refs = refs;  parts.memory = memory;  ...
//   auto composer = std::make_shared<SessionComposer>(std::move(parts));
//   composer->BindGoal(goal_mode, research_store);       // once goal mode is made
//   std::string sent = composer->ComposeTurn(prompt, raw, /*with_hook_contexts=*/true);
//
// Its lock guards only the languages, the session id and the goal binding; the owners
// it reads are asked without it, each under its own lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/collaborators.h"
#include "provider/message.h"

namespace kestrune::autoresearch {
class Store;
}
namespace kestrune::jobs {
class Manager;
}

namespace kestrune::control {

class GoalView;
class HookContexts;
class MemoryManager;
class RefSources;

// What composition reads of the session's agent.
class ComposerAgent {
 public:
  virtual ~ComposerAgent() = default;
  // The conversation as it stands; empty without a session.
  virtual std::vector<provider::Message> Transcript() const = 0;
};

class SessionComposer final : public InputComposer, public TurnComposer, public ResearchGoalJudge {
 public:
  struct Parts {
    std::string workspace_root;
    // The session's model; empty: the workspace's default model.
    std::string model_ref;
    // Normalised, as agent/language.h gives them.
    std::string response_language;
    std::string reasoning_language;
    // Each may be null: then nothing resolves, no note, hook context, job note or
    // generated image is shown, and plan mode reads off.
    std::shared_ptr<RefSources> refs;
    std::shared_ptr<MemoryManager> memory;
    std::shared_ptr<HookContexts> hook_contexts;
    std::shared_ptr<jobs::Manager> jobs;
    std::shared_ptr<ComposerAgent> agent;
    std::function<bool()> plan_mode;
    // A host's goal view; null: the goal mode BindGoal names.
    std::shared_ptr<const GoalView> goals;
  };
  explicit SessionComposer(Parts parts);

  // Goal mode is made after its composer, which it is handed, so it is held weakly
  // here; without a goal view no goal is shown. research may be null.
  void BindGoal(std::weak_ptr<const GoalView> goals, std::shared_ptr<autoresearch::Store> research);
  // The bound session file, whose finished background jobs a composed turn is told of.
  void SetSessionPath(std::string_view path);
  void SetResponseLanguage(std::string normalized);
  void SetReasoningLanguage(std::string normalized);

  // InputComposer.
  ResolvedRefs ResolveRefs(const Context& ctx, std::string_view text) override;
  ResolvedRefs ResolveScopedRefs(const Context& ctx, std::string_view text) override;
  // The hook contexts, finished jobs, memory notes, languages, plan-mode prefix and
  // active goal wrapped around text, with text as its own language source. Takes what
  // it shows: notes, job updates and hook contexts.
  std::string Compose(std::string_view text) override;
  std::string WithLatestGeneratedImageContext(std::string_view text) override;
  std::vector<std::string> InputImages(std::string_view text) override;
  agent::GeneratedImageStore GeneratedImages() override;
  TurnComposer* Turns() override { return this; }
  const ResearchGoalJudge* GoalJudge() const override { return this; }

  // TurnComposer. source is the user's raw input; with_hook_contexts false leaves the
  // queued hook contexts for the next turn the user sends.
  std::string ComposeTurn(std::string_view prompt, std::string_view source, bool with_hook_contexts) override;
  // Only the language blocks, for turns the host writes.
  std::string ComposeSynthetic(std::string_view text) override;
  bool IsSyntheticUserMessage(std::string_view text) const override;

  // ResearchGoalJudge.
  bool IsAutoResearchGoal(std::string_view goal) const override;

  // Whether the session's model takes images, by the workspace's configuration.
  bool ImageInputEnabled() const;
  // Takes every queued hook context; empty when none was queued.
  std::string DrainHookContextBlock();
  // The queue of hook contexts it shows, as handed in (null when none was), for the
  // parts of the session that queue or take them beside it.
  HookContexts* HookContextQueue() const { return parts_.hook_contexts.get(); }
  // The state of the goal's research task; empty without a store or a task id.
  std::string AutoResearchRuntimeBlock(std::string_view task_id) const;

 private:
  struct Bound {
    std::string response, reasoning, session_path;
    std::shared_ptr<const GoalView> goals;
    std::shared_ptr<autoresearch::Store> research;
  };
  Bound bound() const;

  const Parts parts_;
  mutable std::mutex mu_;  // guards the fields below
  std::string response_language_, reasoning_language_, session_path_;
  std::weak_ptr<const GoalView> goals_;
  std::shared_ptr<autoresearch::Store> research_;
};

}  // namespace kestrune::control
