// The session's history and rewind as its host asks for them: the checkpoints of the
// conversation, previewing, applying and undoing a rewind, summarising a stretch of
// the conversation and compacting it. Each is answered by the owner that keeps it (the
// checkpoints, the rewinds, the compaction); this is the one face a host holds of them.
//
//   ConversationHistory history(checkpoints, rewinds, compaction);
//   auto plan = history.PreviewRewind(3, RewindScope::kCode);
//
// It keeps no state and takes no lock: the owners lock for themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "control/session_api.h"

namespace kestrune::control {

class SessionCheckpoints;
class SessionCompaction;
class SessionRewinds;

class ConversationHistory final : public SessionHistoryAPI {
 public:
  // The checkpoints and rewinds must outlive it; the summaries and "/compact" are its
  // own, since nothing but the history asks for them once the session is made.
  ConversationHistory(SessionCheckpoints& checkpoints, SessionRewinds& rewinds,
                      std::unique_ptr<SessionCompaction> compaction);
  ~ConversationHistory() override;
  ConversationHistory(const ConversationHistory&) = delete;
  ConversationHistory& operator=(const ConversationHistory&) = delete;

  SessionCompaction& Compaction() const { return *compaction_; }

  std::vector<checkpoint::Meta> Checkpoints() const override;
  Error CheckpointsBlocked() const override;
  // The user messages at which a checkpoint turn begins: message index -> turn.
  std::map<int64_t, int64_t> CheckpointTurnsByMessageIndex() const override;
  // Whether turn can be forked at; the user messages from its start on.
  bool CheckpointHasBoundary(int64_t turn) const override;
  int64_t CheckpointConversationTurns(int64_t turn) const override;
  // A plan that takes the code, the conversation or both back to before turn; it
  // stays registered until it is applied, invalidated or evicted.
  Result<checkpoint::RestorePlan> PreviewRewind(int64_t turn, RewindScope scope) override;
  // Carries out a registered plan; force overwrites the paths in conflict.
  RewindResult ApplyRewind(std::string_view plan_id, bool force) override;
  // Puts back the files a code-only rewind changed, while nothing moved since.
  RewindResult UndoRewind(std::string_view undo_plan_id) override;
  // Preview and apply without force; a failure is also a warn notice.
  Error Rewind(int64_t turn, RewindScope scope) override;
  // Replace the messages from turn's start on, or before it, by one summary.
  Error SummarizeFrom(const Context& ctx, int64_t turn) override;
  Error SummarizeUpTo(const Context& ctx, int64_t turn) override;
  Error Compact(const Context& ctx, std::string_view focus) override;
  double CompactRatio() const override;

 private:
  SessionCheckpoints& checkpoints_;
  SessionRewinds& rewinds_;
  const std::unique_ptr<SessionCompaction> compaction_;
};

}  // namespace kestrune::control
