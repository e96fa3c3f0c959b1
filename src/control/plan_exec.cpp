// An approved plan as the agent's task list, and the "/plan-exec" command that hands
// the task list to a conductor turn routing its steps to the project's modules.
#include "agent/transcript/session.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/visible_turn_loop.h"
#include "control/front_door.h"
#include "control/plan_todos.h"
#include "control/recognizers.h"
#include "control/session_agent.h"
#include "event/event.h"
#include "event/sink.h"

namespace kestrune::control {
namespace {

// The seeded list is shown to the front end as the model's own todo_write call.
void EmitSeededList(event::Sink& sink, const std::string& doc, std::string_view output) {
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

}  // namespace

std::string Controller::seedPlanTodos(std::string_view plan) {
  std::string doc = PlanTodosJSON(plan);
  if (doc.empty()) return "";
  EmitSeededList(*sink_, doc, "task list seeded from the approved plan");
  if (auto items = TodoStateFromArgs(doc); !items.empty()) agent_->SeedTodos(items);
  return doc;
}

void Controller::completePlanTodos(std::string_view doc) {
  std::string completed = doc.empty() ? "" : CompletedPlanTodosJSON(doc);
  if (completed.empty()) return;
  EmitSeededList(*sink_, completed, "approved plan finished");
  // Recorded in the ledger as well, as a todo_write of the model's would be.
  if (auto items = TodoStateFromArgs(completed); !items.empty()) agent_->ReplaceTodos(items);
}

bool Controller::hasTodoUpdateSince(int64_t index) const {
  auto session = agent_->Session();
  if (!session) return false;
  bool found = false;
  session->Read([&](const auto& messages) {
    const auto count = static_cast<int64_t>(messages.size());
    const int64_t from = index < 0 || index > count ? count : index;
    for (int64_t i = count - 1; i >= from && !found; i--) {
      const auto& calls = messages[static_cast<size_t>(i)].tool_calls;
      for (auto it = calls.rbegin(); it != calls.rend() && !found; ++it) found = it->name == "todo_write";
    }
  });
  return found;
}

// The project lies at or above the workspace root; the session files never hold it.
std::vector<std::string> Controller::detectProjectModules() const {
  if (strings::TrimSpace(workspace_root_).empty()) return {};
  return DetectProjectModules(workspace_root_);
}

void Controller::applyPlanExec(std::string_view trimmed, std::string_view display) {
  auto items = agent_->Todos();
  if (items.empty()) {
    emitNotice(event::Level::kInfo, "no active plan with todos to execute");
    return;
  }
  bool strict = false;
  for (const auto& word : strings::Fields(trimmed)) strict = strict || word == "--strict";
  auto modules = detectProjectModules();
  std::string prompt = PlanExecPrompt(items, modules);
  if (!modules.empty()) {
    emitNotice(event::Level::kInfo,
               Sprintf("plan-exec: detected %d modules — %s", modules.size(), strings::Join(modules, ", ")));
  }
  SetPlanMode(false);
  if (auto* goals = front_door_.goals.get()) {
    goals->SetGoalWithResearchMode("execute plan: " + ShortGoalForNotice(items[0].content),
                                   GoalResearchMode::kAuto);
    goals->SetGoalStrict(strict);
  }
  emitNotice(event::Level::kInfo,
             Sprintf("plan-exec: dispatching %d plan steps (strict=%v)", items.size(), strict));
  if (!agent_->Runs()) return;
  (void)admitGuardedTurn(
      [this, prompt = std::move(prompt), shown = std::string(display)](const Context& ctx) {
        return loop_->RunVisible(ctx, prompt, prompt, shown, "");
      },
      false, "");
}

}  // namespace kestrune::control
