// The run of one turn with everything around it: the lease probe while a reject
// recovery holds the workspace, the session's start hook once, the auto-plan check,
// the turn's context (parent session, images, the provider's prompt, the memory
// compiler's source), the composed prompt, the visible turn's checkpoint, the
// guardian's turn reset, the prompt-submit and Stop hooks with the turn number they
// count, the in-flight mark, the research beats, the capability route in front of a
// visible text turn, the runner and its recovery, the trim of a cancelled turn, and
// after a plan-mode turn the plan's approval and its execution in the same turn.
// Whatever way a turn ends, the display and edit of its user message are kept and an
// activity snapshot is taken when the conversation grew.
//
//   TurnRun run(std::move(parts));
//   run.RunOrchestrated(ctx, prompt, raw, display, original, /*synthetic=*/false);
//   run.Run(ctx, "a steered text no turn took");   // a plain, non-synthetic run
//
// Its lock guards only whether the session started and the turn count, and is a leaf:
// the runner, the hooks, the owners it is handed and the sink are called holding
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "capability/entry.h"

namespace kestrune::agent {
class Session;
}
namespace kestrune::provider {
struct Message;
}
namespace kestrune::tool {
struct ContractEntry;
class Registry;
}  // namespace kestrune::tool

namespace kestrune::control {

class ApprovedPlans;
class BoundSession;
class GateBypassNote;
class GuardedTurns;
class GuardianSession;
class HookContexts;
class HostCallbacks;
class InputComposer;
class SessionCheckpoints;
class SessionComposer;
class SessionHooks;
class SessionSnapshots;
class VisibleTurnLoop;

// What a turn's run reads of the session's agent and runs it with.
class TurnRunAgent {
 public:
  virtual ~TurnRunAgent() = default;
  // Whether there is a runner to run a turn with; Run only when there is.
  virtual bool Runs() const = 0;
  virtual Error Run(const Context& ctx, std::string_view composed) = 0;
  // The conversation bound now; null when there is none.
  virtual std::shared_ptr<agent::Session> Session() const = 0;
  virtual std::vector<provider::Message> History() const = 0;
  // The content of the newest assistant message that has any.
  virtual std::string LastAssistantText() const = 0;
  // Whether the runner makes images rather than text: such a turn is not a plain one.
  virtual std::pair<std::string, bool> ImageGenerationModel() const = 0;
};

class TurnRun {
 public:
  // What the owner is handed; the raw pointers must outlive it.
  struct Parts {
    std::shared_ptr<TurnRunAgent> agent;
    // The lease probed, the parent session named and the in-flight mark kept.
    const BoundSession* bound = nullptr;
    // A visible turn's checkpoint and the edited mark of its user message.
    SessionCheckpoints* checkpoints = nullptr;
    // The session's start, prompt-submit and Stop hooks; may be null.
    std::shared_ptr<SessionHooks> hooks;
    // Where the start hook's texts wait for the next prompt.
    std::shared_ptr<HookContexts> hook_contexts;
    // Told a new turn begins; may be null.
    std::shared_ptr<GuardianSession> guardian;
    // The host's composer of the turns, its images and references; may be null.
    std::shared_ptr<InputComposer> composer;
    // The session's own composition of a host-written turn.
    std::shared_ptr<SessionComposer> composition;
    // Whether the user asked to cancel, and the runner's recovery noted for the turn.
    GuardedTurns* turns = nullptr;
    // The collaborators of the turn (auto-plan, research, plan approvals, trimmer).
    const VisibleTurnLoop* loop = nullptr;
    // Why the completion gate is bypassed, marked when the prompt hook blocks a turn.
    std::shared_ptr<GateBypassNote> bypass;
    // The approved plan carried out in the approving turn.
    ApprovedPlans* plans = nullptr;
    // Plan mode as the approvals keep it, and its switch.
    std::function<bool()> plan_mode;
    std::function<void(bool on)> set_plan_mode;
    // The activity snapshot after a turn that grew the conversation: the host's
    // snapshotter, else the session's own save.
    SessionSnapshots* snapshots = nullptr;
    std::function<Error()> save_activity;
    // The display recorder of a new user message.
    const HostCallbacks* host = nullptr;
    // The tools and skills the capability route picks from; the registry may be null.
    std::shared_ptr<tool::Registry> registry;
    std::vector<capability::Skill> skills;
  };
  explicit TurnRun(Parts parts);
  TurnRun(const TurnRun&) = delete;
  TurnRun& operator=(const TurnRun&) = delete;

  // One run with everything around it; a synthetic turn (a text the host wrote) opens
  // no checkpoint, composes no user request and gets no capability route.
  Error RunOrchestrated(const Context& ctx, const std::string& prompt, const std::string& raw,
                        const std::string& display, const std::string& original, bool synthetic);
  // text as a plain run of its own, outside the visible turns' loop.
  Error Run(const Context& ctx, std::string_view text);

  // The number the prompt-submit hook was given last; 0 before any.
  int64_t Turn() const;
  // Whether the session's start hook ran, or a new conversation began.
  bool Started() const;
  // A new conversation: started, with the start hook's texts queued for its first prompt.
  void RestartSession(const Context& ctx);
  // Takes previous's start and, when higher, its turn count; nothing from none or from
  // itself.
  void InheritFrom(const TurnRun* previous);

  // The skills and tools fitting raw (else composed), as a block in front of composed.
  std::string WithCapabilityRoute(std::string_view composed, std::string_view raw) const;
  std::vector<tool::ContractEntry> ToolContractEntries() const;
  // Shows displayed in place of the first user message from index on.
  void RecordDisplayForNewUser(size_t index, std::string_view displayed);
  void RecordDisplay(std::string_view sent, std::string_view displayed);

 private:
  Error probeBlockedLease(const Context& ctx);
  void maybeSessionStart(const Context& ctx);
  size_t messageCount() const;
  void snapshotActivityIfChanged(size_t count_before);

  const Parts parts_;
  mutable std::mutex mu_;
  bool started_once_ = false;  // guarded by mu_
  int64_t turn_ = 0;           // guarded by mu_
};

}  // namespace kestrune::control
