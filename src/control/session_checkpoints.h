// The checkpoints of one session: the checkpoint manager over the bound session's
// journal and the host's checkpoint binding, which both follow the session file; the
// checkpoint a visible turn opens; the hooks that route every writer edit of the agent
// through the manager; and what the conversation holds from a checkpoint turn on.
//
//   SessionCheckpoints checkpoints(bound, agent, host_binding, workspace_root);
//   checkpoints.InstallEditHooks();                 // once, after the first binding
//   checkpoints.RebindLifecycleHeld(path);          // the journal beside the session file
//   CheckpointBegin begun = checkpoints.Begin(prompt);
//
// A begin holds the writer lifecycle, the lease and the rewind lifecycle of the bound
// session (bound_session.h), in that order; the manager's lock is a leaf under them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/writer_authority.h"
#include "control/checkpoint_manager.h"
#include "control/session_abilities.h"

namespace kestrune::agent {
class Session;
}

namespace kestrune::control {

class BoundSession;
class CheckpointBinding;

// The agent as checkpoints see it: its conversation and where its writer edits are
// reported.
class CheckpointAgent {
 public:
  virtual ~CheckpointAgent() = default;
  // The conversation bound now; null when there is none.
  virtual std::shared_ptr<agent::Session> Session() const = 0;
  // The guarded form: it waits for a running writer, so no edit sees half the hooks.
  virtual void SetEditHooks(agent::BeforeEditHook before, agent::AfterEditHook after) = 0;
};

class SessionCheckpoints : public ProvenanceReader {
 public:
  // agent null: the session has no agent, no turn opens a checkpoint and no turn has a
  // boundary. host may be null. bound must outlive the owner.
  SessionCheckpoints(BoundSession& bound, std::shared_ptr<CheckpointAgent> agent,
                     std::shared_ptr<CheckpointBinding> host, std::string workspace_root);
  SessionCheckpoints(const SessionCheckpoints&) = delete;
  SessionCheckpoints& operator=(const SessionCheckpoints&) = delete;

  // Shared with the rewinds, selective reject and the edit hooks.
  const std::shared_ptr<CheckpointManager>& Manager() const { return manager_; }
  // The binding the desktop's provenance reads its journal under.
  control::CheckpointProvenanceSnapshot CheckpointProvenanceSnapshot() const override {
    return manager_->provenanceSnapshot();
  }

  // Binds the manager and the host's binding to the journal beside path (none without
  // a path); the caller holds the rewind lifecycle.
  void RebindLifecycleHeld(std::string_view path);
  // Routes every writer edit of the agent through the manager.
  void InstallEditHooks();

  // Opens the checkpoint of a visible turn under the lease and the rewind lifecycle;
  // none without an agent or a conversation, or when the lease cannot be had.
  CheckpointBegin Begin(std::string_view prompt);

  // Whether the conversation still reaches turn's start, and the user messages from
  // there on; false and 0 without a boundary for turn.
  bool HasBoundary(int64_t turn) const;
  int64_t ConversationTurns(int64_t turn) const;
  // Marks the first user message from msg_index on as edited from before, unless it
  // still reads before.
  void MarkEditedForNewUser(int64_t msg_index, std::string_view before);

 private:
  std::shared_ptr<agent::Session> session() const;

  BoundSession& bound_;
  const std::shared_ptr<CheckpointAgent> agent_;
  const std::shared_ptr<CheckpointBinding> host_;
  const std::string workspace_root_;
  const std::shared_ptr<CheckpointManager> manager_;
};

}  // namespace kestrune::control
