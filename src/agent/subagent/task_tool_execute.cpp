// Execute of the task tool: the argument checks, the prepared transcript run, and
// the foreground run or the start of a background job that owns the run.
#include <exception>
#include <utility>

#include "agent/context_values.h"
#include "agent/subagent/run_reference.h"
#include "agent/subagent/run_sink.h"
#include "agent/subagent/task_tool.h"
#include "base/format.h"
#include "jobs/job_context.h"
#include "jobs/manager.h"
#include "tool/tool_args.h"

namespace kestrune::agent {

// The initial values stand for arguments the model left out: 0 steps selects the default cap,
// empty texts fall back to the configured profile, and empty references mean a fresh run.
struct TaskTool::Args {
  std::string prompt;
  std::string description;
  std::vector<std::string> tools;
  int64_t max_steps = 0;
  bool run_in_background = false;
  std::string model;
  std::string effort;
  std::string continue_from;
  std::string fork_from;
};

namespace {

using tool::argsError;

// The target is an auto pointer because Args is private to TaskTool and cannot be named in a free
// function. Decoding stops at the first bad argument and may leave earlier fields filled, so the
// caller must drop the struct on error.
Error decodeTaskArgs(std::string_view raw, auto* a) {
  Json json = TRY(tool::parseToolArgs(raw));
  TRY(argsError(GetString(json, "prompt", &a->prompt)));
  TRY(argsError(GetString(json, "description", &a->description)));
  TRY(argsError(GetStrings(json, "tools", &a->tools)));
  TRY(argsError(GetInt(json, "max_steps", &a->max_steps)));
  TRY(argsError(GetBool(json, "run_in_background", &a->run_in_background)));
  TRY(argsError(GetString(json, "model", &a->model)));
  TRY(argsError(GetString(json, "effort", &a->effort)));
  TRY(argsError(GetString(json, "continue_from", &a->continue_from)));
  TRY(argsError(GetString(json, "fork_from", &a->fork_from)));
  return {};
}

// True when there is a store and the run has a reference in it; startBackground uses this to
// decide whether to mark the run and name its reference.
bool storedRun(const SubagentStore& store, const SubagentRun& run) { return store && !run.ref.empty(); }

// A failed run's error with the failed save's beside it, the run's first.
Error failedRunError(const SubagentStore& store, SubagentRun* run, Error err) {
  return Join({std::move(err), store.SaveFailed(run)});
}

// Saves a finished run and gives the result text the model sees, or the joined
// save errors.
tool::ExecuteResult finishRun(const SubagentStore& store, SubagentRun* run, Result<std::string> answer) {
  // Braced values are evaluated left to right, so the text is formatted from the run before
  // SaveFailed is handed it.
  if (!answer) return {FormatSubagentRunResult("", run, true), failedRunError(store, run, answer.error())};
  // A save error turns a successful run into a failed one: the answer is left out of the text, and
  // the run is then saved as failed.
  if (Error err = store.SaveCompleted(run))
    return {FormatSubagentRunResult("", run, true), failedRunError(store, run, std::move(err))};
  return {FormatSubagentRunResult(*answer, run, false), {}};
}

}  // namespace

// The argument, step and depth checks come before prepareTranscriptRun, so a call they refuse
// never reaches the transcript store. The profile is worked out once and given to both the
// transcript and the runtime, which keeps the two in agreement.
tool::ExecuteResult TaskTool::Execute(const Context& ctx, std::string_view raw) const {
  Args args;
  if (Error err = decodeTaskArgs(raw, &args)) return {"", err};
  if (args.prompt.empty()) return {"", Error::New("prompt is required")};
  auto cap = effectiveSubagentMaxSteps(args.max_steps, config_.max_steps);
  if (!cap) return {"", cap.error()};
  auto depth = nextSubagentDepth(ctx);
  if (!depth) return {"", depth.error()};
  auto registry = buildSubReg(args.tools, *depth);
  SubagentIdentity profile = effectiveProfile(args.model, args.effort);
  CallContextResult call = CallContext(ctx);

  auto run = prepareTranscriptRun(registry, profile.model, profile.effort, ParentSession(ctx), call.parent_call_id,
                                  args.continue_from, args.fork_from);
  if (!run) return {"", run.error()};
  auto runtime = resolveSubSessionRuntime(profile.model, profile.effort);
  if (!runtime) return {"", Errorf("sub-agent profile: %w", runtime.error())};  // run released on return

  // The session is read from run here because the next lines move run away. The sink stays null
  // until the foreground or background path sets its own.
  SubSession sub{registry, nullptr, *cap, *std::move(runtime), run->session, *depth};
  if (!args.run_in_background) return runForeground(ctx, args, *std::move(run), std::move(sub));
  return startBackground(ctx, args, *std::move(run), std::move(sub));
}

tool::ExecuteResult TaskTool::runForeground(const Context& ctx, const Args& args, SubagentRun run,
                                            SubSession sub) const {
  sub.sink = subSink(ctx);
  auto answer = runSubSession(ctx, args.prompt, sub);
  // A failed foreground call returns no text beside its error.
  if (!answer) return {"", failedRunError(transcripts_, &run, answer.error())};
  tool::ExecuteResult result = finishRun(transcripts_, &run, std::move(answer));
  // The run itself succeeded if this point is reached, so an error can only come from saving; its
  // text is dropped to keep the rule above.
  if (result.err) result.text.clear();
  return result;
}

// Unlike the foreground path, this keeps the formatted text beside an error, so the job's outcome
// can carry both.
jobs::JobOutcome TaskTool::runBackgroundJob(const Context& ctx, const std::string& prompt, const SubSession& sub,
                                            SubagentRun* run) const {
  jobs::JobOutcome out;
  try {
    tool::ExecuteResult r = finishRun(transcripts_, run, runSubSession(ctx, prompt, sub));
    out = {std::move(r.text), std::move(r.err)};
  } catch (const std::exception& e) {
    // A fault inside the run must not take the job manager's task down with it.
    Error panic = jobs::PanicError(e.what());
    out = {FormatSubagentRunResult("", run, true), failedRunError(transcripts_, run, std::move(panic))};
  }
  // Reached after success, failure and a caught exception alike. The explicit release does not
  // wait for the last owner of the run to go away.
  run->Release();
  return out;
}

tool::ExecuteResult TaskTool::startBackground(const Context& ctx, const Args& args, SubagentRun run,
                                              SubSession sub) const {
  std::shared_ptr<jobs::Manager> manager = jobs::FromContext(ctx);
  if (!manager) return {"", Error::New("background execution is not available in this context")};
  CallContextResult call = CallContext(ctx);
  sub.sink = call.found && call.sink ? subSinkFor(call.parent_call_id, call.sink) : event::Discard();
  std::string label = args.description.empty() ? "task" : args.description;
  bool stored = storedRun(transcripts_, run);
  if (stored) {
    // The run is marked before the job starts, so a failed mark returns with no job running.
    if (Error err = transcripts_.MarkRunning(&run)) return {"", err};
  }
  // Has to be formatted before run is moved into owned below; the reply still needs it afterwards.
  std::string reference = FormatSubagentReference(&run);

  // The closure shares ownership of the run, which keeps the raw pointer passed to
  // runBackgroundJob valid while the job works.
  auto owned = std::make_shared<SubagentRun>(std::move(run));
  // The job outlives this call and may outlive the registry that holds the tool, so
  // it works with its own copy of the tool's (read-only) settings.
  auto self = std::make_shared<const TaskTool>(*this);
  // Copied because args belongs to Execute's stack frame, which may be gone when the job runs.
  std::string prompt = args.prompt;
  jobs::JobPtr job = manager->StartForSession(
      jobs::SessionFromContext(ctx), "task", label,
      [self, owned, sub, prompt](const Context& job_ctx, const std::shared_ptr<proc::Writer>&) {
        // The job works under job_ctx; the call's own ctx is deliberately not captured, as it is a
        // reference that ends with the call.
        return self->runBackgroundJob(job_ctx, prompt, sub, owned.get());
      });

  // Naming the reference lets a later call pass it as continue_from; a run that is not stored has
  // none to offer.
  if (stored) {
    return {Sprintf("Started background task %q (%s).\n%s\nIt runs across turns; collect its final answer with "
                    "wait (or wait will return it once done), and you'll be notified when it finishes.",
                    job->ID(), label, reference),
            {}};
  }
  return {Sprintf("Started background task %q (%s). It runs across turns; collect its final answer with wait (or "
                  "wait will return it once done), and you'll be notified when it finishes.",
                  job->ID(), label),
          {}};
}

}  // namespace kestrune::agent
