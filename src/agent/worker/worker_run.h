// How one assignment of a persistent worker runs: the check of the worker's
// capability and the registry it gets, everything a run needs resolved once per
// send, the choice between continuing the worker's transcript and starting a new
// one, its system prompt, and the background job that runs the assignment, records
// its outcome on the worker and, after a success, starts the next pending item of
// the worker's queue.
//
//   WorkerRuns runs{store, task};
//   auto manager = TRY(runs.workerJobManager(ctx, owner));
//   auto runtime = TRY(runs.resolveRunRuntime(ctx, owner, manager, worker));
//   auto started = TRY(runs.startReservedAssignment(runtime, {worker, token, prompt, label, ""}));
//
// A run's outcome belongs to its job: the job finishes the reservation only once the
// starter has recorded the job on the worker, so a job that ends quickly never races
// the attachment, and a send reports the job that really ran the assignment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/subagent/task_tool.h"
#include "agent/worker/worker_store.h"
#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"
#include "tool/registry.h"

namespace kestrune::jobs {
class Manager;
struct JobOutcome;
}

namespace kestrune::agent {

inline constexpr std::string_view kWorkerJobKind = "worker";

// Everything a run needs, resolved once per send or queue_resume and reused by every
// queued assignment that follows on its own.
struct workerRunRuntime {
  std::string owner;
  // Not owned: the call that resolves the runtime holds the manager, and a job that
  // carries it runs on one of the manager's tasks, which the manager outlives. An
  // owning reference in a job could be the last one, and a manager released inside
  // one of its own jobs would wait for that job to end.
  jobs::Manager* manager = nullptr;
  int64_t childDepth = 0;
  std::shared_ptr<tool::Registry> subReg;
  int64_t maxSteps = 0;
  std::string modelRef;
  std::string effortRef;
  SubagentRuntime provider;  // provider, prices, context window
  std::string parentToolCallID;
  event::SinkPtr nestedSink;
};

// One assignment about to start.
struct workerRunReservation {
  PersistentWorker worker;
  std::string runToken;
  std::string prompt;
  std::string label;    // the assignment's description
  std::string queueID;  // empty for an assignment started directly by send
};

struct WorkerCapabilityCheck {
  std::shared_ptr<tool::Registry> registry;
  WorkerCapabilityProfile profile;  // normalised, with the effective step cap
};

struct WorkerStarted {
  std::string job_id;
  PersistentWorker worker;
};

// The run operations of the worker tool; a cheap value (a store handle and the task
// tool) that each job carries a copy of.
class WorkerRuns {
 public:
  WorkerRuns() = default;
  WorkerRuns(WorkerStore store, std::shared_ptr<const TaskTool> task)
      : store_(std::move(store)), task_(std::move(task)) {}

  const WorkerStore& store() const { return store_; }
  const std::shared_ptr<const TaskTool>& task() const { return task_; }

  Result<WorkerCapabilityCheck> capabilityRegistry(int64_t depth, std::string_view access,
                                                   const std::vector<std::string>& tools, int64_t max_steps,
                                                   std::string_view model, std::string_view effort) const;
  // The session's job manager for a call of the owner's conversation.
  Result<std::shared_ptr<jobs::Manager>> workerJobManager(const Context& ctx, std::string_view owner) const;
  Result<workerRunRuntime> resolveRunRuntime(const Context& ctx, std::string_view owner,
                                             const std::shared_ptr<jobs::Manager>& manager,
                                             const PersistentWorker& worker) const;
  Result<WorkerStarted> startReservedAssignment(const workerRunRuntime& runtime,
                                                const workerRunReservation& reservation) const;
  Result<WorkerStarted> startQueuedAssignment(std::string_view worker_id, const workerRunRuntime& runtime) const;
  // The job id of the follow-up it started, or "" when the head is not pending.
  Result<std::string> startNextQueuedAssignment(std::string_view worker_id, const workerRunRuntime& runtime) const;

 private:
  struct Attachment;
  Result<SubagentRun> prepareTranscript(const workerRunRuntime& runtime, const PersistentWorker& worker) const;
  // Ends the reservation: the queued run's for a queue item, the direct run's otherwise.
  Error finishReservation(const workerRunRuntime& runtime, const workerRunReservation& reservation,
                          std::string_view status, std::string_view transcript_ref) const;
  bool runEnded(const workerRunRuntime& runtime, const workerRunReservation& reservation) const;
  jobs::JobOutcome runJob(const Context& ctx, const workerRunRuntime& runtime,
                          const workerRunReservation& reservation, SubagentRun* run,
                          const Attachment& attachment) const;

  WorkerStore store_;
  std::shared_ptr<const TaskTool> task_;
};

// The worker's opening prompt (the read-only sub-agent prompt for a read-only
// worker, else the trimmed base prompt or the default one), its identity and role.
std::string workerSystemPrompt(std::string_view base_prompt, const PersistentWorker& worker);

// "Worker: <id> (<label>)" and the sub-agent result text.
std::string formatWorkerRunResult(std::string_view answer, const SubagentRun* run, bool failed,
                                  const PersistentWorker& worker);

}  // namespace kestrune::agent
