// The local commands of a submitted line: memory notes, "/goal" and "/prometheus",
// the shell commands, the slash commands the session answers itself, the path-like
// lines that are model turns after all, and the custom commands, skills and MCP
// prompts of input composition. Whatever a line is, the user hears of it: a turn, or a
// notice.
#include "control/local_commands.h"

#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "control/command_args.h"
#include "control/front_door.h"
#include "control/recognizers.h"
#include "event/event.h"
#include "event/sink.h"
#include "i18n/messages.h"
#include "i18n/shown.h"

namespace kestrune::control {

namespace {

// The first turn after "/goal <text>" gets this as its prompt and the goal's own text as raw, so
// the model is told to begin while the raw text still names what was asked.
constexpr std::string_view kGoalStartPrompt = "Start pursuing the active goal now.";
// The text stops right after the request heading and its blank line, because prometheus() appends
// the request there and closes with kPrometheusTail. The test compares the assembled prompt word
// for word, so a change here has to be made there too.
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
  // The blank is part of the prefix, so "/compactx" gives nullopt and ends in the unknown command
  // notice.
  if (!line.starts_with("/compact ")) return std::nullopt;
  // Eight is the length of "/compact", so "/compact  keep the API notes" yields "keep the API
  // notes". The view points into line; commandOrTurn copies it before handing it on.
  return strings::TrimSpace(line.substr(8));
}

}  // namespace

// The sink, turns, tasks and the callbacks compact, plan_exec, checkpoint_turns and rewind are
// used without a null check, so whoever builds Parts has to fill them. The management callback and
// the front door's members are tested before use and may be empty.
LocalCommands::LocalCommands(Parts parts) : parts_(std::move(parts)) {}

void LocalCommands::notice(std::string text) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::Level::kInfo;
  e.text = std::move(text);
  parts_.sink->Emit(e);
}

void LocalCommands::notice(const Error& said) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::Level::kInfo;
  e.text = said.Text();
  e.said = said;
  parts_.sink->Emit(e);
}

void LocalCommands::Submit(std::string_view input, std::string_view display, std::string_view original) {
  std::string_view trimmed = strings::TrimSpace(input);
  if (noteOrGoal(trimmed, display)) return;
  // This comes after notes and goals and before the slash commands. The mark itself is dropped and
  // the rest was trimmed beforehand: " !ls -la " runs "ls -la".
  if (trimmed.starts_with('!')) {
    parts_.turns->StartShell(trimmed.substr(1));
    return;
  }
  commandOrTurn(trimmed, input, display, false, original);
}

void LocalCommands::SubmitHTTP(std::string_view input, std::string_view display) {
  std::string_view trimmed = strings::TrimSpace(input);
  if (noteOrGoal(trimmed, display)) return;
  if (trimmed.starts_with('!')) {
    notice(i18n::SayError(i18n::text::kNoticeShellUnavailableHere));
    return;
  }
  commandOrTurn(trimmed, input, display, true, "");
}

// True means the line is finished, even if the note could not be stored, since rememberProjectNote
// has then given its own notice. False leaves the line to the caller.
bool LocalCommands::noteOrGoal(std::string_view trimmed, std::string_view display) {
  if (auto note = MemoryQuickAddNote(trimmed)) {
    rememberProjectNote(*note);
    return true;
  }
  if (auto note = RememberCommandNote(trimmed)) {
    rememberProjectNote(*note);
    return true;
  }
  return goalCommand(trimmed, display);
}

// The order of the tests decides what a line is. Path-like lines are sorted out before the command
// tables are asked, or "/usr/lib is empty" would end as an unknown command. Tests run on trimmed,
// while raw is kept for turns so that the model sees the blanks the user typed.
void LocalCommands::commandOrTurn(std::string_view trimmed, std::string_view raw, std::string_view display,
                                  bool scoped, std::string_view original) {
  const bool edited = !strings::TrimSpace(original).empty();
  // An edit resolves its references as the desktop does, whatever the entry point.
  const bool scope = scoped && !edited;
  auto plain_turn = [&](std::string text) {
    parts_.turns->StartRefTurn(text, text, std::string(display), std::string(original), scope);
  };
  if (auto instructions = CompactInstructions(trimmed)) return parts_.compact(std::string(*instructions));
  if (trimmed == "/new") return startSessionReset(false);
  if (trimmed == "/clear") return startSessionReset(true);
  // These lines are settled before the path tests and the management words, which also may begin
  // with "/mcp". The result is dropped because catalogCommand returns true for every line with
  // this prefix.
  if (trimmed.starts_with("/mcp__")) {
    (void)catalogCommand(trimmed, display, original);
    return;
  }
  if (SlashCodeCommentLine(trimmed) || !trimmed.starts_with('/')) return plain_turn(std::string(raw));
  if (auto ref = FileRefLine(trimmed)) return plain_turn(*ref);
  // The prompt stays as typed and the found file travels separately: "/main.cc:3 fails" is sent
  // unchanged with "@main.cc" as its reference.
  if (auto ref = SlashPathLineRef(trimmed, parts_.workspace_root)) {
    parts_.turns->StartRefTurn(std::string(raw), *ref, std::string(display), std::string(original), scope);
    return;
  }
  if (SlashPathLikeLine(trimmed)) return plain_turn(std::string(raw));
  if (sessionCommand(trimmed, display)) return;
  // The session's own management words come first, then the catalog's; custom commands and skills
  // are asked after both, so they cannot take over such a word.
  if (parts_.management && parts_.management(trimmed)) return;
  if (parts_.front_door.commands && parts_.front_door.commands->ManagementNotice(trimmed)) return;
  if (catalogCommand(trimmed, display, original)) return;
  notice(i18n::SayError(i18n::text::kNoticeUnknownCommandFmt, trimmed));
}

// Returns false only for a word it does not know, which lets the caller try the next table. A
// known word returns true even when its command failed, as the failure has been reported.
bool LocalCommands::sessionCommand(std::string_view trimmed, std::string_view display) {
  auto [word, arg] = SplitFirstWord(trimmed);
  if (word == "/prometheus") {
    prometheus(trimmed, display);
    return true;
  }
  if (word == "/plan-exec") {
    parts_.plan_exec(trimmed, display);
    return true;
  }
  if (word != "/tree" && word != "/branch" && word != "/rewind" && word != "/switch") return false;
  auto* session = parts_.front_door.session.get();
  // Success is silent here; an empty Error converts to false and produces no notice.
  auto notice_error = [this](const Error& err) {
    if (err) notice(err);
  };
  // A session built without branches and rewind.
  auto no_session = [this] { notice(i18n::SayError(i18n::text::kNoticeNoSessionCommands)); };
  if (word == "/branch") {
    // The argument is parsed before the session is checked, so a malformed "/branch 0" gets the
    // usage text even where no session commands exist.
    auto target = ParseBranchTarget(arg);
    if (!target) {
      notice_error(target.error());
    } else if (!session) {
      no_session();
    } else {
      // The user counts turns from one and ForkNamed takes an index from zero: "/branch 2 fix"
      // calls ForkNamed(1, "fix", true). Without a turn the whole argument goes to Branch.
      notice_error(target->turn ? session->ForkNamed(*target->turn - 1, target->name, true)
                                : session->Branch(arg));
    }
  } else if (word == "/rewind") {
    // The checkpoints come from the same side that will do the rewind. With checkpoints 4 and 7, a
    // bare "/rewind" picks 7.
    auto target = parseRewind(arg, session ? session->CheckpointTurns() : parts_.checkpoint_turns());
    if (!target) {
      notice(i18n::SayError(i18n::text::kNoticeRewindUsage));
    } else if (!session) {
      (void)parts_.rewind(target->turn, target->scope);  // its failure is its own notice
    } else {
      notice_error(session->Rewind(target->turn, target->scope));
    }
  } else if (!session) {
    no_session();
  } else if (word == "/tree") {
    notice(session->BranchTreeText());
  } else {
    notice_error(session->SwitchBranch(arg));
  }
  return true;
}

// The "/mcp__" prompts run inside their turn, as asking a server may take long; custom
// commands and skills are rendered at once.
bool LocalCommands::catalogCommand(std::string_view trimmed, std::string_view display,
                                   std::string_view original) {
  std::shared_ptr<CommandCatalog> catalog = parts_.front_door.commands;
  // Owned copies, because the fetch may run after this call has returned and the views have
  // expired. The closure also holds the catalog by shared_ptr, but this object by plain pointer,
  // so it must outlive the turn.
  std::string line(trimmed), shown(display), edit(original);
  if (trimmed.starts_with("/mcp__")) {
    parts_.turns->StartFetchedTurn(
        [this, catalog, line](const Context& ctx) -> Result<std::optional<std::string>> {
          std::optional<std::string> prompt;
          // TRY hands a server's error back as the result of the fetch. An absent prompt is a
          // different case: the notice is given here and the turn receives nothing to run.
          if (catalog) prompt = TRY(catalog->MCPPrompt(ctx, line));
          if (!prompt) notice(i18n::SayError(i18n::text::kNoticeUnknownCommandFmt, line));
          return prompt;
        },
        shown, edit);
    return true;
  }
  if (!catalog) return false;
  // A custom command wins over a skill that would answer the same line.
  std::optional<std::string> rendered = catalog->CustomCommand(trimmed);
  if (!rendered) rendered = catalog->RunSkill(trimmed);
  if (!rendered) return false;
  parts_.turns->StartCommandTurn(*rendered, *rendered, shown, edit);
  return true;
}

void LocalCommands::rememberProjectNote(std::string_view note) {
  // Checked before the collaborator, so a bare "/remember" gets the same answer with or without
  // memory documents.
  if (note.empty()) {
    notice(i18n::SayError(i18n::text::kNoticeNothingToRemember));
    return;
  }
  if (!parts_.front_door.memory) {
    notice(i18n::SayError(i18n::text::kNoticeNoMemoryDocuments));
    return;
  }
  auto path = parts_.front_door.memory->QuickAdd("project", note);
  if (!path) {
    notice(i18n::SayError(i18n::text::kNoticeMemoryFailedFmt, path.error()));
    return;
  }
  notice(i18n::SayF(i18n::text::kNoticeRememberedFmt, *path));
}

bool LocalCommands::goalCommand(std::string_view trimmed, std::string_view display) {
  auto cmd = ParseGoalCommand(trimmed);
  if (!cmd) return false;
  const i18n::Messages& messages = i18n::Current();
  auto* goals = parts_.front_door.goals.get();
  switch (cmd->action) {
    case GoalAction::kSet:
      // Without goal commands the state is left alone, yet the notice below is still given and, if
      // there is a runner, the turn still starts.
      if (goals) {
        goals->SetPlanMode(false);
        goals->SetGoalWithResearchMode(cmd->text, cmd->research_mode);
        goals->SetGoalStrict(cmd->strict);
      }
      notice(Sprintf(messages.GoalSetFmt, ShortGoalForNotice(cmd->text)));
      if (parts_.runs) {
        parts_.turns->StartCommandTurn(std::string(kGoalStartPrompt), cmd->text, std::string(display), "");
      }
      break;
    case GoalAction::kClear:
      if (goals) goals->SetGoalWithResearchMode("", GoalResearchMode::kAuto);
      notice(messages.GoalCleared);
      break;
    case GoalAction::kShow: {
      std::string goal = goals ? goals->CurrentGoal() : "";
      notice(strings::TrimSpace(goal).empty() ? messages.GoalEmpty : Sprintf(messages.GoalCurrentFmt, goal));
      break;
    }
  }
  return true;
}

void LocalCommands::prometheus(std::string_view trimmed, std::string_view display) {
  // The caller matched the first word exactly, so the cut stays within the line.
  std::string_view request = strings::TrimSpace(trimmed.substr(std::string_view("/prometheus").size()));
  if (request.empty() || request == "--strict") {
    notice(i18n::SayError(i18n::text::kNoticePrometheusUsage));
    return;
  }
  // The trailing blank keeps "--strictly ..." an ordinary request. Nine characters cover the flag
  // and its blank, so "--strict plan the move" leaves "plan the move".
  const bool strict = request.starts_with("--strict ");
  if (strict) request.remove_prefix(9);
  std::string prompt = std::string(kPrometheusPrompt) + std::string(request) + std::string(kPrometheusTail);
  if (auto* goals = parts_.front_door.goals.get()) {
    goals->SetPlanMode(false);
    // The goal holds a shortened request behind "plan: "; the full request is in the prompt.
    goals->SetGoalWithResearchMode("plan: " + ShortGoalForNotice(request), GoalResearchMode::kAuto);
    goals->SetGoalStrict(strict);
  }
  notice(std::string(i18n::Say(i18n::text::kNoticePrometheusStarting)));
  if (parts_.runs) parts_.turns->StartCommandTurn(prompt, prompt, std::string(display), "");
}

void LocalCommands::startSessionReset(bool clear) {
  // The reset runs in the task group, so Submit can return before it is done. The task holds this
  // object by plain pointer, so the group has to be waited for before the object is destroyed.
  parts_.tasks->Go([this, clear](const Context&) {
    auto* session = parts_.front_door.session.get();
    // A missing session becomes an ordinary error, so it shares the failure path below: "new
    // session failed: this session cannot be reset".
    Error err = !session ? i18n::SayError(i18n::text::kNoticeSessionCannotBeReset)
                : clear  ? session->ClearSession()
                         : session->NewSession();
    if (err) {
      notice(i18n::SayF(
          clear ? i18n::text::kNoticeClearContextFailedFmt : i18n::text::kNoticeNewSessionFailedFmt,
          err.Text()));
    } else {
      notice(
          std::string(i18n::Say(clear ? i18n::text::kNoticeContextCleared : i18n::text::kNoticeNewSession)));
    }
  });
}

}  // namespace kestrune::control
