// The controller over its checkpoint manager: the desktop's checkpoint reads, the
// checkpoint of a visible turn, the writer edit hooks and the edited-message mark.
#include <algorithm>

#include "agent/executor.h"
#include "agent/transcript/session.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/checkpoint_manager.h"
#include "control/bound_session.h"
#include "control/controller.h"
#include "event/event.h"
#include "mutation/lease.h"

namespace kestrune::control {

std::vector<checkpoint::Meta> Controller::Checkpoints() const {
  return checkpoint_manager_->list();
}

std::map<int64_t, int64_t> Controller::CheckpointTurnsByMessageIndex() const {
  return checkpoint_manager_->turnsByMessageIndex();
}

checkpoint::JournalView Controller::CheckpointJournal() const {
  return checkpoint_manager_->journal();
}

control::CheckpointProvenanceSnapshot Controller::CheckpointProvenanceSnapshot() const {
  return checkpoint_manager_->provenanceSnapshot();
}

CheckpointBegin Controller::beginCheckpoint(std::string_view prompt) {
  auto release_lifecycle = bound_->AcquireWriterLifecycle();
  auto lease = bound_->Lease()->Acquire(Context::Background(), "checkpoint-begin");
  if (!lease) {
    release_lifecycle();
    return {};
  }
  CheckpointBegin begun;
  {
    auto rewind = bound_->HoldLifecycle();
    agent::SessionPtr session = executor_ ? executor_->Session() : nullptr;
    if (session) {
      // The boundary is the index the turn's user message is about to take.
      auto messages = static_cast<int64_t>(session->StateVersion().messages);
      begun = checkpoint_manager_->beginLeaseHeld(prompt, messages);
    }
  }
  (*lease)();
  release_lifecycle();
  return begun;
}

void Controller::installCheckpointEditHooks() {
  if (!executor_) return;
  std::shared_ptr<CheckpointManager> manager = checkpoint_manager_;
  agent::BeforeEditHook before = [manager](const diff::Change& change) { return manager->snapshot(change); };
  agent::AfterEditHook after = [manager](const agent::EditReceipt& edit) {
    checkpoint::EditReceipt receipt;
    receipt.call_id = edit.call_id;
    receipt.tool = edit.tool;
    receipt.change = edit.change;
    receipt.succeeded = edit.succeeded;
    Error err = manager->recordWriteReceipt(receipt);
    if (err) {
      log::Warn("controller: record writer receipt",
                {{"call_id", edit.call_id}, {"tool", edit.tool}, {"path", edit.change.path}, {"err", err}});
    }
    return err;
  };
  // The guarded form waits for a running writer, so no edit sees half the hooks.
  executor_->SetEditHooksGuardedResult(std::move(before), std::move(after));
}

void Controller::markEditedForNewUser(int64_t msg_index, std::string_view before) {
  if (strings::TrimSpace(before).empty() || !executor_) return;
  agent::SessionPtr session = executor_->Session();
  if (!session) return;
  agent::Messages messages = session->Snapshot();
  auto start = static_cast<size_t>(std::clamp<int64_t>(msg_index, 0, static_cast<int64_t>(messages.size())));
  for (size_t i = start; i < messages.size(); ++i) {
    provider::Message& m = messages[i];
    if (m.role != provider::kRoleUser) continue;
    if (m.content == before) return;
    m.edited = true;
    m.original = std::string(before);
    session->ReplaceRewrite(std::move(messages));
    return;
  }
}

}  // namespace kestrune::control
