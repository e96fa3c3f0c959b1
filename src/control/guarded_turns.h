// The guarded turns of one session: the turn admission with its parked queue, and the
// run of every turn it lets start. Each claimed turn runs in a task of its own beside
// its autosave task; when its body returns, the turn ends with exactly one turn-done
// event (its outcome, its failure in words, whether it may be resumed, the image
// request of an image model's turn), and only after that event is delivered does the
// next parked turn start.
//
//   GuardedTurns::Parts parts;
//   parts.admission = std::move(admission);  parts.tasks = tasks;  parts.sink = sink;
//   parts.autosave = [saves] { return saves->Save(false, false, false); };
//   GuardedTurns turns(std::move(parts));
//   turns.Admit(body, /*may_wait=*/true, false, "sub-1");   // kQueued while one runs
//
// It takes no lock of its own: the admission's lock is a leaf, taken under any of the
// session's locks, and nothing is called under it. The autosave, the agent and the
// sink are called holding nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/busy_refusals.h"
#include "control/session_api.h"
#include "control/turn_admission.h"

namespace kestrune {
class TaskGroup;
}
namespace kestrune::event {
struct Event;
class Sink;
}  // namespace kestrune::event
namespace kestrune::provider {
struct ImageGenerationRequest;
}

namespace kestrune::control {

class GoalBinding;
class SessionSnapshots;

// The fixed refusals of admission, compared by identity.
inline const Error kErrBlockedByRewind = Error::New("turn admission blocked by rewind");
inline const Error kErrAdmissionClosed = Error::New("turn admission is closed");
inline const Error kErrQueueFull = Error::New("pending turn queue is full");

// None for accepted and queued; one of the errors above, or an "unknown" error.
Error AdmissionError(int result);

// Ends a turn with its outcome text and no error text.
struct SilentRunOutcome {
  std::string outcome;
  Error ToError() const;
};

// What the end of a turn reads of the session's agent, and the steering of the turn
// that runs.
class GuardedTurnAgent {
 public:
  virtual ~GuardedTurnAgent() = default;
  // Whether the last run recovered from a failure on its own.
  virtual bool LastRunRecoveryAttempted() const = 0;
  // Whether the last run finished every step of its todo list.
  virtual bool LastRunCompletedTodoPlan() const = 0;
  // For a session whose model makes images: the request of the newest user message
  // that carries one; none for a text model.
  virtual std::optional<provider::ImageGenerationRequest> TurnImageGeneration() const = 0;
  // Queues text for the running run; false when nothing takes it.
  virtual bool Steer(std::string text) = 0;
};

class GuardedTurns : public RunCanceller {
 public:
  // What the owner is handed; the snapshots must outlive it.
  struct Parts {
    std::unique_ptr<TurnAdmission> admission;
    // Where the turns and their autosave tasks run; joined before the owner goes.
    std::shared_ptr<TaskGroup> tasks;
    std::shared_ptr<event::Sink> sink;
    std::shared_ptr<GuardedTurnAgent> agent;
    // The autosave pause of a running turn, and the save it calls.
    SessionSnapshots* snapshots = nullptr;
    std::function<Error()> autosave;
    // A cancelled turn's questions and waiting approvals are dropped first; may be null.
    std::function<void()> drop_prompts;
    // A cancel that finds no turn stops the active goal; may be null.
    std::shared_ptr<GoalBinding> goals;
    // What the status tells beside the turn: whether an approval or a question waits
    // for the user, and how many background jobs of the bound session run; may be null.
    std::function<bool()> pending_prompt;
    std::function<int64_t()> background_jobs;
  };
  explicit GuardedTurns(Parts parts);
  GuardedTurns(const GuardedTurns&) = delete;
  GuardedTurns& operator=(const GuardedTurns&) = delete;

  // The admission the other owners hold a rewind with or ask whether a turn runs.
  TurnAdmission& Admission() const { return *parts_.admission; }

  // An AdmissionResult; an accepted turn is started at once, a queued one once the
  // turns before it are delivered. A full queue refused to a caller that tracks no
  // submission is also a warn notice.
  int Admit(TurnBody body, bool may_wait, bool immediate, std::string submission_id);
  // Starts the first parked turn when no turn runs, finishes or rewinds; the others
  // follow it one after another. False when none was started.
  bool StartParked();
  size_t DropQueued(const std::vector<std::string>& submission_ids);
  // body in the caller's task, as the one turn running; kErrTurnRunning (body not
  // called) while another runs, finishes or a rewind holds admission.
  Error RunSync(const Context& ctx, const std::function<Error(const Context&)>& body);
  // Into the running turn only: false when no turn's body runs or the run took no text.
  bool SteerRunning(const std::string& text);

  // Cancels the running turn, its prompts dropped first; with none, stops the goal.
  void Cancel();
  // The same, only while generation is the running (or finishing) turn's.
  bool CancelRun(uint64_t generation) override;
  RuntimeStatus Status() const;

  // Notes on ctx's turn that the agent's last run recovered on its own, when it did;
  // gives err back.
  Error RecordRunnerRecovery(const Context& ctx, Error err);

 private:
  void spawn(TurnAdmission::Claimed claim);
  void runTask(TurnAdmission::Claimed claim);
  void autosaveTask(Context turn_ctx);
  void finish(Error err, bool cancelled, bool recovery_attempted, std::string submission_id);
  event::Event turnDone(const std::string& outcome, const Error& err, bool recovery_attempted,
                        std::string submission_id) const;

  const Parts parts_;
};

}  // namespace kestrune::control
