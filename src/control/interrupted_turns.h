// Turns cut off by a cancel, a crash or a kill, as the bound session keeps them: the
// mark in the sidecar that a turn was running, read back when the session is resumed,
// and the trimming of what such a turn left in the transcript, so that the user keeps
// the request without the partial answer. Beside it, the other leftover of an earlier
// run a resume repairs: after a day or more idle the provider's prompt cache has gone,
// so the stale tool results are elided before the cold restart pays for them. The
// trimmed or elided transcript is saved at once, under the writer lifecycle and the
// snapshot transaction.
//
//   InterruptedTurns interrupted(std::move(parts));
//   interrupted.Recover(path);                     // after a resume bound path
//   interrupted.PruneIfCold(path);                 // then
//   interrupted.StripTurnMessagesAfter(start);     // a cancelled host-written turn
//
// Its only state is the clock a test may set, read and set whole; it takes no lock
// of its own. A save takes the writer lifecycle (bound_session.h), then the
// snapshots' transaction lock, in the session's order.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/collaborators.h"

namespace kestrune {
class Clock;
}
namespace kestrune::agent {
class Session;
struct PruneStats;
}  // namespace kestrune::agent
namespace kestrune::event {
class Sink;
}
namespace kestrune::provider {
struct Message;
}

namespace kestrune::control {

class BoundSession;
class SessionSnapshots;
class SnapshotPipeline;

// The conversation as trimming sees it.
class TrimmedConversation {
 public:
  virtual ~TrimmedConversation() = default;
  // The conversation bound now; null when there is none.
  virtual std::shared_ptr<agent::Session> Session() const = 0;
  // The todo list rebuilt from the transcript after it was rewritten.
  virtual void RebuildTodoState() = 0;
};

class InterruptedTurns final : public TurnTrimmer {
 public:
  // What the owner is handed; the raw pointers must outlive it.
  struct Parts {
    // Null without a conversation: then nothing is marked back or trimmed.
    std::shared_ptr<TrimmedConversation> conversation;
    const BoundSession* bound = nullptr;
    SnapshotPipeline* saves = nullptr;
    SessionSnapshots* snapshots = nullptr;
    // Elides the conversation's stale tool results; null: a cold resume elides nothing.
    std::function<Result<agent::PruneStats>()> prune_stale;
    // Told what a cold resume elided; may be null.
    std::shared_ptr<event::Sink> sink;
  };
  explicit InterruptedTurns(Parts parts);
  InterruptedTurns(const InterruptedTurns&) = delete;
  InterruptedTurns& operator=(const InterruptedTurns&) = delete;

  // When path's sidecar says a turn was running, trims what it left, saves the
  // transcript whole and clears the mark; every failure is only logged.
  void Recover(std::string_view path);
  // When path's session was last saved a day or more ago, by the clock, elides the
  // stale tool results, says how many, and saves the transcript whole.
  void PruneIfCold(std::string_view path);
  // Null: the system clock.
  void SetClock(const Clock* clock);
  void StripTurnMessagesAfter(size_t index) override;
  void StripCancelledVisibleTurnMessagesAfter(size_t index) override;

 private:
  void replace(std::vector<provider::Message> messages);
  size_t messageCount() const;

  const Parts parts_;
  std::atomic<const Clock*> clock_;
};

}  // namespace kestrune::control
