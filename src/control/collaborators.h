// What the controller asks of the parts of a session that are built beside it: the
// checkpoint and goal stores that follow the bound session file, the selective-reject
// service, the user hooks of a session's life, the snapshotter that saves a running
// turn, the reviewing model, input composition and the orchestrator that turns text
// into a visible turn.
// Each is optional; the controller skips an absent one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/generated_image_store.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrune::mutation {
class Lease;
}

namespace kestrune::control {

class ApprovalHooks;
class CompletionGateHooks;
class HookListing;
class ResearchGoalJudge;
class ToolCallReviewer;
class TurnComposer;

// Per-turn checkpoint bookkeeping, rebound whenever the session file changes.
class CheckpointBinding {
 public:
  virtual ~CheckpointBinding() = default;
  // journal_dir and session_path are empty when no session file is bound.
  virtual void Rebind(std::string_view journal_dir, std::string_view workspace_root,
                      std::string_view session_path) = 0;
};

// Goal mode's state file and its stop.
class GoalBinding {
 public:
  virtual ~GoalBinding() = default;
  virtual void SetStatePath(std::string_view path) = 0;
  // Stops an active goal with the status "stopped"; nothing without one.
  virtual void StopActive() = 0;
  // After a resume: takes up a running goal from the state file, and the todo list of
  // a finished one.
  virtual void RestoreFromState() {}
  // After a branch switch: only the todo list of a finished goal, never a running one.
  virtual void RestoreTerminalGoalTodos() {}
};

// The selective-reject service of a session. Whenever it carries a lease it is the
// controller's.
class RejectService {
 public:
  virtual ~RejectService() = default;
  virtual std::shared_ptr<mutation::Lease> MutationLease() const = 0;
  virtual void Rebind(std::string_view session_path) = 0;
  // No further reject starts; called with the lease held when it can be had.
  virtual void Retire(std::string_view reason) = 0;
  virtual Error Close() = 0;
};

// What the prompt-submit hooks made of a prompt.
struct PromptVerdict {
  bool blocked = false;
  std::string reason;
};

// The user hooks around a session's life and its prompts.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  // At least one hook is configured.
  virtual bool Configured() const = 0;
  // The additional context the hooks produced, for the next composed prompt.
  virtual std::vector<std::string> SessionStart(const Context& ctx) = 0;
  virtual void SessionEnd(const Context& ctx) = 0;
  // turn is the hook turn number the prompt was given.
  virtual PromptVerdict PromptSubmit(const Context& ctx, std::string_view prompt, int64_t turn) = 0;
  virtual void Stop(const Context& ctx, std::string_view last_assistant_text, int64_t turn) = 0;
  // The further faces of a hook runner that has them; none by default.
  virtual CompletionGateHooks* CompletionGates() { return nullptr; }
  virtual const HookListing* Listing() const { return nullptr; }
  virtual ApprovalHooks* Approvals() { return nullptr; }
};

// Saves the session while a turn runs; failures are the snapshotter's to report.
class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  virtual void Autosave(const Context& ctx) = 0;
  // Saves the session after a turn that added messages, marking its last activity.
  virtual Error SnapshotActivity(const Context& ctx) = 0;
};

// The reviewing model of a session, which may deny tool calls before the user is
// asked.
class GuardianSession {
 public:
  virtual ~GuardianSession() = default;
  // Forgets the denials of the turn before, so they cannot interrupt this one.
  virtual void ResetTurn() = 0;
  // The reviewer's own conversation, kept beside the session's so that its reviews
  // follow the session and never another one. Loading a missing file is no failure.
  virtual Error Save(std::string_view /*path*/) { return {}; }
  virtual Error Load(std::string_view /*path*/) { return {}; }
  // Forgets the whole conversation, for a new or resumed session.
  virtual void Reset() {}
  // The reviewer that may approve a call in the user's place; none by default.
  virtual ToolCallReviewer* Reviewer() { return nullptr; }
};

// The referenced context of a text and one notice per reference that failed.
struct ResolvedRefs {
  std::string context;
  std::vector<std::string> notices;
};

// Input composition: @-references and the composed prompt.
class InputComposer {
 public:
  virtual ~InputComposer() = default;
  virtual ResolvedRefs ResolveRefs(const Context& ctx, std::string_view text) = 0;
  // For front ends that may not reach local files (chat senders): only what such a
  // sender may name is resolved.
  virtual ResolvedRefs ResolveScopedRefs(const Context& ctx, std::string_view text) = 0;
  virtual std::string Compose(std::string_view text) = 0;
  // text behind a list of the images the last reply generated that it does not name
  // yet, so that the model may look at them again.
  virtual std::string WithLatestGeneratedImageContext(std::string_view text) { return std::string(text); }
  // Image data URLs of the image references of text, when the model takes images.
  virtual std::vector<std::string> InputImages(std::string_view /*text*/) { return {}; }
  // Where an image generated during a turn is kept; empty: nowhere.
  virtual agent::GeneratedImageStore GeneratedImages() { return {}; }
  // The further faces of a composer that has them; none by default.
  virtual TurnComposer* Turns() { return nullptr; }
  virtual const ResearchGoalJudge* GoalJudge() const { return nullptr; }
};

// One visible turn as the user asked for it.
struct VisibleTurn {
  std::string sent;       // what the model is sent
  std::string displayed;  // what the transcript shows
  ResolvedRefs refs;
  // The user's own text when sent wraps it (referenced context, a host-written
  // prompt); empty means sent itself. An edit also names the message it replaces.
  std::string raw{};
  std::string original{};
};

// Runs turn bodies: a visible turn as the front door made it, and the goal loop around
// a user text. The session's own is its visible turns' loop (visible_turn_loop.h, over
// the run of one turn in turn_run.h: checkpoints, hooks, the completion gate); a host
// gives one to take the turns over, or to see what the front door decided without a
// model. A steered text that no turn took runs in a host's, but is the session's own
// plain run without one, outside the visible turns' loop.
class TurnOrchestrator {
 public:
  virtual ~TurnOrchestrator() = default;
  virtual Error RunVisibleTurn(const Context& ctx, const VisibleTurn& turn) = 0;
  virtual Error RunGoalLoop(const Context& ctx, std::string_view text, std::string_view raw) = 0;
};

// The recovery report alone, for a runner that names it as what it reports; the
// controller reads the same report through agent::Runner, which it overrides.
class RunRecoveryReporter {
 public:
  virtual ~RunRecoveryReporter() = default;
  virtual bool LastRunRecoveryAttempted() const = 0;
};

// ---- turn orchestration ----

// What the completion-gate hook is shown of a finished visible turn.
struct CompletionGatePayload {
  std::string last_assistant_text;
  int64_t visible_turn = 0;
  std::string workspace_root;
  std::vector<std::string> changed_paths;  // sorted
  bool pending_approval = false;
  std::vector<std::string> running_jobs;  // sorted ids
};
// "pass", "incomplete" (the feedback says what is missing), "fail-open" (the warning
// says why the gate could not judge), or a word the controller does not know.
struct CompletionVerdict {
  std::string action;
  std::string feedback;
  std::string warning;
};

// A hook runner with completion-gate hooks implements this beside SessionHooks.
class CompletionGateHooks {
 public:
  virtual ~CompletionGateHooks() = default;
  virtual bool HasCompletionGate() const = 0;
  virtual CompletionVerdict CompletionGate(const Context& ctx, const CompletionGatePayload& payload) = 0;
};

// One resolved hook as "/hooks" lists it; an empty match applies to every subject.
struct ListedHook {
  std::string event;
  std::string scope;
  std::string match;
  std::string command;
};

// A hook runner that can tell its resolved hooks implements this beside SessionHooks.
class HookListing {
 public:
  virtual ~HookListing() = default;
  // In the order they were resolved.
  virtual std::vector<ListedHook> ListHooks() const = 0;
};

// A composer that tells visible turns from the controller's own implements this beside
// InputComposer; without it a turn is composed with Compose and a synthetic text gets
// the language blocks only.
class TurnComposer {
 public:
  virtual ~TurnComposer() = default;
  // prompt composed for the user's raw text; the queued hook contexts only when asked.
  virtual std::string ComposeTurn(std::string_view prompt, std::string_view raw, bool with_hook_contexts) = 0;
  virtual std::string ComposeSynthetic(std::string_view text) = 0;
  // A host-written message standing in the user's place.
  virtual bool IsSyntheticUserMessage(std::string_view text) const = 0;
};

// Goal mode as the turns of a visible turn continue it.
class GoalContinuation {
 public:
  virtual ~GoalContinuation() = default;
  // Runs the goal's continuation turns, if a goal is active; an error ends the turn.
  virtual Error Continue(const Context& ctx) = 0;
};

// The research task of an active goal, told about each turn that runs for it.
struct ResearchTurn {
  std::string task_id;  // empty: no task
  std::vector<std::string> accepted_evidence;
  // Whether accepted_evidence could be read; when not, every finding accepted by the
  // end of the turn counts as new.
  bool accepted_evidence_read = false;
};
// Begin takes the task and its accepted evidence and beats "starting_turn"; Failed
// beats "warning"; Done records the answer as evidence, the turn's progress, and beats
// "turn_done".
class TurnResearch {
 public:
  virtual ~TurnResearch() = default;
  virtual ResearchTurn Begin() = 0;
  virtual void Failed(const ResearchTurn& turn, std::string_view error) = 0;
  virtual void Done(const ResearchTurn& turn, std::string_view last_assistant_text) = 0;
};

// A composer that tells research goals from others implements this beside
// InputComposer; without it a goal of the default mode is a research goal only when
// it names a research task's directory.
class ResearchGoalJudge {
 public:
  virtual ~ResearchGoalJudge() = default;
  virtual bool IsAutoResearchGoal(std::string_view goal) const = 0;
};

// The approvals a plan-mode turn needs.
class PlanApprovals {
 public:
  virtual ~PlanApprovals() = default;
  // An approval or question waits for the user.
  virtual bool HasPending() const = 0;
  // Whether the user approved; an error when the request could not be put.
  virtual Result<bool> RequestApprovalWithReason(const Context& ctx, std::string_view tool,
                                                 std::string_view subject, std::string_view args) = 0;
  virtual void PlanModeChanged(bool on) = 0;
  // While on, the calls of the approved plan are not asked about again.
  virtual void SetPlanAutoApproval(bool on) = 0;
};

// Switches a complex request into plan mode before it runs.
class AutoPlanCheck {
 public:
  virtual ~AutoPlanCheck() = default;
  virtual void MaybeAutoPlan(const Context& ctx, std::string_view raw) = 0;
};

// Removes what a cancelled turn added to the transcript after a message index.
class TurnTrimmer {
 public:
  virtual ~TurnTrimmer() = default;
  virtual void StripTurnMessagesAfter(size_t index) = 0;
  // Keeps what a cancelled visible turn must leave for the user to see.
  virtual void StripCancelledVisibleTurnMessagesAfter(size_t index) = 0;
};

struct Orchestration {
  std::shared_ptr<GoalContinuation> goal;
  std::shared_ptr<TurnResearch> research;
  std::shared_ptr<PlanApprovals> approvals;
  std::shared_ptr<AutoPlanCheck> auto_plan;
  std::shared_ptr<TurnTrimmer> trimmer;
};

}  // namespace kestrune::control
