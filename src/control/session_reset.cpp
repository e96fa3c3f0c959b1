// Changing which conversation the controller works on: a new one in a new file, a
// cleared one whose old files go, and a resumed one whose leftovers of an earlier run
// (an outdated system prompt, a cut-off turn, stale tool results) are repaired.
#include <filesystem>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/transcript/session.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/binding_publication.h"
#include "control/collaborators.h"
#include "control/bound_session.h"
#include "control/controller.h"
#include "control/goal_mode.h"
#include "control/session_agent.h"
#include "control/guarded_turns.h"
#include "control/interrupted_turns.h"
#include "control/turn_admission.h"
#include "control/turn_run.h"
#include "control/session_branches.h"
#include "control/session_destroy.h"
#include "control/snapshot_pipeline.h"
#include "event/event.h"
#include "mutation/lease.h"

namespace kestrune::control {

namespace {

const Error kErrNewWhileRunning = Error::New("cannot start a new session while a turn or rewind is running");
const Error kErrClearWhileRunning = Error::New("cannot clear while a turn is running");

// A new file beside old, never old itself: old's files may still be in use or be
// deleted later. Empty for an empty old path.
std::string ReplacementSessionPath(const std::string& old, std::string_view label) {
  if (old.empty()) return "";
  std::filesystem::path old_path(old);
  std::string fresh = agent::NewSessionPath(old_path.parent_path().string(), label);
  if (std::filesystem::path(fresh).lexically_normal() != old_path.lexically_normal()) return fresh;
  return (old_path.parent_path() / ("." + old_path.filename().string() + ".replacement.jsonl")).string();
}

}  // namespace

void Controller::SetClock(const Clock* clock) {
  goal_mode_->SetClock(clock);
  interrupted_->SetClock(clock);
}

void Controller::ResetPlannerSession() {
  agent_->ResetPlannerSession();
}

void Controller::startSessionConversation() {
  if (guardian_) guardian_->Reset();
  ResetPlannerSession();
  run_->RestartSession(Context::Background());
}

Error Controller::NewSession() {
  if (!agent_->Converses()) return {};
  auto release = bound_->AcquireWriterLifecycle();
  auto lease = bound_->Lease()->Acquire(Context::Background(), "controller-new-session");
  if (!lease) {
    release();
    return lease.error();
  }
  auto unlock = [&] {
    (*lease)();
    release();
  };
  if (Running()) {
    unlock();
    return kErrNewWhileRunning;
  }
  if (Error err = saves_->SaveWriterHeld(false, false, false)) {
    unlock();
    return err;
  }
  if (hooks_) hooks_->SessionEnd(Context::Background());
  // Without a session directory the old file must not take the empty conversation:
  // its first save would conflict with what the file still holds.
  std::string path = session_dir_.empty() ? ReplacementSessionPath(SessionPath(), label_)
                                          : agent::NewSessionPath(session_dir_, label_);
  publication_->PublishWriterHeld(agent::NewSession(system_prompt_), path, true);
  unlock();
  startSessionConversation();
  return {};
}

Error Controller::ClearSession() {
  if (!agent_->Converses()) return {};
  if (turns_->Admission().Busy()) return kErrClearWhileRunning;
  auto release = bound_->AcquireWriterLifecycle();
  SessionDestroyHandle handle;
  std::string old_path;
  Error err = saves_->TransactionWriterHeld([&]() -> Error {
    if (turns_->Admission().Busy()) return kErrClearWhileRunning;
    old_path = bound_->Path();
    bool marked = false;
    if (hasUnfinishedSessionJobs(old_path)) {
      if (Error marker = agent::MarkCleanupPending(old_path, "clear")) return marker;
      marked = true;
    }
    handle = BeginDestroySession(old_path);
    if (handle.Async && !marked) {
      if (Error marker = agent::MarkCleanupPending(old_path, "clear")) {
        handle.Finish();
        return marker;
      }
    }
    if (!handle.Async) {
      Error removed = removeSessionArtifacts(old_path);
      handle.Finish();
      if (removed) return removed;
    }
    // A path whose files the cleanup task will still delete is never reused.
    std::string path = !session_dir_.empty()                 ? agent::NewSessionPath(session_dir_, label_)
                       : (handle.Async && !old_path.empty()) ? ReplacementSessionPath(old_path, label_)
                                                             : old_path;
    publication_->PublishLocked(agent::NewSession(system_prompt_), path, true);
    return {};
  });
  release();
  if (err) return err;
  if (hooks_) hooks_->SessionEnd(Context::Background());
  startSessionConversation();
  if (handle.Async) startClearCleanup(std::move(handle), std::move(old_path));
  return {};
}

void Controller::Resume(std::shared_ptr<agent::Session> session, std::string_view path_in) {
  std::string path(path_in);
  auto release = bound_->AcquireWriterLifecycle();
  auto lease = publication_->AcquireLease("controller-resume");
  if (!lease) {
    release();
    return;
  }
  if (session && !strings::TrimSpace(system_prompt_).empty()) {
    auto messages = session->Snapshot();
    provider::Message system;
    system.role = "system";
    system.content = system_prompt_;
    if (!messages.empty() && messages.front().role == "system") {
      messages.front().content = system_prompt_;
    } else {
      messages.insert(messages.begin(), std::move(system));
    }
    session->Replace(std::move(messages));
  }
  publication_->PublishWriterHeld(session, path, session != nullptr);
  (*lease)();
  release();
  ResetPlannerSession();
  if (goals_) goals_->RestoreFromState();
  LoadGuardianSession(guardian_.get(), *bound_);
  interrupted_->Recover(path);
  maybeColdResumePrune(path);
}

void Controller::maybeColdResumePrune(std::string_view path) { interrupted_->PruneIfCold(path); }

}  // namespace kestrune::control
