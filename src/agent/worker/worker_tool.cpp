/*
 * Turns one JSON tool call from the model into an operation on persistent Workers and answers with
 * a JSON document. Execute hands the call to dispatch, which decodes the arguments, takes the
 * owner session from the context and branches on the action; the branch fills an Answer and
 * marshal renders it. Worker and queue state sits behind the store in runs_ and is looked up under
 * the owner session, while running work is reached through the jobs manager. A send must reserve
 * its worker through SubmitIdempotent before a job starts, and a reservation whose runtime cannot
 * be resolved is closed with FinishRun.
 */
#include "agent/worker/worker_tool.h"

#include <optional>
#include <utility>
#include <vector>

#include "agent/context_values.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "jobs/job_context.h"
#include "jobs/manager.h"
#include "tool/tool_args.h"

namespace kestrune::agent {

// One set of arguments serves every action, and a branch ignores the members it has no use for.
// Strings are kept as sent; trimming is left to dispatch and the branches.
struct WorkerTool::Params {
  std::string action;
  std::string worker_id;
  std::string queue_item_id;
  std::string label;
  std::string role;
  std::string access;
  std::vector<std::string> tools;
  // Starts at 0, below the schema's minimum of 1; create passes the value on to capabilityRegistry
  // unchanged.
  int64_t max_steps = 0;
  std::string model;
  std::string effort;
  std::string prompt;
  std::string description;
  std::string submission_id;
  bool include_archived = false;
};

// The answer; every member left out of the document when absent or empty.
struct WorkerTool::Answer {
  // Holds the full stored record. Private members are blanked only when marshal writes it, so a
  // branch can assign what the store returned.
  std::optional<PersistentWorker> worker;
  std::optional<std::vector<PersistentWorker>> workers;  // present, maybe empty, for list
  // Set by queue_list even when the queue has no items, so the model gets an empty array instead
  // of a missing key.
  std::optional<std::vector<WorkerQueuedAssignment>> queue;
  std::optional<WorkerQueuedAssignment> queue_item;
  std::string queue_item_id;
  // Counts from 1 for a queued send, which leaves 0 free to mean "no position".
  int64_t queue_position = 0;
  std::optional<WorkerQueueSummary> queue_summary;
  std::string job_id;
  std::string output;
  std::string message;
  bool deduplicated = false;
};

namespace {

using tool::argsError;

// Stops at the first member that cannot be read, so a bad value fails the call even when the
// chosen action would not use that member. Whether the action exists is not checked here but at
// the end of dispatch.
Error decodeParams(std::string_view raw, auto* p) {
  Json json = TRY(tool::parseToolArgs(raw));
  TRY(argsError(GetString(json, "action", &p->action)));
  TRY(argsError(GetString(json, "worker_id", &p->worker_id)));
  TRY(argsError(GetString(json, "queue_item_id", &p->queue_item_id)));
  TRY(argsError(GetString(json, "label", &p->label)));
  TRY(argsError(GetString(json, "role", &p->role)));
  TRY(argsError(GetString(json, "access", &p->access)));
  TRY(argsError(GetStrings(json, "tools", &p->tools)));
  TRY(argsError(GetInt(json, "max_steps", &p->max_steps)));
  TRY(argsError(GetString(json, "model", &p->model)));
  TRY(argsError(GetString(json, "effort", &p->effort)));
  TRY(argsError(GetString(json, "prompt", &p->prompt)));
  TRY(argsError(GetString(json, "description", &p->description)));
  TRY(argsError(GetString(json, "submission_id", &p->submission_id)));
  TRY(argsError(GetBool(json, "include_archived", &p->include_archived)));
  return {};
}

// What the model sees of a worker: no version, owner, workspace, run token,
// submission ids or process identity.
Json displayed(PersistentWorker worker) {
  // The parameter is a copy, so blanking it leaves the caller's record intact. A member added to
  // PersistentWorker that the model must not see has to be blanked here too.
  worker.version = 0;
  worker.owner_session.clear();
  worker.workspace_root.clear();
  worker.active_run_token.clear();
  worker.active_submission_id.clear();
  worker.active_run_owner = {};
  worker.recent_submission_ids.clear();
  return worker;
}

// Hides the submission id and run token of a queue item. Its own id stays, because queue_update,
// queue_cancel and queue_retry need it to name the item.
Json displayed(WorkerQueuedAssignment item) {
  item.submission_id.clear();
  item.run_token.clear();
  return item;
}

// Overload resolution on the element type picks the matching displayed, so workers and queue items
// share this loop.
template <class T>
Json displayedList(const std::vector<T>& items) {
  // Starting from an array makes empty input come out as an empty list.
  Json list = Json::array();
  for (const T& item : items) list.push_back(displayed(item));
  return list;
}

}  // namespace

// Does not check its arguments: a missing store, task or transcripts shows up as an error on each
// call, in dispatch.
std::shared_ptr<WorkerTool> NewWorkerTool(WorkerStore store, std::shared_ptr<const TaskTool> task) {
  return std::make_shared<WorkerTool>(std::move(store), std::move(task));
}

// The action names stand in three separate places: this text, the enum in Schema and the
// comparisons in dispatch. A new action has to be added to each.
std::string WorkerTool::Description() const {
  return "Create and manage persistent named Workers for this conversation. Workers keep a stable identity and "
         "transcript across turns, run assignments as session-owned background jobs, and use an explicit "
         "read_only or writer capability profile. A bounded private FIFO queues follow-up sends while a Worker is "
         "busy. Interrupted queued work never replays without an explicit retry. Actions: create, list, status, "
         "send, stop, archive, restore, queue_list, queue_update, queue_cancel, queue_retry, queue_resume.";
}

std::string WorkerTool::Schema() const {
  auto text = [](std::string_view description) { return Json{{"type", "string"}, {"description", description}}; };
  Json properties = Json::object();
  properties["action"] = {{"type", "string"},
                          {"enum", Json::array({"create", "list", "status", "send", "stop", "archive", "restore",
                                                "queue_list", "queue_update", "queue_cancel", "queue_retry",
                                                "queue_resume"})},
                          {"description", "Worker lifecycle or private queue action."}};
  properties["worker_id"] = text("Stable wk_... Worker ID for status, send, stop, archive, or restore.");
  properties["queue_item_id"] =
      text("Stable wq_... queue item ID for queue_update, queue_cancel, or queue_retry.");
  properties["label"] = text("Short unique Worker label for create.");
  properties["role"] = text("Stable responsibility/persona for create.");
  properties["access"] = {{"type", "string"},
                          {"enum", Json::array({"read_only", "writer"})},
                          {"description", "Capability boundary for create. Defaults to read_only."}};
  properties["tools"] = {{"type", "array"},
                         {"items", {{"type", "string"}}},
                         {"description",
                          "Optional explicit tool whitelist for create. Every name must exist and be allowed by the "
                          "selected access boundary."}};
  properties["max_steps"] = {
      {"type", "integer"},
      {"minimum", 1},
      {"description", "Optional per-assignment step cap for create. Cannot exceed a finite parent cap."}};
  properties["model"] = text("Optional configured model override for create.");
  properties["effort"] = text("Optional reasoning effort override for create.");
  properties["prompt"] =
      text("Assignment for send. The Worker continues its prior successful transcript when compatible.");
  properties["description"] = text("Short assignment label for send.");
  properties["submission_id"] =
      text("Optional idempotency key for send. Reusing it returns the original active, queued, or recently "
           "completed submission without executing twice.");
  properties["include_archived"] = {{"type", "boolean"}, {"description", "Include archived Workers when listing."}};
  // Only action is required, because the other members depend on it: list needs none, while send
  // needs worker_id and prompt and checks both itself.
  return MustMarshal({{"type", "object"}, {"properties", properties}, {"required", Json::array({"action"})}});
}

// The answer as the model reads it: two-space indented, keys in a fixed order.
Result<std::string> WorkerTool::marshal(const Answer& a) {
  // Optionals are tested for presence, strings for content: an empty workers list is still
  // written, but an empty output or message drops its key.
  Json j = Json::object();
  if (a.worker) j["worker"] = displayed(*a.worker);
  if (a.workers) j["workers"] = displayedList(*a.workers);
  if (a.queue) j["queue"] = displayedList(*a.queue);
  if (a.queue_item) j["queueItem"] = displayed(*a.queue_item);
  if (!a.queue_item_id.empty()) j["queueItemId"] = a.queue_item_id;
  if (a.queue_position != 0) j["queuePosition"] = a.queue_position;
  if (a.queue_summary) j["queueSummary"] = *a.queue_summary;
  if (!a.job_id.empty()) j["jobId"] = a.job_id;
  if (!a.output.empty()) j["output"] = a.output;
  if (!a.message.empty()) j["message"] = a.message;
  if (a.deduplicated) j["deduplicated"] = true;
  return MarshalIndent(j, "", "  ");
}

// A failed dispatch yields empty output with the error, so a partly filled Answer never reaches
// the model.
tool::ExecuteResult WorkerTool::Execute(const Context& ctx, std::string_view raw) const {
  auto answer = dispatch(ctx, raw);
  if (!answer) return {"", answer.error()};
  return tool::executeResult(marshal(*answer));
}

// Checks the runtime, then the arguments, then the owner, all before the first store operation, so
// a call rejected here changes nothing.
Result<WorkerTool::Answer> WorkerTool::dispatch(const Context& ctx, std::string_view raw) const {
  if (!runs_.store() || !runs_.task() || !runs_.task()->transcripts())
    return Fail(Error::New("persistent Worker runtime is unavailable"));
  Params p;
  TRY(decodeParams(raw, &p));
  const std::string owner = ParentSession(ctx);
  if (owner.empty()) return Fail(Error::New("persistent Workers require an active saved conversation"));
  const WorkerStore& store = runs_.store();
  // Matching ignores case and surrounding blanks: " Create " selects create. The error for an
  // unknown action quotes the text as it was sent.
  const std::string action = strings::ToLower(strings::TrimSpace(p.action));
  const std::string id = strings::Trimmed(p.worker_id);
  const std::string item_id = strings::Trimmed(p.queue_item_id);
  Answer a;
  if (action == "create") return create(p, owner);
  if (action == "list") {
    a.workers = TRY(store.List(owner, p.include_archived));
    return a;
  }
  if (action == "status") return status(ctx, id, owner);
  if (action == "send") return send(ctx, p, owner);
  if (action == "stop") return stop(ctx, id, owner);
  if (action == "archive") {
    a.worker = TRY(store.Archive(owner, id));
    a.message = "Worker archived.";
    return a;
  }
  if (action == "restore") {
    a.worker = TRY(store.Restore(owner, id));
    a.message = "Worker restored and ready for assignments.";
    return a;
  }
  if (action == "queue_list") {
    a.queue = TRY(store.ListQueue(owner, id));
    return a;
  }
  if (action == "queue_update") {
    a.queue_item = TRY(store.UpdateQueued(owner, id, item_id, p.prompt, p.description));
    a.message = "Queued assignment updated.";
    return a;
  }
  if (action == "queue_cancel") {
    a.queue_item = TRY(store.CancelQueued(owner, id, item_id));
    a.message = "Queued assignment cancelled.";
    return a;
  }
  if (action == "queue_retry") {
    a.queue_item = TRY(store.RetryQueued(owner, id, item_id));
    a.message = "Queued assignment is pending again. Use queue_resume to run it.";
    return a;
  }
  // The other queue actions only go to the store; this one also takes the context, because it
  // starts a job.
  if (action == "queue_resume") return queueResume(ctx, id, owner);
  return Fail(Errorf("unsupported worker action %q", p.action));
}

// Capabilities are resolved before the store is touched, so a rejected access mode, tool or step
// cap leaves no worker behind.
Result<WorkerTool::Answer> WorkerTool::create(const Params& p, std::string_view owner) const {
  WorkerCapabilityCheck check =
      TRY(runs_.capabilityRegistry(1, strings::Trimmed(p.access), p.tools, p.max_steps, p.model, p.effort));
  // Initialised by position: the order must follow the members of WorkerCreateRequest. Several are
  // strings, so a swapped pair could compile and store the wrong values.
  WorkerCreateRequest request{std::string(owner), p.label, p.role, runs_.task()->workspaceRoot(),
                           std::move(check.profile)};
  Answer a;
  a.worker = TRY(runs_.store().Create(request));
  a.message = "Worker created. Use worker send with its worker_id to assign work.";
  return a;
}

Result<WorkerTool::Answer> WorkerTool::status(const Context& ctx, std::string_view id, std::string_view owner) const {
  Answer a;
  PersistentWorker worker = TRY(runs_.store().Get(owner, id));
  // A queue that cannot be read shows as none rather than hiding the worker.
  auto summary = runs_.store().QueueSummary(owner, worker.id);
  a.queue_summary = summary ? *summary : WorkerQueueSummary{};
  std::shared_ptr<jobs::Manager> manager = jobs::FromContext(ctx);
  // Job output is an extra. With no active job, no manager in the context or no job found, status
  // still succeeds and just omits it.
  if (!worker.active_job_id.empty() && manager) {
    jobs::OutputRead read = manager->OutputForSession(owner, worker.active_job_id);
    if (read.found) a.output = std::move(read.text);
  }
  // Moved last, since the id and active job id are read from it above.
  a.worker = std::move(worker);
  return a;
}

// SubmitIdempotent settles which of three ways a send ends: placed in the queue, recognised as a
// repeat, or granted a reservation. Only the last goes on to start a job.
Result<WorkerTool::Answer> WorkerTool::send(const Context& ctx, const Params& p, std::string_view owner) const {
  const std::string id = strings::Trimmed(p.worker_id);
  const std::string prompt = strings::Trimmed(p.prompt);
  if (id.empty()) return Fail(Error::New("worker_id is required for send"));
  if (prompt.empty()) return Fail(Error::New("prompt is required for send"));
  const WorkerStore& store = runs_.store();
  PersistentWorker worker = TRY(store.Get(owner, id));
  // Obtained before submitting, so a context that cannot run jobs fails while nothing is reserved
  // or queued.
  std::shared_ptr<jobs::Manager> manager = TRY(runs_.workerJobManager(ctx, owner));

  // Without a key of its own a send is keyed by its tool call, so a replayed call
  // cannot run the assignment twice.
  std::string submission_id = strings::Trimmed(p.submission_id);
  // A key given by the caller wins. If the call id cannot be normalised, the key stays empty and
  // the send proceeds without one.
  if (submission_id.empty()) {
    CallContextResult call = CallContext(ctx);
    if (!call.parent_call_id.empty()) submission_id = normalizeWorkerSubmissionID(call.parent_call_id).value_or("");
  }
  WorkerSubmission sub = TRY(store.SubmitIdempotent(owner, worker.id, prompt, p.description, submission_id));

  Answer a;
  // Tested before the plain repeat below, because a repeat can still be waiting in the queue, and
  // then the answer should carry its item id and position.
  if (sub.queued) {
    a.queue_item_id = sub.queue_item.id;
    // Position 0 becomes 1; left at 0, it would be dropped by marshal.
    a.queue_position = sub.queue_position + 1;
    a.deduplicated = sub.deduplicated;
    if (sub.deduplicated) {
      a.message = "This submission was already present in the private FIFO queue; no duplicate was added.";
    } else if (sub.worker.status == kWorkerRunning) {
      a.message = "Worker is busy; the assignment was added to its private FIFO queue.";
    } else {
      a.message =
          "Worker has a paused private queue; the assignment was appended. Resolve the queue head, then use "
          "queue_resume.";
    }
    a.worker = std::move(sub.worker);
    return a;
  }
  if (sub.deduplicated) {
    // The job id is given only when the repeated submission is the one active now. If "a" is
    // repeated while the worker runs "b", the answer has no job id rather than that of "b".
    if (!submission_id.empty() && submission_id == sub.worker.active_submission_id) a.job_id = sub.worker.active_job_id;
    a.deduplicated = true;
    a.message = "This submission was already accepted; no duplicate execution was started.";
    a.worker = std::move(sub.worker);
    return a;
  }

  // Not wrapped in TRY: an early return here would skip the release of the reservation below.
  auto runtime = runs_.resolveRunRuntime(ctx, owner, manager, sub.worker);
  if (!runtime) {
    // The worker was reserved for this send; it must not stay "running" without a job.
    Error finished =
        ErrorOf(store.FinishRun(owner, sub.worker.id, sub.run_token, kWorkerFailed, sub.worker.transcript_ref));
    // Both errors are joined, so a failed release does not hide why the runtime could not be
    // resolved.
    return Fail(Join({runtime.error(), std::move(finished)}));
  }
  WorkerStarted started =
      TRY(runs_.startReservedAssignment(*runtime, {sub.worker, sub.run_token, prompt, p.description, ""}));
  a.worker = std::move(started.worker);
  a.job_id = std::move(started.job_id);
  a.message =
      "Worker assignment started in the background. Successful completion automatically starts the next private "
      "queued assignment.";
  return a;
}

Result<WorkerTool::Answer> WorkerTool::stop(const Context& ctx, std::string_view id, std::string_view owner) const {
  const WorkerStore& store = runs_.store();
  PersistentWorker worker = TRY(store.Get(owner, id));
  if (worker.status != kWorkerRunning) return Fail(Errorf("worker %q is not running", worker.id));
  // A worker can be running before its job id is recorded. There is nothing to kill in that
  // window, so the caller is told to retry.
  if (worker.active_job_id.empty())
    return Fail(Errorf("worker %q has not attached its background job yet; retry stop", worker.id));
  std::shared_ptr<jobs::Manager> manager = jobs::FromContext(ctx);
  if (!manager) return Fail(Error::New("background Worker control is unavailable in this context"));

  Answer a;
  a.job_id = worker.active_job_id;
  // The job is killed before the interruption is recorded, so the record does not say interrupted
  // while the job has yet to be told to stop.
  if (manager->KillForSession(owner, a.job_id)) {
    auto interrupted = store.Interrupt(owner, worker.id);
    if (interrupted) {
      a.worker = std::move(interrupted->worker);
    } else {
      // The killed job may have recorded the interruption first.
      auto again = store.Get(owner, worker.id);
      // Only a status of interrupted counts as success here; otherwise the error from Interrupt is
      // returned, along with that of the second read if it failed too.
      if (!again || again->status != kWorkerInterrupted)
        return Fail(Join({interrupted.error(), ErrorOf(again)}));
      a.worker = *std::move(again);
    }
    a.message = "Worker stop requested; its current assignment is interrupted.";
    return a;
  }
  // The job was no longer there to kill, so the record read at the start may be stale; it is read
  // again to show how the assignment ended.
  auto again = store.Get(owner, worker.id);
  if (!again)
    return Fail(Join({Errorf("worker %q job %q is no longer running", worker.id, a.job_id), again.error()}));
  a.worker = *std::move(again);
  a.message = "Worker assignment had already finished before the stop request.";
  return a;
}

// Manager and runtime are resolved before startQueuedAssignment takes an item. A failure in either
// leaves the queue as it was, so no FinishRun is needed here as it is in send.
Result<WorkerTool::Answer> WorkerTool::queueResume(const Context& ctx, std::string_view id,
                                                   std::string_view owner) const {
  if (id.empty()) return Fail(Error::New("worker_id is required for queue_resume"));
  PersistentWorker worker = TRY(runs_.store().Get(owner, id));
  std::shared_ptr<jobs::Manager> manager = TRY(runs_.workerJobManager(ctx, owner));
  workerRunRuntime runtime = TRY(runs_.resolveRunRuntime(ctx, owner, manager, worker));
  WorkerStarted started = TRY(runs_.startQueuedAssignment(id, runtime));
  Answer a;
  a.worker = std::move(started.worker);
  a.job_id = std::move(started.job_id);
  a.message = "The private queue resumed. Successful completion automatically starts the next queued assignment.";
  return a;
}

}  // namespace kestrune::agent
