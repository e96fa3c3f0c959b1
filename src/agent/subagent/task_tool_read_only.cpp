/*
 * Runs a research sub-agent that gets a registry of read-only tools and a new session, and returns
 * just its answer. Execute hands the raw arguments to runReadOnly, which decodes them and borrows
 * the step cap, depth limit, profile, runtime and run loop from the shared TaskTool. No transcript
 * is prepared or saved on this path, so a run leaves no reference to continue from. Both public
 * calls first check that a TaskTool was given.
 */
#include "agent/subagent/task_tool_read_only.h"

#include <utility>

#include "agent/subagent/registry.h"
#include "agent/subagent/run_sink.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "tool/tool_args.h"

namespace kestrune::agent {
namespace {

using tool::argsError;

// TRY returns early with the error, so each step may rely on the ones before it, and the sub-agent
// starts only after every check has passed.
Result<std::string> runReadOnly(const TaskTool& task, const Context& ctx, std::string_view raw) {
  Json json = TRY(tool::parseToolArgs(raw));
  ReadOnlyTaskRequest args;
  TRY(argsError(decodeReadOnlyTaskRequest(json, &args)));
  // Trimming serves this test alone: a prompt of blanks is refused, but an accepted one is passed
  // on with its spacing intact.
  if (strings::TrimSpace(args.prompt).empty()) return Fail(Error::New("prompt is required"));
  int64_t cap = TRY(effectiveSubagentMaxSteps(args.max_steps, task.config().max_steps));
  int64_t depth = TRY(task.nextSubagentDepth(ctx));
  auto registry = ReadOnlySubagentToolRegistryForDepth(task.parentRegistry(), args.tools, depth,
                                                       task.maxDepth(), task.workspaceRoot());
  // A whitelist that names no read-only tool can leave nothing over. Stopping here avoids
  // resolving a model for a sub-agent that could not look at anything.
  if (registry->Len() == 0) return Fail(Error::New("read_only_task has no read-only tools available"));
  SubagentIdentity profile = task.effectiveProfile(args.model, args.effort);
  auto runtime = task.resolveSubSessionRuntime(profile.model, profile.effort);
  if (!runtime) return Fail(Errorf("read-only sub-agent profile: %w", runtime.error()));
  // The session is created here with the read-only system prompt, where the task tool takes its
  // session from a prepared transcript run.
  TaskTool::SubSession sub{registry, subSink(ctx), cap, *std::move(runtime), NewSession(kReadOnlyTaskSystemPrompt),
                           depth};
  return task.runSubSession(ctx, args.prompt, sub);
}

}  // namespace

// Errors come back unwrapped, and runReadOnly adds argsError around them. Background and
// continuation arguments are not looked at, so sending them has no effect here. On an error, out
// may be partly filled.
Error decodeReadOnlyTaskRequest(const Json& object, ReadOnlyTaskRequest* out) {
  TRY(GetString(object, "prompt", &out->prompt));
  TRY(GetString(object, "description", &out->description));
  TRY(GetStrings(object, "tools", &out->tools));
  TRY(GetInt(object, "max_steps", &out->max_steps));
  TRY(GetString(object, "model", &out->model));
  return GetString(object, "effort", &out->effort);
}

std::shared_ptr<ReadOnlyTaskTool> NewReadOnlyTaskTool(std::shared_ptr<const TaskTool> task) {
  return std::make_shared<ReadOnlyTaskTool>(std::move(task));
}

std::string ReadOnlyTaskTool::Description() const {
  return "Spawn a read-only research sub-agent for a focused investigation. The sub-agent runs in an isolated, "
         "ephemeral session with read-only tools only; bash is wrapped to allow only plan-mode safe foreground "
         "commands. It cannot write files, install capabilities, mutate memory, run background jobs, "
         "continue/fork transcripts, or delegate to writer-capable agents. Read-only nested delegation may be "
         "available until max_subagent_depth is reached. Only its final answer is returned.";
}

std::string ReadOnlyTaskTool::Schema() const {
  Json properties = Json::object();
  properties["prompt"] = {{"type", "string"},
                          {"description",
                           "What the read-only sub-agent should investigate. Be specific about the evidence or "
                           "summary to return — the sub-agent does not see this conversation."}};
  properties["description"] = {{"type", "string"},
                               {"description",
                                "Short label for the read-only sub-task (3-7 words). Surfaced in the dispatch "
                                "line so the user sees what's running."}};
  properties["tools"] = {{"type", "array"},
                         {"items", {{"type", "string"}}},
                         {"description",
                          "Optional read-only tool whitelist. Writer, installer, memory mutation, background job, "
                          "and delegation tools are never exposed."}};
  properties["max_steps"] = {{"type", "integer"}, {"minimum", 1}, {"description", kSubagentMaxStepsDescription}};
  properties["model"] = {{"type", "string"}, {"description", kSubagentModelDescription}};
  properties["effort"] = {{"type", "string"}, {"description", kSubagentEffortDescription}};
  return MustMarshal(
      {{"type", "object"}, {"properties", properties}, {"required", Json::array({"prompt"})}});
}

tool::ExecuteResult ReadOnlyTaskTool::Execute(const Context& ctx, std::string_view args) const {
  if (!task_) return {"", Error::New("read_only_task is not configured")};
  auto answer = runReadOnly(*task_, ctx, args);
  if (!answer) return {"", answer.error()};
  return {*std::move(answer), {}};
}

// Delegates to the task tool, whose defaults runReadOnly also uses, so the profile shown matches
// the one requested for the run.
std::optional<event::Profile> ReadOnlyTaskTool::ResolveProfile(std::string_view args) const {
  if (!task_) return std::nullopt;
  return task_->ResolveProfile(args);
}

}  // namespace kestrune::agent
