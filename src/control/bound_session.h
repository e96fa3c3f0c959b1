// The session a controller is bound to, as the parts that move or read that binding
// ask for it: the bound path and its guardian side file, the workspace-mutation lease,
// the executor's writer lifecycle, and the rewind lifecycle lock with the rewind's
// hold on turn admission. Rewinds, checkpoint begins, binding changes and snapshot
// transactions take their locks here, in one order, instead of from the controller.
//
//   BoundSession bound(lease, acquire_writer, admission, jobs_unfinished);
//   auto hold = bound.TakeRewindHold("rewind-apply");   // writer lifecycle, then lease
//   if (Error err = bound.BeginRewind()) return err;    // rewind lifecycle + admission
//   BoundSession::RewindEnd end(bound);                 // both given back on every way out
//
// Locks, in this order: the writer lifecycle, the lease, the rewind lifecycle lock (all
// three in their places of the controller's order); path_mu_ is a leaf that guards the
// two paths only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mutation/lease.h"

namespace kestrune::control {

class TurnAdmission;

// The side file of a session: the path without a trailing ".jsonl", then suffix;
// empty without a path.
std::string SessionSidePath(std::string_view session_path, std::string_view suffix);

class BoundSession {
 public:
  // Waits for the running writer and keeps the next one out until the returned
  // release is called.
  using AcquireWriterFunc = std::function<std::function<void()>()>;
  // Whether the session bound at path still has background jobs running or stopping.
  using JobsUnfinishedFunc = std::function<bool(std::string_view path)>;

  // acquire_writer may be null (no executor: there is no writer to wait for), and so
  // may jobs_unfinished (no job manager). admission must outlive the owner.
  BoundSession(std::shared_ptr<mutation::Lease> lease, AcquireWriterFunc acquire_writer,
               TurnAdmission& admission, JobsUnfinishedFunc jobs_unfinished);
  BoundSession(const BoundSession&) = delete;
  BoundSession& operator=(const BoundSession&) = delete;

  const std::shared_ptr<mutation::Lease>& Lease() const { return lease_; }
  std::function<void()> AcquireWriterLifecycle() const;

  std::string Path() const;
  // The guardian's side file of the bound path; empty without a path.
  std::string GuardianPath() const;
  // The mark in the bound session's sidecar that a turn runs from that message on, so
  // that a crash or kill leaves what is needed to trim it; nothing without a path, and
  // a failure is only logged.
  void MarkInFlightTurn(size_t start_message_index, bool preserve_user) const;
  void ClearInFlightTurn() const;
  // Binds path; the caller holds the rewind lifecycle (HoldLifecycle), so no rewind
  // sees the path move under it.
  void SetPathLifecycleHeld(std::string_view path);

  // The rewind lifecycle lock: binding changes, checkpoint begins, snapshot
  // transactions and admission's close wait here for a rewind to end.
  [[nodiscard]] std::unique_lock<std::mutex> HoldLifecycle();

  // Holds the rewind lifecycle and keeps turns out until EndRewind. Refused, with
  // nothing held, once the session is closed, while a turn runs or finishes, and while
  // the bound session's background jobs still run or stop.
  Error BeginRewind();
  void EndRewind();
  // Ends a rewind that began, however the operation leaves.
  class RewindEnd {
   public:
    explicit RewindEnd(BoundSession& bound) : bound_(bound) {}
    RewindEnd(const RewindEnd&) = delete;
    RewindEnd& operator=(const RewindEnd&) = delete;
    ~RewindEnd() { bound_.EndRewind(); }

   private:
    BoundSession& bound_;
  };

  // What an apply or undo of a rewind holds on every way out: the writer lifecycle and
  // the lease, taken in that order and given back in the other.
  struct Hold {
    std::function<void()> release_lifecycle;
    mutation::Release lease;
    Hold() = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      lease();
      if (release_lifecycle) release_lifecycle();
    }
  };
  // Waits for the lease without time limit; its error is returned as is, with the
  // writer lifecycle given back.
  Result<std::unique_ptr<Hold>> TakeRewindHold(std::string_view owner);

 private:
  const std::shared_ptr<mutation::Lease> lease_;
  const AcquireWriterFunc acquire_writer_;
  TurnAdmission& admission_;
  const JobsUnfinishedFunc jobs_unfinished_;
  std::mutex lifecycle_mu_;
  mutable std::mutex path_mu_;
  std::string path_;
  std::string guardian_path_;
};

}  // namespace kestrune::control
