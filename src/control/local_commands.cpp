// The local commands of a submitted line: memory notes, "/goal" and "/prometheus",
// the slash commands the controller answers itself, the path-like lines that are
// model turns after all, and the custom commands, skills and MCP prompts of input
// composition. Whatever a line is, the user hears of it: a turn, or a notice.
#include "agent/transcript/session.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "control/command_args.h"
#include "control/approved_plans.h"
#include "control/controller.h"
#include "control/visible_turn_loop.h"
#include "control/session_agent.h"
#include "control/turn_admission.h"
#include "control/turn_submission.h"
#include "control/recognizers.h"
#include "control/session_compaction.h"
#include "control/session_rewinds.h"
#include "event/event.h"
#include "i18n/messages.h"

namespace kestrune::control {

namespace {

constexpr std::string_view kGoalStartPrompt = "Start pursuing the active goal now.";
constexpr std::string_view kPrometheusPrompt =
    "You are Prometheus, a strategic planner. Interview the user one question at a time. Cover: scope, "
    "modules, "
    "files, constraints, tests. When ready, output a numbered plan with each step tagged by module. End with "
    "[goal:complete]. Do not implement.\n\nFor independent research directions, use parallel_tasks before "
    "planning.\n\n## User request\n\n";
constexpr std::string_view kPrometheusTail =
    "\n\nBegin the interview by asking your first clarifying question.";

// "/compact" alone or with instructions after a blank, never "/compactx".
std::optional<std::string_view> CompactInstructions(std::string_view line) {
  if (line == "/compact") return std::string_view{};
  if (!line.starts_with("/compact ")) return std::nullopt;
  return strings::TrimSpace(line.substr(8));
}

// The answer of a session command in a session built without branches and rewind.
const Error kErrNoSessionCommands = Error::New("not available in this session");

}  // namespace

void Controller::submitCommandOrTurn(std::string_view trimmed, std::string_view raw, std::string_view display,
                                     bool scoped, std::string_view original) {
  const bool edited = !strings::TrimSpace(original).empty();
  // An edit resolves its references as the desktop does, whatever the entry point.
  const bool scope = scoped && !edited;
  auto plain_turn = [&](std::string text) {
    (void)submission_->AdmitRefTurn(text, text, std::string(display), std::string(original), scope,
                                          TurnSubmission::Park::kNever, "");
  };
  if (auto instructions = CompactInstructions(trimmed)) return compaction_->Start(std::string(*instructions));
  if (trimmed == "/new") return startSessionReset(false);
  if (trimmed == "/clear") return startSessionReset(true);
  if (trimmed.starts_with("/mcp__")) {
    (void)runCatalogCommand(trimmed, display, original);
    return;
  }
  if (SlashCodeCommentLine(trimmed) || !trimmed.starts_with('/')) return plain_turn(std::string(raw));
  if (auto ref = FileRefLine(trimmed)) return plain_turn(*ref);
  if (auto ref = SlashPathLineRef(trimmed, workspace_root_)) {
    (void)submission_->AdmitRefTurn(std::string(raw), *ref, std::string(display), std::string(original),
                                          scope, TurnSubmission::Park::kNever, "");
    return;
  }
  if (SlashPathLikeLine(trimmed)) return plain_turn(std::string(raw));
  if (runSessionCommand(trimmed, display)) return;
  if (managementNotice(trimmed)) return;
  if (front_door_.commands && front_door_.commands->ManagementNotice(trimmed)) return;
  if (runCatalogCommand(trimmed, display, original)) return;
  emitNotice(event::Level::kInfo, "unknown command: " + std::string(trimmed));
}

bool Controller::runSessionCommand(std::string_view trimmed, std::string_view display) {
  auto [word, arg] = SplitFirstWord(trimmed);
  if (word == "/prometheus") {
    applyPrometheus(trimmed, display);
    return true;
  }
  if (word == "/plan-exec") {
    plans_->StartPlanExec(trimmed, display);
    return true;
  }
  if (word != "/tree" && word != "/branch" && word != "/rewind" && word != "/switch" && word != "/plan-exec")
    return false;
  auto* session = front_door_.session.get();
  auto notice_error = [this](const Error& err) {
    if (err) emitNotice(event::Level::kInfo, err.Text());
  };
  if (word == "/branch") {
    auto target = ParseBranchTarget(arg);
    if (!target) {
      notice_error(target.error());
    } else if (!session) {
      notice_error(kErrNoSessionCommands);
    } else {
      notice_error(target->turn ? session->ForkNamed(*target->turn - 1, target->name, true)
                                : session->Branch(arg));
    }
  } else if (word == "/rewind") {
    auto target = parseRewind(arg, session ? session->CheckpointTurns() : rewinds_->CheckpointTurns());
    if (!target) {
      emitNotice(event::Level::kInfo, std::string(kRewindUsage));
    } else if (!session) {
      (void)Rewind(target->turn, target->scope);  // its failure is its own notice
    } else {
      notice_error(session->Rewind(target->turn, target->scope));
    }
  } else if (!session) {
    notice_error(kErrNoSessionCommands);
  } else if (word == "/tree") {
    emitNotice(event::Level::kInfo, session->BranchTreeText());
  } else if (word == "/switch") {
    notice_error(session->SwitchBranch(arg));
  } else {
    session->PlanExec(trimmed, display);
  }
  return true;
}

// The "/mcp__" prompts run inside their turn, as asking a server may take long; custom
// commands and skills are rendered at once.
bool Controller::runCatalogCommand(std::string_view trimmed, std::string_view display,
                                   std::string_view original) {
  auto* catalog = front_door_.commands.get();
  std::string line(trimmed), shown(display), edit(original);
  if (trimmed.starts_with("/mcp__")) {
    (void)admitGuardedTurn(
        [this, catalog, line, shown, edit](const Context& ctx) -> Error {
          std::optional<std::string> prompt;
          if (catalog) prompt = TRY(catalog->MCPPrompt(ctx, line));
          if (!prompt) {
            emitNotice(event::Level::kInfo, "unknown command: " + line);
            return {};
          }
          return loop_->RunVisible(ctx, *prompt, *prompt, shown, edit);
        },
        false, "");
    return true;
  }
  if (!catalog) return false;
  std::optional<std::string> rendered = catalog->CustomCommand(trimmed);
  if (!rendered) rendered = catalog->RunSkill(trimmed);
  if (!rendered) return false;
  (void)submission_->AdmitVisible(*rendered, *rendered, shown, edit);
  return true;
}

void Controller::rememberProjectNote(std::string_view note) {
  if (note.empty()) {
    emitNotice(event::Level::kInfo, "nothing to remember");
    return;
  }
  if (!front_door_.memory) {
    emitNotice(event::Level::kInfo, "memory: no memory documents in this session");
    return;
  }
  auto path = front_door_.memory->QuickAdd("project", note);
  if (!path) {
    emitNotice(event::Level::kInfo, "memory: " + path.error().Text());
    return;
  }
  emitNotice(event::Level::kInfo, "remembered → " + *path);
}

bool Controller::applyGoalCommand(std::string_view trimmed, std::string_view display) {
  auto cmd = ParseGoalCommand(trimmed);
  if (!cmd) return false;
  const i18n::Messages& messages = i18n::Current();
  auto* goals = front_door_.goals.get();
  switch (cmd->action) {
    case GoalAction::kSet:
      if (goals) {
        goals->SetPlanMode(false);
        goals->SetGoalWithResearchMode(cmd->text, cmd->research_mode);
        goals->SetGoalStrict(cmd->strict);
      }
      emitNotice(event::Level::kInfo, Sprintf(messages.GoalSetFmt, ShortGoalForNotice(cmd->text)));
      if (agent_->Runs()) (void)submission_->AdmitVisible(std::string(kGoalStartPrompt), cmd->text, std::string(display), "");
      break;
    case GoalAction::kClear:
      if (goals) goals->SetGoalWithResearchMode("", GoalResearchMode::kAuto);
      emitNotice(event::Level::kInfo, messages.GoalCleared);
      break;
    case GoalAction::kShow: {
      std::string goal = goals ? goals->CurrentGoal() : "";
      emitNotice(event::Level::kInfo, strings::TrimSpace(goal).empty()
                                          ? messages.GoalEmpty
                                          : Sprintf(messages.GoalCurrentFmt, goal));
      break;
    }
  }
  return true;
}

void Controller::applyPrometheus(std::string_view trimmed, std::string_view display) {
  std::string_view request = strings::TrimSpace(trimmed.substr(std::string_view("/prometheus").size()));
  if (request.empty() || request == "--strict") {
    emitNotice(event::Level::kInfo, "usage: /prometheus <your task description>");
    return;
  }
  const bool strict = request.starts_with("--strict ");
  if (strict) request.remove_prefix(9);
  std::string prompt = std::string(kPrometheusPrompt) + std::string(request) + std::string(kPrometheusTail);
  if (auto* goals = front_door_.goals.get()) {
    goals->SetPlanMode(false);
    goals->SetGoalWithResearchMode("plan: " + ShortGoalForNotice(request), GoalResearchMode::kAuto);
    goals->SetGoalStrict(strict);
  }
  emitNotice(event::Level::kInfo, "prometheus: starting planning interview");
  if (agent_->Runs()) (void)submission_->AdmitVisible(prompt, prompt, std::string(display), "");
}

void Controller::startSessionReset(bool clear) {
  tasks_->Go([this, clear](const Context&) {
    auto* session = front_door_.session.get();
    Error err = !session ? Error::New("this session cannot be reset")
                : clear  ? session->ClearSession()
                         : session->NewSession();
    std::string_view failed = clear ? "clear context failed: " : "new session failed: ";
    if (err) {
      emitNotice(event::Level::kInfo, std::string(failed) + err.Text());
    } else {
      emitNotice(event::Level::kInfo, clear ? "context cleared" : "new session");
    }
  });
}

}  // namespace kestrune::control
