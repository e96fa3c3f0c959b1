// An approved plan as the agent's task list, the host's turn that implements it, and
// the "/plan-exec" command that hands the task list to a conductor turn routing its
// steps to the project's modules.
#include "control/approved_plans.h"

#include "agent/context_values.h"
#include "agent/prefix_shape.h"
#include "agent/transcript/session.h"
#include "base/format.h"
#include "base/strings.h"
#include "control/bound_session.h"
#include "control/collaborators.h"
#include "control/compose_session.h"
#include "control/front_door.h"
#include "control/guarded_turns.h"
#include "control/plan_todos.h"
#include "control/recognizers.h"
#include "control/turn_admission.h"
#include "control/visible_turn_loop.h"
#include "event/event.h"
#include "event/sink.h"

namespace kestrune::control {
namespace {

// Takes an approved plan from text to a finished task list, and by a second path turns a list the
// agent already holds into a goal and a visible turn. Execute seeds the list, marks the turn in
// flight, runs the host's text through RunComposedSynthetic and then decides whether CompleteTodos
// may close the list. StartPlanExec reads the agent's list, sets mode and goal, and leaves the
// running to the visible turn loop. Both paths work through the same parts, so the transcript and
// the turn admission are what they share.
constexpr std::string_view kPlanApproved =
    "Plan approved — plan mode is off; you’re cleared to make the changes without asking again. "
    "Implement the plan now. Use this serial workflow: 1) mark the first sub-step in_progress with "
    "todo_write (this establishes the task list); 2) execute the sub-step; 3) call complete_step with "
    "evidence — the host then marks that sub-step completed and moves the next one to in_progress for you. "
    "Repeat 2–3 for each remaining sub-step. You don’t need another todo_write to mark steps completed; "
    "each complete_step advances the list. Sign off one sub-step at a time — never batch multiple "
    "completions.";

// The seeded list is shown to the front end as the model's own todo_write call.
void EmitSeededList(event::Sink& sink, const std::string& doc, std::string_view output) {
  // One event object serves for both halves of the call: the id stays "plan-seed" so the result
  // pairs with its dispatch, and the output is filled in after the dispatch has gone out.
  event::Event e;
  e.kind = event::Kind::kToolDispatch;
  e.tool.id = "plan-seed";
  e.tool.name = "todo_write";
  e.tool.args = doc;
  e.tool.read_only = true;
  e.tool.capability = event::CapabilityRef{"tool", "todo_write"};
  sink.Emit(e);
  e.kind = event::Kind::kToolResult;
  e.tool.output = std::string(output);
  sink.Emit(e);
}

// Both signs are needed: a cancelled error that the user did not ask for, or a request that
// arrives while the run fails for another reason, leaves the transcript untrimmed.
bool CancelledPlanTurn(const Error& err, bool cancel_requested) {
  return cancel_requested && err.Is(kErrCanceled);
}

// A composer that tells visible turns from the host's own composes a host-written
// text; otherwise the session's own composition does, with the language blocks only.
std::string ComposeSyntheticWith(InputComposer* composer, SessionComposer& own, std::string_view text) {
  if (auto* turns = composer ? composer->Turns() : nullptr) return turns->ComposeSynthetic(text);
  return own.ComposeSynthetic(text);
}

}  // namespace

ApprovedPlans::ApprovedPlans(Parts parts) : parts_(std::move(parts)) {}

void ApprovedPlans::notice(std::string text) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::Level::kInfo;
  e.text = std::move(text);
  parts_.sink->Emit(e);
}

size_t ApprovedPlans::messageCount() const {
  auto session = parts_.agent->Session();
  return session ? session->StateVersion().messages : 0;
}

Error ApprovedPlans::Execute(const Context& ctx, const std::string& plan) {
  const std::string seeded = SeedTodos(plan);
  const size_t start = messageCount();
  parts_.bound->MarkInFlightTurn(start, false);
  Error err = RunComposedSynthetic(ctx, kPlanApproved);
  // Cleared before the error is looked at, so a failed or cancelled run does not leave the mark
  // behind.
  parts_.bound->ClearInFlightTurn();
  if (err) {
    const Orchestration collaborators = parts_.loop->Collaborators();
    if (CancelledPlanTurn(err, parts_.turns->Admission().CancelRequested()) && collaborators.trimmer)
      collaborators.trimmer->StripTurnMessagesAfter(start);
    return err;
  }
  // A list the model kept itself is its own; a run that did nothing finished nothing.
  if (seeded.empty() || HasTodoUpdateSince(static_cast<int64_t>(start))) return {};
  // A run that returned no error may still have done nothing; without a receipt the list keeps the
  // statuses it has.
  if (!parts_.agent->HasTodoProgressReceipt()) return {};
  CompleteTodos(seeded);
  return {};
}

Error ApprovedPlans::RunComposedSynthetic(const Context& ctx, std::string_view text) {
  Context run_ctx = agent::WithMemoryCompilerSkip(agent::WithoutCheckpointTurn(ctx), true);
  std::string composed = ComposeSyntheticWith(parts_.composer.get(), *parts_.composition, text);
  // Run may be called only when there is a runner, so its absence becomes an ordinary error, which
  // passes through RecordRunnerRecovery like a failed run.
  Error err = parts_.agent->Runs() ? parts_.agent->Run(run_ctx, composed) : Error::New("controller has no runner");
  return parts_.turns->RecordRunnerRecovery(run_ctx, std::move(err));
}

std::string ApprovedPlans::SeedTodos(std::string_view plan) {
  std::string doc = PlanTodosJSON(plan);
  if (doc.empty()) return "";
  EmitSeededList(*parts_.sink, doc, "task list seeded from the approved plan");
  // The agent accepts only a non-empty list, while the returned document tells Execute that there
  // is a list to complete later.
  if (auto items = TodoStateFromArgs(doc); !items.empty()) parts_.agent->SeedTodos(items);
  return doc;
}

void ApprovedPlans::CompleteTodos(std::string_view doc) {
  std::string completed = doc.empty() ? "" : CompletedPlanTodosJSON(doc);
  if (completed.empty()) return;
  EmitSeededList(*parts_.sink, completed, "approved plan finished");
  // Recorded in the ledger as well, as a todo_write of the model's would be.
  if (auto items = TodoStateFromArgs(completed); !items.empty()) parts_.agent->ReplaceTodos(items);
}

bool ApprovedPlans::HasTodoUpdateSince(int64_t index) const {
  auto session = parts_.agent->Session();
  if (!session) return false;
  bool found = false;
  session->Read([&](const auto& messages) {
    const auto count = static_cast<int64_t>(messages.size());
    // A negative index, or one past the end, becomes count, so the loop has no message to visit
    // and the answer is false. With 5 messages, index 3 visits 4 and then 3, and index 6 visits
    // none.
    const int64_t from = index < 0 || index > count ? count : index;
    for (int64_t i = count - 1; i >= from && !found; i--) {
      const auto& calls = messages[static_cast<size_t>(i)].tool_calls;
      for (auto it = calls.rbegin(); it != calls.rend() && !found; ++it) found = it->name == "todo_write";
    }
  });
  return found;
}

void ApprovedPlans::StartPlanExec(std::string_view trimmed, std::string_view display) {
  auto items = parts_.agent->Todos();
  if (items.empty()) {
    notice("no active plan with todos to execute");
    return;
  }
  bool strict = false;
  // Matched as a whole word, so "--strictly" does not count and extra spaces do no harm.
  for (const auto& word : strings::Fields(trimmed)) strict = strict || word == "--strict";
  // The project lies at or above the workspace root; the session files never hold it.
  std::vector<std::string> modules;
  if (!strings::TrimSpace(parts_.workspace_root).empty()) modules = DetectProjectModules(parts_.workspace_root);
  std::string prompt = PlanExecPrompt(items, modules);
  if (!modules.empty()) {
    notice(Sprintf("plan-exec: detected %d modules — %s", modules.size(), strings::Join(modules, ", ")));
  }
  parts_.set_plan_mode(false);
  if (auto* goals = parts_.goals.get()) {
    // items[0] exists because an empty list returned above. Strictness is set on each call, false
    // included, so it does not carry over from an earlier goal.
    goals->SetGoalWithResearchMode("execute plan: " + ShortGoalForNotice(items[0].content),
                                   GoalResearchMode::kAuto);
    goals->SetGoalStrict(strict);
  }
  notice(Sprintf("plan-exec: dispatching %d plan steps (strict=%v)", items.size(), strict));
  if (!parts_.agent->Runs()) return;
  (void)parts_.turns->Admit(
      [loop = parts_.loop, prompt = std::move(prompt), shown = std::string(display)](const Context& ctx) {
        // The closure owns its prompt and display text, because the string views passed in may be
        // gone by the time the turn runs.
        return loop->RunVisible(ctx, prompt, prompt, shown, "");
      },
      false, false, "");
}

}  // namespace kestrune::control
