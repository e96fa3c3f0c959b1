// The run state of a session's turns: which turn runs (its cancel, generation,
// submission and start), whether one is finishing its turn-done delivery or a rewind
// holds admission, the parked turns in order, and the two counts a close waits for
// (turns that run and their autosave tasks). It decides every admission by the table
// of admission.h and claims the turn it lets start; the caller runs what it claimed.
//
//   TurnAdmission admission([] { return NowMillis(); });
//   auto [result, claimed] = admission.Admit(body, /*may_wait=*/true, false, "sub-1");
//   if (claimed) run(claimed->ctx, claimed->body);          // then End, AutosaveDone
//   if (auto next = admission.EndDelivery()) run(next->ctx, next->body);
//
// Its lock guards only the state below and is a leaf: nothing is called and no other
// lock is taken under it, so it may be taken under any of the session's locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/wait_counter.h"

namespace kestrune::control {

// What a turn runs in its own task; its context ends when the turn is cancelled.
using TurnBody = std::function<Error(const Context& ctx)>;

class TurnAdmission {
 public:
  // The turn's start time in milliseconds since the epoch, as the status reports it.
  explicit TurnAdmission(std::function<int64_t()> now_millis);

  // A turn let start: its context (not the admitting caller's: it ends when its body
  // returns or the session cancels it), the cancel of that context and its body.
  struct Claimed {
    Context ctx;
    CancelFunc cancel;
    TurnBody body;
  };
  struct Admission {
    int result = 0;  // an AdmissionResult
    std::optional<Claimed> claimed;  // set for kAccepted only
  };
  // Accepted turns are claimed at once; queued ones park behind the running turn.
  Admission Admit(TurnBody body, bool may_wait, bool immediate, std::string submission_id);
  // The first parked turn, when no turn runs, finishes or rewinds and admission is open.
  std::optional<Claimed> StartParked();
  // Takes the parked turns of those submissions out; how many. Their bodies are
  // dropped outside the lock.
  size_t Drop(const std::vector<std::string>& submission_ids);

  // The synchronous turn of a caller's own task: false (and nothing changed) while a
  // turn runs, finishes or rewinds, or once closed. EndSync calls the cancel it began
  // with, outside the lock.
  bool BeginSync(CancelFunc cancel);
  void EndSync();

  // The guarded turn's body returned: it is finishing until EndDelivery. Whether a
  // cancel was asked for it meanwhile.
  bool End();
  // Its turn-done event was delivered: the next parked turn, claimed, if any.
  std::optional<Claimed> EndDelivery();
  // Each claimed turn's autosave task calls it once when it stops.
  void AutosaveDone();

  // The running turn's cancel, marked as asked for; none when no turn runs.
  CancelFunc Cancel();
  // The same, only while generation is the running (or finishing) turn's.
  CancelFunc CancelRun(uint64_t generation);
  // Closes admission for good: the parked turns are dropped and the running turn's
  // cancel is given back, marked as asked for. WaitIdle then waits for what ran.
  CancelFunc Close();
  void WaitIdle();

  // A rewind keeps turns out until EndRewind; it cannot begin once closed, nor while
  // a turn runs, finishes or another rewind holds admission.
  enum class Rewind { kBegun, kClosed, kBusy };
  Rewind BeginRewind();
  void EndRewind();

  bool Closed() const;
  // A turn runs, finishes or a rewind holds admission.
  bool Busy() const;
  // A turn's body runs (it may be finishing too).
  bool BodyRunning() const;
  // A turn's body runs and it is not finishing yet.
  bool RunningNotFinishing() const;
  bool CancelRequested() const;
  bool Rewinding() const;
  struct Status {
    bool busy = false, cancel_requested = false;
    std::string submission_id;
    uint64_t generation = 0;
    int64_t started_at = 0;
  };
  Status Current() const;

 private:
  struct Parked {
    TurnBody body;
    std::string submission_id;
  };
  Claimed claimLocked(TurnBody body, const std::string& submission_id);
  void beginLocked(CancelFunc cancel, std::string_view submission_id);
  std::optional<Claimed> claimNextLocked();

  const std::function<int64_t()> now_millis_;
  WaitCounter foreground_;  // turns begun and not ended
  WaitCounter autosave_;    // autosave tasks of claimed turns
  mutable std::mutex mu_;   // guards the fields below
  CancelFunc cancel_;
  bool running_ = false;
  bool finishing_ = false;
  bool rewinding_ = false;
  bool canceling_ = false;
  bool closed_ = false;
  uint64_t run_generation_ = 0;
  uint64_t active_run_generation_ = 0;
  std::string active_submission_id_;
  int64_t active_run_started_at_ = 0;
  std::deque<Parked> parked_;
};

}  // namespace kestrune::control
