/*
 * Carries a reserved assignment from the worker record to a background job and its outcome back
 * again. A runtime is resolved first, then the starter prepares a transcript, starts the job and
 * attaches it to the record, while the job runs the sub-session, saves the transcript and waits
 * for the starter's answer. Exactly one side ends the reservation: the starter when anything fails
 * up to the attachment, the job after that. After a clean success the job takes the head of the
 * worker's queue and sends it down the same path with the same runtime.
 */
#include "agent/worker/worker_run.h"

#include <exception>
#include <utility>

#include "agent/context_values.h"
#include "agent/subagent/registry.h"
#include "agent/subagent/run_reference.h"
#include "agent/subagent/run_sink.h"
#include "base/channel.h"
#include "base/format.h"
#include "base/strings.h"
#include "jobs/job_context.h"
#include "jobs/manager.h"

namespace kestrune::agent {

namespace {

Error unavailableExecution() { return Error::New("background Worker execution is unavailable in this context"); }

}  // namespace

// The starter's answer to its job: whether the job was recorded on the worker. It
// is given exactly once, without waiting, and the job reads it before it finishes
// the reservation, so a follow-up never starts before the finished job was recorded
// and never after a failed attachment.
struct WorkerRuns::Attachment {
  // Shared because the struct is copied into the job's closure, and both copies must reach the
  // same channel. The capacity of one lets the starter leave its answer and go on even when the
  // job is still busy and not yet waiting.
  std::shared_ptr<Channel<bool>> answer = std::make_shared<Channel<bool>>(1);

  void Give(bool attached) const { (void)answer->Send(Context::Background(), attached); }
  bool Wait() const {
    // Waits on the background context rather than the job's own: a killed job must still learn who
    // ends the reservation, and a cancelled context could cut that wait short. A receive that
    // fails counts as "not attached".
    auto got = answer->RecvResult(Context::Background());
    return got && *got;
  }
};

// Any access other than writer gets the read-only prompt, so an empty or unknown value falls on
// the restricted side, and the base prompt is then ignored. For a writer, a base prompt of blanks
// only trims to nothing and is replaced by the default one.
std::string workerSystemPrompt(std::string_view base_prompt, const PersistentWorker& worker) {
  std::string prompt;
  if (worker.capability.access != kWorkerWriter) {
    prompt = kReadOnlyTaskSystemPrompt;
  } else {
    prompt = std::string(strings::TrimSpace(base_prompt));
    if (prompt.empty()) prompt = kTaskSystemPrompt;
  }
  prompt += Sprintf(
      "\n\nYou are a persistent Kestrune Worker with stable identity %s and label %q. Continue prior context when "
      "present and focus on assignments within your capability profile.",
      worker.id, worker.label);
  if (!worker.role.empty()) prompt += "\nYour assigned role: " + worker.role;
  return prompt;
}

std::string formatWorkerRunResult(std::string_view answer, const SubagentRun* run, bool failed,
                                  const PersistentWorker& worker) {
  return Sprintf("Worker: %s (%s)\n", worker.id, worker.label) + FormatSubagentRunResult(answer, run, failed);
}

Result<WorkerCapabilityCheck> WorkerRuns::capabilityRegistry(int64_t depth, std::string_view access,
                                                             const std::vector<std::string>& tools,
                                                             int64_t max_steps, std::string_view model,
                                                             std::string_view effort) const {
  std::shared_ptr<tool::Registry> parent = task_ ? task_->parentRegistry() : nullptr;
  if (!parent) return Fail(Error::New("Worker tool registry is unavailable"));
  WorkerCapabilityProfile profile = TRY(normalizeWorkerCapability(access, tools, max_steps, model, effort));
  // The parent registry is non-null only when task_ is set, so task_ can be dereferenced from here
  // on.
  auto cap = effectiveSubagentMaxSteps(profile.max_steps, task_->config().max_steps);
  if (!cap) return Fail(Errorf("Worker capability: %w", cap.error()));
  // The first of two checks on the requested names: this one catches tools the parent does not
  // have at all, so the message differs from that of a tool which exists but is refused by the
  // boundary. An empty list passes both.
  for (const std::string& name : profile.tools) {
    if (!parent->Get(name)) return Fail(Errorf("Worker tool %q is not available", name));
  }
  const int64_t limit = task_->maxDepth();
  std::shared_ptr<tool::Registry> registry =
      profile.access == kWorkerReadOnly
          ? ReadOnlySubagentToolRegistryForDepth(parent, profile.tools, depth, limit, task_->workspaceRoot())
          : SubagentToolRegistryForDepth(parent, profile.tools, depth, limit);
  // The registry builders may leave out a requested tool because of the access or the depth.
  // Comparing the result with the request turns such a gap into an error; otherwise the worker
  // would start without a tool it was promised.
  for (const std::string& name : profile.tools) {
    if (!registry->Get(name))
      return Fail(Errorf("Worker tool %q is not allowed by the %s capability boundary", name, profile.access));
  }
  // Callers get the effective cap in place of the requested one, and resolveRunRuntime copies it
  // into the runtime as the step limit of the run.
  profile.max_steps = *cap;
  return WorkerCapabilityCheck{std::move(registry), std::move(profile)};
}

Result<std::shared_ptr<jobs::Manager>> WorkerRuns::workerJobManager(const Context& ctx,
                                                                    std::string_view owner) const {
  std::shared_ptr<jobs::Manager> manager = jobs::FromContext(ctx);
  if (!manager) return Fail(unavailableExecution());
  std::string session = jobs::SessionFromContext(ctx);
  // An empty session is refused on its own, since it would otherwise equal a blank owner. Only the
  // owner is trimmed: " s1 " matches the session "s1".
  if (session.empty() || session != strings::TrimSpace(owner))
    return Fail(Error::New("background Worker session does not match the active conversation"));
  return manager;
}

Result<workerRunRuntime> WorkerRuns::resolveRunRuntime(const Context& ctx, std::string_view owner,
                                                       const std::shared_ptr<jobs::Manager>& manager,
                                                       const PersistentWorker& worker) const {
  if (!task_) return Fail(Error::New("Worker tool registry is unavailable"));
  const int64_t depth = TRY(task_->nextSubagentDepth(ctx));
  const WorkerCapabilityProfile& stored = worker.capability;
  // The stored capability is checked again for every resolved runtime, because the parent's tools
  // and the depth of this call may differ from those at the worker's creation. A tool that has
  // gone since then fails here, before a transcript or job exists.
  WorkerCapabilityCheck check =
      TRY(capabilityRegistry(depth, stored.access, stored.tools, stored.max_steps, stored.model, stored.effort));
  SubagentIdentity profile = task_->effectiveProfile(check.profile.model, check.profile.effort);
  auto provider = task_->resolveSubSessionRuntime(profile.model, profile.effort);
  if (!provider) return Fail(Errorf("Worker profile: %w", provider.error()));
  CallContextResult call = CallContext(ctx);

  workerRunRuntime runtime;
  runtime.owner = std::string(owner);
  runtime.manager = manager.get();
  runtime.childDepth = depth;
  runtime.subReg = std::move(check.registry);
  runtime.maxSteps = check.profile.max_steps;
  // Moved only now, after resolveSubSessionRuntime has read both values; the same references later
  // give the transcript its identity.
  runtime.modelRef = std::move(profile.model);
  runtime.effortRef = std::move(profile.effort);
  runtime.provider = *std::move(provider);
  runtime.parentToolCallID = call.parent_call_id;
  // A call without a sink gets the discarding one, so the sub-session is handed a sink in either
  // case. Queued follow-ups reuse this runtime and so report under the same parent call.
  runtime.nestedSink = call.found && call.sink ? subSinkFor(call.parent_call_id, call.sink) : event::Discard();
  return runtime;
}

Result<SubagentRun> WorkerRuns::prepareTranscript(const workerRunRuntime& runtime,
                                                  const PersistentWorker& worker) const {
  SubagentIdentity identity = task_->effectiveIdentity(runtime.modelRef, runtime.effortRef);
  SubagentRequest request{std::string(kWorkerJobKind),
                       worker.id,
                       worker.workspace_root,
                       runtime.owner,
                       runtime.parentToolCallID,
                       workerSystemPrompt(task_->sysPrompt(), worker),
                       runtime.subReg,
                       identity.model,
                       identity.effort};
  const SubagentStore& transcripts = task_->transcripts();
  // An empty reference means no transcript was recorded for the worker yet. When there is one but
  // its metadata cannot be loaded, the error below stops the start instead of silently dropping
  // the earlier context.
  if (worker.transcript_ref.empty()) return transcripts.PrepareFresh(request);
  SubagentMeta meta = TRY(transcripts.LoadMeta(worker.transcript_ref));
  // Only a completed transcript goes on; after a failed or interrupted run the
  // worker starts over.
  if (meta.status == kSubagentCompleted) return transcripts.PrepareContinue(worker.transcript_ref, request);
  return transcripts.PrepareFresh(request);
}

// The token goes along so that the store can refuse a run that is no longer the active one; the
// refusal comes back as an error, which runJob weighs with runEnded.
Error WorkerRuns::finishReservation(const workerRunRuntime& runtime, const workerRunReservation& reservation,
                                    std::string_view status, std::string_view transcript_ref) const {
  const std::string& id = reservation.worker.id;
  if (!reservation.queueID.empty()) {
    auto finished = store_.FinishQueuedRun(runtime.owner, id, reservation.queueID, reservation.runToken, status,
                                           transcript_ref);
    return ErrorOf(finished);
  }
  auto finished = store_.FinishRun(runtime.owner, id, reservation.runToken, status, transcript_ref);
  return ErrorOf(finished);
}

// Whether the reservation's run was ended by someone else: a stop records the
// interruption of the job it kills too, and whichever comes second finds it ended.
bool WorkerRuns::runEnded(const workerRunRuntime& runtime, const workerRunReservation& reservation) const {
  // When the record cannot be read the answer is false, so the caller keeps reporting its own
  // error.
  auto worker = store_.Get(runtime.owner, reservation.worker.id);
  return worker && worker->active_run_token != reservation.runToken;
}

Result<WorkerStarted> WorkerRuns::startReservedAssignment(const workerRunRuntime& runtime,
                                                          const workerRunReservation& reservation) const {
  const PersistentWorker& worker = reservation.worker;
  // Until the job exists, a failure must end the reservation here, or the worker would stay
  // running with nobody to finish it. It passes the worker's previous transcript reference, not
  // that of the run just prepared, and joins both errors if the finish fails too.
  auto failBeforeStart = [&](Error err) -> Result<WorkerStarted> {
    return Fail(Join({std::move(err), finishReservation(runtime, reservation, kWorkerFailed, worker.transcript_ref)}));
  };
  jobs::Manager* manager = runtime.manager;
  if (!manager || !task_) return failBeforeStart(unavailableExecution());
  auto prepared = prepareTranscript(runtime, worker);
  if (!prepared) return failBeforeStart(prepared.error());
  // Shared with the job's closure, which keeps it alive while runJob works through a plain
  // pointer.
  auto run = std::make_shared<SubagentRun>(*std::move(prepared));
  if (Error err = task_->transcripts().MarkRunning(run.get())) {
    run->Release();
    return failBeforeStart(std::move(err));
  }
  std::string label(strings::TrimSpace(reservation.label));
  if (label.empty()) label = worker.label;
  // Copied before the job starts: from then on the job may change and release the run while this
  // function is still attaching it.
  const std::string ref = run->ref;

  Attachment attachment;
  jobs::JobPtr job = manager->StartForSession(
      runtime.owner, kWorkerJobKind, label,
      [self = *this, runtime, reservation, run, attachment](const Context& job_ctx,
                                                            const std::shared_ptr<proc::Writer>&) {
        return self.runJob(job_ctx, runtime, reservation, run.get(), attachment);
      });
  auto attached = store_.AttachRun(runtime.owner, worker.id, reservation.runToken, job->ID(), ref);
  if (attached) {
    attachment.Give(true);
    return WorkerStarted{job->ID(), *std::move(attached)};
  }
  // The answer comes before the kill and the finish, so the job sees that it has no attachment and
  // returns without touching the reservation, which is ended here as interrupted.
  attachment.Give(false);
  manager->KillForSession(runtime.owner, job->ID());
  return Fail(Join({attached.error(), finishReservation(runtime, reservation, kWorkerInterrupted, ref)}));
}

jobs::JobOutcome WorkerRuns::runJob(const Context& ctx, const workerRunRuntime& runtime,
                                    const workerRunReservation& reservation, SubagentRun* run,
                                    const Attachment& attachment) const {
  const SubagentStore& transcripts = task_->transcripts();
  const PersistentWorker& worker = reservation.worker;
  jobs::JobOutcome out;
  std::string_view status = kWorkerDone;
  try {
    TaskTool::SubSession sub{runtime.subReg, runtime.nestedSink, runtime.maxSteps, runtime.provider, run->session,
                             runtime.childDepth};
    auto answer = task_->runSubSession(ctx, reservation.prompt, sub);
    if (!answer) {
      // A cancelled job context separates a stop from a real failure; it decides both the worker's
      // status and how the transcript is marked.
      const bool killed = ctx.Done();
      status = killed ? kWorkerInterrupted : kWorkerFailed;
      Error saved = killed ? transcripts.SaveInterrupted(run) : transcripts.SaveFailed(run);
      out = {formatWorkerRunResult("", run, true, worker), Join({answer.error(), std::move(saved)})};
    } else if (Error saved = transcripts.SaveCompleted(run)) {
      // The answer exists but its transcript could not be saved, so the run counts as failed while
      // the text still carries the answer. Recording it as done would let a follow-up build on
      // context that was not kept.
      status = kWorkerFailed;
      out = {formatWorkerRunResult(*answer, run, true, worker), Join({std::move(saved), transcripts.SaveFailed(run)})};
    } else {
      out = {formatWorkerRunResult(*answer, run, false, worker), {}};
    }
  } catch (const std::exception& e) {
    // Turning the exception into a failed outcome lets the steps below still release the
    // transcript and finish the reservation.
    status = kWorkerFailed;
    out = {formatWorkerRunResult("", run, true, worker), Join({jobs::PanicError(e.what()), transcripts.SaveFailed(run)})};
  }
  // The transcript is saved; a follow-up continues it and takes the same lock.
  run->Release();
  // Without an attachment the starter has finished the reservation already.
  if (!attachment.Wait()) return out;
  if (Error finished = finishReservation(runtime, reservation, status, run->ref)) {
    // The usual case: Interrupt ends the run on the record, the job is killed, and its own finish
    // is refused as stale. That error is expected and dropped; with another status, or while the
    // token still matches, it is reported.
    if (!(status == kWorkerInterrupted && runEnded(runtime, reservation)))
      out.err = Join({std::move(out.err), std::move(finished)});
    return out;
  }
  // A killed or torn-down job leaves the queue as it is, even when its own run had
  // completed: a stop must not be followed by the next assignment.
  if (status != kWorkerDone || out.err || ctx.Done()) return out;
  auto next = startNextQueuedAssignment(worker.id, runtime);
  if (!next) {
    // Only the text mentions this failure. out.err stays empty because the assignment of this job
    // itself succeeded.
    out.result += "\n\nQueued follow-up was preserved but could not be started automatically: " + next.error().Text();
  } else if (!next->empty()) {
    out.result += "\n\nStarted the next private queued assignment as background job " + *next + ".";
  }
  return out;
}

Result<WorkerStarted> WorkerRuns::startQueuedAssignment(std::string_view worker_id,
                                                        const workerRunRuntime& runtime) const {
  WorkerQueuedRunStart begun = TRY(store_.BeginQueuedRun(runtime.owner, worker_id));
  // The values follow the field order of workerRunReservation. The item's id lands in queueID,
  // which later sends finishReservation down the queued path.
  return startReservedAssignment(runtime, {std::move(begun.worker), std::move(begun.run_token),
                                           std::move(begun.item.prompt), std::move(begun.item.description),
                                           std::move(begun.item.id)});
}

Result<std::string> WorkerRuns::startNextQueuedAssignment(std::string_view worker_id,
                                                          const workerRunRuntime& runtime) const {
  std::vector<WorkerQueuedAssignment> queue = TRY(store_.ListQueue(runtime.owner, worker_id));
  // Only the head counts: if it is not pending, a pending item behind it is not started, which
  // keeps the queue in order.
  if (queue.empty() || queue.front().state != kQueuePending) return std::string();
  WorkerStarted started = TRY(startQueuedAssignment(worker_id, runtime));
  return std::move(started.job_id);
}

}  // namespace kestrune::agent
