// The fixed instructions of composed turns. They are kept here only: composition
// writes them and the strip functions match them byte for byte, so any change reaches
// both at once.
#include "control/compose.h"

namespace kestrune::control {
namespace {

// Holds the prompt texts for plan, goal and research turns as character arrays and publishes them
// as string views at the end. The two plan texts share their tail through this macro, which relies
// on adjacent string literals being joined at compile time, so stop has to be a literal, not a
// variable. Each text opens the bracket itself and the macro's last literal closes it.
#define PLAN_FROM_BEFORE_PLANNING(stop)                                                                      \
  "Before planning, use the ask tool only for a decision that is genuinely the user's (tech stack, an "      \
  "ambiguous requirement, scope, an irreversible choice); otherwise pick the obvious default and state the " \
  "assumption. Then present a LAYERED plan as your reply and stop" stop                                      \
  ". Write the plan as a two-level "                                                                         \
  "Markdown list: each phase is a top-level numbered item (a coherent milestone, e.g. \"1. Add the config "  \
  "loader\") and each phase's concrete, verifiable sub-steps are indented bullets beneath it (e.g. \"   - "  \
  "parse the TOML into Config\"); never write phases as Markdown headings; aim for about 2-6 phases. The "   \
  "user will be asked to approve before any changes are made.]"

// An empty stop makes the tail read "as your reply and stop. Write the plan". Joined literals get
// no space of their own, so a split between words needs one on either side of the seam, as after
// "complete." here.
constexpr char kPlanMode[] =
    "[Plan mode — planning only. You may research the codebase and the web, ask clarifying questions with "
    "ask, "
    "keep planning state with todo_write, and delegate isolated read-only research with read_only_task or "
    "read_only_skill. You must not write files, run unsafe shell commands, install capabilities, mutate "
    "memory, delegate to writer-capable sub-agents or skills, control long-lived processes, or mark "
    "execution "
    "steps complete. " PLAN_FROM_BEFORE_PLANNING("");

// Here stop extends the sentence to "and stop — do not write files, edit, or run side-effecting
// bash. Write the plan". The macro supplies the full stop, so the argument ends without one.
constexpr char kReadOnlyPlanMode[] =
    "[Plan mode — read-only. Explore the codebase first (read_file, ls, grep, glob, web_fetch, task, ask are "
    "available; writers are refused by the harness). " PLAN_FROM_BEFORE_PLANNING(
        " — do not write files, edit, or run side-effecting bash");

#undef PLAN_FROM_BEFORE_PLANNING

// The model is told to copy these markers literally, so a changed spelling here changes how
// replies end.
constexpr char kGoalMode[] =
    "Goal mode: pursue this goal autonomously. Keep working across turns until the goal is complete. Prefer "
    "sensible defaults over asking the user; use ask only when you are truly blocked on a user-owned "
    "decision. "
    "Do not stop after describing a plan; execute the next useful step. End every goal-mode assistant reply "
    "with exactly one status marker on its own line: [goal:continue], [goal:complete], or "
    "[goal:blocked:<short reason>].";

// The last bullet has no newline, so whoever appends text adds the spacing. Counted from 0, two
// fruitless iterations bring stale_count to 2 and call for a pivot; at 4 both thresholds hold and
// the text asks to stop. ComposeTurn adds the <autoresearch-runtime> block only with a research
// store and a task id that is not blank.
constexpr char kProtocol[] =
    "AutoResearch protocol: this goal looks like long-horizon research, debugging, optimization, or "
    "implementation work. Use AutoResearch as a durable strategy for this goal, not as a background daemon "
    "or "
    "a global skill.\n"
    "- In your first visible reply, mention briefly that this goal is handled with AutoResearch and that its "
    "host-owned state lives under .kestrune/autoresearch/<task-id>/, using the actual task_id from the "
    "<autoresearch-runtime> block.\n"
    "- Keep dynamic state out of KESTRUNE.md, AGENTS.md, project memory, system prompts and tool schemas; "
    "use "
    "only the project-local .kestrune/autoresearch/ state.\n"
    "- Treat task_id and open_success_criteria in <autoresearch-runtime> as authoritative. The host creates "
    "task ids and owns state/task_spec.json, state/progress.json, state/findings.jsonl, "
    "state/directions_tried.json, state/iteration_log.jsonl and logs/heartbeat.jsonl.\n"
    "- Never hand-edit those files. Report direct evidence for an open criterion in an "
    "<autoresearch-evidence> block in your reply, for example: "
    "<autoresearch-evidence>{\"criterion_id\":\"c1\","
    "\"kind\":\"verification\",\"summary\":\"tests pass\",\"source\":\"make test\",\"paths\":[\"src/a.cpp\"],"
    "\"accepted\":true}</autoresearch-evidence>\n"
    "- Before each iteration, choose a direction that differs materially from the directions already tried, "
    "run the smallest evidence-producing chunk, verify it and report the accepted evidence.\n"
    "- Increase stale_count when an iteration produces no accepted evidence or repeats a direction. At "
    "stale_count >= 2, make a structural pivot (change the evidence source, entry point, implementation "
    "boundary, test oracle, benchmark, decomposition, environment, platform or refutation angle). At "
    "stale_count >= 4, stop autonomous digging and ask for the smallest external input needed.\n"
    "- Workers may gather evidence, but only the orchestrator writes canonical state; workers must not "
    "publish, push, delete, contact external systems or write canonical state unless designated.\n"
    "- Complete only after auditing every open success criterion against direct evidence. Publishing, "
    "destructive changes, credential use, payments, external notifications, privacy-sensitive output and "
    "cache-sensitive changes remain subject to the normal Kestrune gates.";

}  // namespace

// Each view's length is counted up to the first null character, so an embedded null would cut the
// text short. The arrays have static storage, which keeps the views valid for the whole run.
const std::string_view kPlanModePrefix = kPlanMode;
const std::string_view kReadOnlyPlanModePrefix = kReadOnlyPlanMode;
const std::string_view kGoalModeInstruction = kGoalMode;
const std::string_view kAutoResearchProtocol = kProtocol;

}  // namespace kestrune::control
