// The compaction of one session's conversation: a summary in place of the part from
// a checkpoint turn's start on, or of the part before it, and the compaction of
// "/compact" run as a task beside the turns. A summary runs whole, the model call
// included, in one snapshot transaction, and the binding it captured before it waited
// tells whether anything moved meanwhile; afterwards the turns' message indices no
// longer match the transcript, so their boundaries are forgotten and previewed rewind
// plans turn stale.
//
//   SessionCompaction compaction(parts);
//   Error err = compaction.Summarize(ctx, turn, /*from=*/true);   // a warn notice too
//   compaction.Start("keep the API notes");                          // "/compact"
//   compaction.Compact(ctx, "keep the API notes");                   // in the caller's task
//
// A summary holds the writer lifecycle, the rewind lifecycle and the snapshot
// transaction (bound_session.h, session_snapshots.h) in that order; the owner keeps no
// state of its own and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/summary.h"

namespace kestrune {
class TaskGroup;
}
namespace kestrune::agent {
class Session;
}
namespace kestrune::event {
class Sink;
}

namespace kestrune::control {

class BoundSession;
class SessionCheckpoints;
class SessionCommands;
class SessionRewinds;
class SessionSnapshots;
class TurnAdmission;

// The conversation as compaction sees it: the agent's summaries and compaction, and
// the save of a summarised transcript.
class CompactedConversation {
 public:
  virtual ~CompactedConversation() = default;
  // The conversation bound now; null when there is none.
  virtual std::shared_ptr<agent::Session> Session() const = 0;
  // Replace the messages from index on, or before it, by one model-written summary.
  virtual Error SummarizeFrom(const Context& ctx, int64_t index) = 0;
  virtual Error SummarizeUpTo(const Context& ctx, int64_t index) = 0;
  virtual Error CompactNow(const Context& ctx, std::string_view instructions) = 0;
  // The share of the context window past which the agent compacts on its own; 0 for a
  // conversation that never does.
  virtual double CompactRatio() const { return 0; }
  // Writes the summarised transcript to binding's file inside the snapshot transaction
  // the summary holds; kErrSummarizeBindingChanged when binding moved.
  virtual Error SaveSummarized(const SummarizeBinding& binding) = 0;
};

class SessionCompaction {
 public:
  // What the owner is handed; every reference must outlive it.
  struct Parts {
    BoundSession* bound = nullptr;
    TurnAdmission* admission = nullptr;
    SessionCheckpoints* checkpoints = nullptr;
    SessionRewinds* rewinds = nullptr;
    SessionSnapshots* snapshots = nullptr;
    std::shared_ptr<CompactedConversation> conversation;  // null: nothing to compact
    std::shared_ptr<event::Sink> sink;
    // Where "/compact" runs; joined before the owner goes.
    std::shared_ptr<TaskGroup> tasks;
    // Saves the session after "/compact"; may be null.
    std::shared_ptr<SessionCommands> session;
  };
  explicit SessionCompaction(Parts parts);
  SessionCompaction(const SessionCompaction&) = delete;
  SessionCompaction& operator=(const SessionCompaction&) = delete;

  // Replace the messages from turn's start on (from), or before it, by one summary; a
  // failure is also a warn notice.
  Error Summarize(const Context& ctx, int64_t turn, bool from);

  // The conversation, path and checkpoint binding a summary holds on to.
  SummarizeBinding CaptureBinding() const;
  bool BindingCurrent(const SummarizeBinding& binding) const;

  // "/compact": refused with a notice while a turn runs or finishes, else a task that
  // compacts with instructions and says how it went.
  void Start(std::string instructions);
  // The same compaction in the caller's task, without a notice or a save; nothing
  // without a conversation.
  Error Compact(const Context& ctx, std::string_view instructions);
  // The conversation's own compaction threshold; 0 without a conversation.
  double CompactRatio() const;

 private:
  Error summarizeLocked(const Context& ctx, int64_t turn, bool from, const SummarizeBinding& binding);
  // Forgets every turn boundary of binding and makes previewed rewind plans stale;
  // false when binding is no longer current.
  bool clearBoundsLifecycleHeld(const CheckpointStoreBinding& binding);
  Error fail(Error err);
  void notice(bool warn, std::string text);

  const Parts parts_;
};

}  // namespace kestrune::control
