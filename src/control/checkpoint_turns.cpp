// The session's checkpoints: the journal and the host's binding following the
// session file, the checkpoint of a visible turn, the writer edit hooks, the
// boundaries of checkpoint turns in the conversation and the edited-message mark.
#include <algorithm>
#include <utility>

#include "agent/transcript/session.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/bound_session.h"
#include "control/collaborators.h"
#include "control/session_checkpoints.h"
#include "mutation/lease.h"

namespace kestrune::control {

// The manager is given the bound session's own lease, the one Begin acquires before it calls
// beginLeaseHeld.
SessionCheckpoints::SessionCheckpoints(BoundSession& bound, std::shared_ptr<CheckpointAgent> agent,
                                       std::shared_ptr<CheckpointBinding> host, std::string workspace_root)
    : bound_(bound),
      agent_(std::move(agent)),
      host_(std::move(host)),
      workspace_root_(std::move(workspace_root)),
      manager_(std::make_shared<CheckpointManager>(bound.Lease())) {}

std::shared_ptr<agent::Session> SessionCheckpoints::session() const {
  return agent_ ? agent_->Session() : nullptr;
}

void SessionCheckpoints::RebindLifecycleHeld(std::string_view path) {
  std::string dir = SessionSidePath(path, ".ckpt");
  manager_->rebind(dir, workspace_root_, path);
  if (host_) host_->Rebind(dir, workspace_root_, path);
}

// Takes the writer lifecycle, then the lease, then the lifecycle hold, and lets go in reverse
// order. A refused lease or a missing session yields a default result with nothing opened, and
// what was taken is still released.
CheckpointBegin SessionCheckpoints::Begin(std::string_view prompt) {
  auto release_lifecycle = bound_.AcquireWriterLifecycle();
  auto lease = bound_.Lease()->Acquire(Context::Background(), "checkpoint-begin");
  if (!lease) {
    release_lifecycle();
    return {};
  }
  CheckpointBegin begun;
  {
    auto rewind = bound_.HoldLifecycle();
    if (agent::SessionPtr session = this->session()) {
      // The boundary is the index the turn's user message is about to take.
      auto messages = static_cast<int64_t>(session->StateVersion().messages);
      begun = manager_->beginLeaseHeld(prompt, messages);
    }
  }
  (*lease)();
  release_lifecycle();
  return begun;
}

void SessionCheckpoints::InstallEditHooks() {
  if (!agent_) return;
  // The hooks capture a shared pointer to the manager instead of this object, so they stay valid
  // for as long as the agent keeps them.
  std::shared_ptr<CheckpointManager> manager = manager_;
  agent::BeforeEditHook before = [manager](const diff::Change& change) { return manager->snapshot(change); };
  agent::AfterEditHook after = [manager](const agent::EditReceipt& edit) {
    checkpoint::EditReceipt receipt;
    receipt.call_id = edit.call_id;
    receipt.tool = edit.tool;
    receipt.change = edit.change;
    receipt.succeeded = edit.succeeded;
    // A failed receipt is logged here with its call and path, and is also returned to the agent.
    Error err = manager->recordWriteReceipt(receipt);
    if (err) {
      log::Warn("controller: record writer receipt",
                {{"call_id", edit.call_id}, {"tool", edit.tool}, {"path", edit.change.path}, {"err", err}});
    }
    return err;
  };
  agent_->SetEditHooks(std::move(before), std::move(after));
}

// Considers just the first user message at or after the index, and leaves the session alone when
// the earlier text is blank or equal to the current one. Out-of-range indexes are clamped: with
// four messages, -5 starts at 0, while 99 becomes 4 and finds nothing.
void SessionCheckpoints::MarkEditedForNewUser(int64_t msg_index, std::string_view before) {
  if (strings::TrimSpace(before).empty()) return;
  agent::SessionPtr session = this->session();
  if (!session) return;
  agent::Messages messages = session->Snapshot();
  auto start = static_cast<size_t>(std::clamp<int64_t>(msg_index, 0, static_cast<int64_t>(messages.size())));
  for (size_t i = start; i < messages.size(); ++i) {
    provider::Message& m = messages[i];
    if (m.role != provider::kRoleUser) continue;
    if (m.content == before) return;
    m.edited = true;
    m.original = std::string(before);
    // The edits so far touch the local list; this call puts them into the session. The list is
    // moved from, so the loop must end here.
    session->ReplaceRewrite(std::move(messages));
    return;
  }
}

bool SessionCheckpoints::HasBoundary(int64_t turn) const {
  if (!agent_) return false;
  CheckpointBoundary boundary = manager_->boundary(turn);
  if (!boundary.found || boundary.index < 0) return false;
  agent::SessionPtr session = agent_->Session();
  // Equality counts, because a turn that has just begun has its boundary at the length, before its
  // user message is added. A boundary of 2 holds with two messages and fails once one is left. A
  // missing session counts as zero messages.
  return static_cast<int64_t>(session ? session->StateVersion().messages : 0) >= boundary.index;
}

int64_t SessionCheckpoints::ConversationTurns(int64_t turn) const {
  if (!agent_) return 0;
  CheckpointBoundary boundary = manager_->boundary(turn);
  auto session = agent_->Session();
  if (!boundary.found || boundary.index < 0 || !session) return 0;
  agent::Messages messages = session->Snapshot();
  // Keeps the iterator below from passing the end when the conversation is now shorter than the
  // boundary. A boundary equal to the length gives an empty range and so 0.
  if (boundary.index > static_cast<int64_t>(messages.size())) return 0;
  // Counts user messages from the boundary on: for user, assistant, user, assistant, user and a
  // boundary of 2, the result is 2.
  return std::count_if(messages.begin() + boundary.index, messages.end(),
                       [](const provider::Message& m) { return m.role == provider::kRoleUser; });
}

}  // namespace kestrune::control
