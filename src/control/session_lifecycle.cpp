// Changing which conversation the session works on: a new one in a new file, a
// cleared one whose old files go once its background jobs have stopped, and a resumed
// one whose leftovers of an earlier run (an outdated system prompt, a cut-off turn,
// stale tool results) are repaired.
#include "control/session_lifecycle.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/transcript/session.h"
#include "base/context.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "control/binding_publication.h"
#include "control/bound_session.h"
#include "control/busy_refusals.h"
#include "control/collaborators.h"
#include "control/interrupted_turns.h"
#include "control/session_branches.h"
#include "control/snapshot_pipeline.h"
#include "control/turn_admission.h"
#include "event/event.h"
#include "event/sink.h"
#include "i18n/shown.h"
#include "jobs/manager.h"
#include "mutation/lease.h"
#include "mutation/refusal.h"
#include "provider/message.h"

namespace kestrune::control {

namespace {

// Swaps the conversation a session is bound to while keeping other writers out. A change takes the
// writer lifecycle, then a lease or a save transaction, publishes the new session and path, gives
// the locks back, and only then resets the helpers tied to a conversation. The bound session holds
// what is current and the publication replaces it. Clearing has a second stage: old files go at
// once if the job teardown is not asynchronous, otherwise a task removes them later, and a marker
// lets ReconcileCleanupPending finish work that was left over.
const Error kErrNewWhileRunning = Error::New("cannot start a new session while a turn or rewind is running");
// A function rather than a constant like the one above, so the shown text is looked up at each
// refusal and not once at program start. The wrapped kErrClearRunning keeps the cause attached to
// the translated text.
Error ClearRunning() {
  return Error::Wrap(std::string(i18n::Say(i18n::text::kErrClearWhileTurnRuns)), {kErrClearRunning});
}

// A new file beside old, never old itself: old's files may still be in use or be
// deleted later. Empty for an empty old path.
std::string ReplacementSessionPath(const std::string& old, std::string_view label) {
  if (old.empty()) return "";
  std::filesystem::path old_path(old);
  std::string fresh = agent::NewSessionPath(old_path.parent_path().string(), label);
  // Compares normalized spellings, without touching the disk: /s/./a.jsonl and /s/a.jsonl count as
  // the same file.
  if (std::filesystem::path(fresh).lexically_normal() != old_path.lexically_normal()) return fresh;
  // The fallback always differs from the old name because it adds to it: /s/a.jsonl becomes
  // /s/.a.jsonl.replacement.jsonl.
  return (old_path.parent_path() / ("." + old_path.filename().string() + ".replacement.jsonl")).string();
}

void WarnOn(const std::shared_ptr<event::Sink>& sink, std::string text) {
  if (!sink) return;
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = event::Level::kWarn;
  e.text = std::move(text);
  sink->Emit(e);
}

}  // namespace

SessionLifecycle::SessionLifecycle(Parts parts) : parts_(std::move(parts)) {}

std::string SessionLifecycle::SessionPath() const { return parts_.bound->Path(); }

std::string SessionLifecycle::SettledSessionPath() const { return parts_.publication->SettledPath(); }

SessionLifecycle::~SessionLifecycle() = default;

void SessionLifecycle::SetClock(const Clock* clock) {
  if (parts_.interrupted) parts_.interrupted->SetClock(clock);
}

// Publishes a path with no session object. If the lease is refused the path stays as it was, and
// the writer lifecycle is still released.
void SessionLifecycle::SetSessionPath(std::string_view path) {
  auto release = parts_.bound->AcquireWriterLifecycle();
  if (auto lease = parts_.publication->AcquireLease("controller-set-session-path")) {
    parts_.publication->PublishWriterHeld(nullptr, path, false);
    (*lease)();
  }
  release();
}

// Keeps a path that is already bound, and leaves it empty when there is no directory to create a
// file in.
void SessionLifecycle::EnsureSessionPath() {
  if (!parts_.bound->Path().empty() || parts_.session_dir.empty()) return;
  SetSessionPath(agent::NewSessionPath(parts_.session_dir, parts_.label));
}

// Runs after NewSession and ClearSession have released their locks, so these resets do not run
// under them.
void SessionLifecycle::startConversation() {
  if (parts_.guardian) parts_.guardian->Reset();
  if (parts_.reset_planner) parts_.reset_planner();
  if (parts_.restart_session) parts_.restart_session();
}

Error SessionLifecycle::NewSession() {
  if (!parts_.converses) return {};
  auto release = parts_.bound->AcquireWriterLifecycle();
  // Asks the lease directly instead of through the publication, because the refusal has to be
  // returned to the caller as an error.
  auto lease = parts_.bound->Lease()->Acquire(Context::Background(), "controller-new-session");
  if (!lease) {
    release();
    return mutation::SaidRefusal(lease.error());
  }
  auto unlock = [&] {
    (*lease)();
    release();
  };
  // Checked with the writer lifecycle and the lease held, so the answer is not made stale by
  // waiting for them.
  if (parts_.admission->Busy()) {
    unlock();
    return kErrNewWhileRunning;
  }
  // The old conversation is saved before it is replaced; on failure nothing has been published and
  // it remains bound.
  if (Error err = parts_.saves->SaveWriterHeld(false, false, false)) {
    unlock();
    return err;
  }
  if (parts_.hooks) parts_.hooks->SessionEnd(Context::Background());
  // Without a session directory the old file must not take the empty conversation:
  // its first save would conflict with what the file still holds.
  std::string path = parts_.session_dir.empty() ? ReplacementSessionPath(parts_.bound->Path(), parts_.label)
                                                : agent::NewSessionPath(parts_.session_dir, parts_.label);
  parts_.publication->PublishWriterHeld(agent::NewSession(parts_.system_prompt), path, true);
  unlock();
  startConversation();
  return {};
}

Error SessionLifecycle::ClearSession() {
  if (!parts_.converses) return {};
  if (parts_.admission->Busy()) return ClearRunning();
  auto release = parts_.bound->AcquireWriterLifecycle();
  SessionDestroyHandle handle;
  std::string old_path;
  Error err = parts_.saves->TransactionWriterHeld([&]() -> Error {
    // Asked again because a turn may have started while this call waited for the writer lifecycle
    // and the transaction. The check above only spares that wait.
    if (parts_.admission->Busy()) return ClearRunning();
    old_path = parts_.bound->Path();
    bool marked = false;
    // The marker is written before the teardown begins, so if the process ends midway the old
    // files are still known to be due for removal.
    if (hasUnfinishedJobs(old_path)) {
      if (Error marker = agent::MarkCleanupPending(old_path, "clear")) return marker;
      marked = true;
    }
    handle = BeginDestroySession(old_path);
    // A job can appear between the check above and the teardown, so an asynchronous teardown
    // without a marker gets one now. If that fails, Finish closes the teardown and the old
    // conversation stays bound.
    if (handle.Async && !marked) {
      if (Error marker = agent::MarkCleanupPending(old_path, "clear")) {
        handle.Finish();
        return marker;
      }
    }
    // With nothing to wait for, the files go before the new conversation is published, since
    // without a session directory it takes over the same path.
    if (!handle.Async) {
      Error removed = RemoveSessionArtifacts(old_path);
      handle.Finish();
      if (removed) return removed;
    }
    // A path whose files the cleanup task will still delete is never reused.
    const std::string& dir = parts_.session_dir;
    std::string path = !dir.empty()                          ? agent::NewSessionPath(dir, parts_.label)
                       : (handle.Async && !old_path.empty()) ? ReplacementSessionPath(old_path, parts_.label)
                                                             : old_path;
    parts_.publication->PublishLocked(agent::NewSession(parts_.system_prompt), path, true);
    return {};
  });
  release();
  if (err) return err;
  if (parts_.hooks) parts_.hooks->SessionEnd(Context::Background());
  startConversation();
  // Started only after the new conversation is bound and the writer lifecycle released, so waiting
  // for old jobs does not hold up the session.
  if (handle.Async) startClearCleanup(std::move(handle), std::move(old_path));
  return {};
}

void SessionLifecycle::Resume(std::shared_ptr<agent::Session> session, std::string_view path_in) {
  // An owned copy, because the path is still needed after the publish, when the string behind the
  // view may be gone.
  std::string path(path_in);
  auto release = parts_.bound->AcquireWriterLifecycle();
  auto lease = parts_.publication->AcquireLease("controller-resume");
  if (!lease) {
    release();
    return;
  }
  const std::string& prompt = parts_.system_prompt;
  if (session && !strings::TrimSpace(prompt).empty()) {
    auto messages = session->Snapshot();
    provider::Message system;
    system.role = "system";
    system.content = prompt;
    // A leading system message is overwritten, otherwise one is inserted: system, user stays two
    // messages, while user, assistant becomes three. A blank prompt skips this and leaves the
    // messages untouched.
    if (!messages.empty() && messages.front().role == "system") {
      messages.front().content = prompt;
    } else {
      messages.insert(messages.begin(), std::move(system));
    }
    session->Replace(std::move(messages));
  }
  parts_.publication->PublishWriterHeld(session, path, session != nullptr);
  (*lease)();
  release();
  if (parts_.reset_planner) parts_.reset_planner();
  if (parts_.goals) parts_.goals->RestoreFromState();
  LoadGuardianSession(parts_.guardian.get(), *parts_.bound);
  if (parts_.interrupted) {
    // Recovery comes before pruning, so a cut-off turn is dealt with before stale tool results are
    // dropped.
    parts_.interrupted->Recover(path);
    parts_.interrupted->PruneIfCold(path);
  }
}

void SessionLifecycle::SetTeardownGrace(std::chrono::nanoseconds grace) { teardown_grace_.store(grace); }

bool SessionLifecycle::hasUnfinishedJobs(std::string_view path) const {
  std::string id = agent::BranchID(path);
  // An empty id would ask about the jobs of every session.
  return parts_.jobs && !id.empty() && parts_.jobs->HasUnfinishedForSession(id);
}

bool SessionLifecycle::IsDestroyingSession(std::string_view path) const {
  std::string id = agent::BranchID(path);
  return parts_.jobs && !id.empty() && parts_.jobs->IsDestroying(id);
}

SessionDestroyHandle SessionLifecycle::BeginDestroySession(std::string_view path) {
  std::string id = agent::BranchID(path);
  const std::shared_ptr<jobs::Manager>& jobs = parts_.jobs;
  if (!jobs || id.empty()) return {};
  auto teardown = std::make_shared<jobs::SessionTeardown>(jobs->BeginDestroySession(id));
  std::chrono::nanoseconds grace = teardown_grace_.load();
  // Zero or a negative grace means none was set here, and the manager's own value applies.
  if (grace <= std::chrono::nanoseconds::zero()) grace = jobs->TeardownGrace();
  SessionDestroyHandle handle;
  handle.Wait = [jobs, teardown, grace] { return jobs->WaitTeardown(Context::Background(), *teardown, grace); };
  // Unlike Wait, this has no time limit. The lambdas share the teardown, so it lives as long as
  // any copy of the handle's waits.
  handle.WaitAll = [teardown] {
    for (const auto& done : teardown->DoneChannels()) done->Wait();
  };
  handle.Finish = [jobs, id] { jobs->FinishDestroySession(id); };
  handle.Async = teardown->Async();
  return handle;
}

void SessionLifecycle::startClearCleanup(SessionDestroyHandle handle, std::string old_path) {
  // Touches only the old session's files and the job manager, never the binding.
  parts_.tasks->Go([sink = parts_.sink, handle = std::move(handle), old_path = std::move(old_path)](const Context&) {
    // A timeout does not permit deletion: the marker is written again and the task waits for the
    // remaining jobs, which might still use the files.
    if (handle.Wait().HasTimedOut()) {
      if (Error err = agent::MarkCleanupPending(old_path, "clear")) {
        WarnOn(sink, "mark cleanup pending failed: " + err.Text());
      }
      handle.WaitAll();
    }
    if (Error err = RemoveSessionArtifacts(old_path)) {
      WarnOn(sink, "clear session cleanup failed: " + err.Text());
    }
    // Comes after the removal, so the destroy is not reported finished while files are still being
    // deleted. It also runs when the removal failed, after the warning.
    handle.Finish();
  });
}

// Hands each marker found to the same removal that clearing uses, and so completes clears that
// ended before their files were gone.
Error SessionLifecycle::ReconcileCleanupPending(std::string_view session_dir) const {
  return agent::ReconcileCleanupPending(session_dir, [](const agent::CleanupPendingInfo& marker) {
    return RemoveSessionArtifacts(marker.session_path);
  });
}

}  // namespace kestrune::control
