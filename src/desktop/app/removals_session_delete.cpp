// Deleting one session although tabs or detached runtimes may be working on it. The
// runtimes leave the App and are brought to rest before any file moves; a failure
// before they were stopped and saved puts them back where they were, a later one
// leaves them closed and the files where the move left them (then announced by the
// session's "delete" marker, which the next build of the directory finishes). The
// path is validated inside a known session directory first, so nothing outside the
// session directories is ever moved.
#include <filesystem>
#include <memory>

#include "agent/store/lease.h"
#include "agent/store/session_list.h"
#include "base/log.h"
#include "base/strings.h"
#include "botruntime/remember.h"
#include "control/session_destroy.h"
#include "desktop/app/removals.h"
#include "desktop/app/session_removal.h"
#include "desktop/core/app_events.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/telemetry_retry.h"
#include "desktop/tabs/usage_overview_fence.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// Runs the overview's end and lets the removal lock go on every way out, the lock
// once only (the fallback is opened after it).
class RemovalHold {
 public:
  RemovalHold(std::mutex& mu, std::function<void()> end_overview)
      : rank_(std::make_unique<LockRankGuard>(LockRank::kRuntimeRemoval)),
        lock_(mu),
        end_(std::move(end_overview)) {}
  ~RemovalHold() {
    Release();
    if (end_) end_();
  }
  void BeginOverview(std::function<void()> end) { end_ = std::move(end); }
  void Release() {
    if (lock_.owns_lock()) lock_.unlock();
    rank_.reset();
  }

 private:
  std::unique_ptr<LockRankGuard> rank_;
  std::unique_lock<std::mutex> lock_;
  std::function<void()> end_;
};

// Whether anything is at path, a dangling link included.
bool PathPresent(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

Removals::Removals(TabRegistry& registry, RuntimeRemovalSteps& runtime_steps, const Owners& owners,
                   Options options)
    : registry_(registry),
      runtime_steps_(runtime_steps),
      sessions_(owners.sessions),
      bindings_(owners.bindings),
      opening_(owners.opening),
      telemetry_retries_(owners.telemetry_retries),
      restore_(owners.restore),
      snapshots_(owners.snapshots),
      prompt_history_(owners.prompt_history),
      overview_(owners.overview),
      builds_(owners.builds),
      events_(owners.events),
      runtime_removal_mu_(runtime_steps.runtime_removal_mutex()),
      options_(std::move(options)) {}

void Removals::WaitSessionTrashes() { runtime_steps_.WaitSessionCleanups(); }

Error Removals::RunTrashMover(std::string_view dir, std::string_view path, std::string_view key,
                              const std::function<void()>& before_move) {
  ExpectLockNotHeld(LockRank::kApp, "moving a session's files");
  if (steps_.trash_mover) return steps_.trash_mover(dir, path, key, before_move);
  return TrashSessionArtifactsBeforeMove(dir, path, key, before_move);
}

Error Removals::TrashSessionWithTelemetryGuard(const std::string& dir, const std::string& path,
                                               const std::string& key) {
  std::optional<TelemetryRetries::TelemetryRetryDeletionTxn> txn;
  Error err = RunTrashMover(dir, path, key, [&] {
    if (!txn) txn = telemetry_retries_.PauseTelemetryRetryOwnerDeletion(path);
  });
  if (txn) {
    if (!err) {
      txn->Finish(false);
      return {};
    }
    if (!PathPresent(path)) {
      txn->Finish(false);
      return runtime_steps_.CleanupIntentAfterMutation(path, "delete",
                                                       i18n::text::kErrFinishDeletingArtifactsFmt, err);
    }
    txn->Finish(true);
    return err;
  }
  if (err) return err;
  TelemetryRetries::TelemetryRetryDeletionTxn late =
      telemetry_retries_.PauseTelemetryRetryOwnerDeletion(path);
  std::error_code ec;
  std::filesystem::remove(TelemetrySidecarPath(path), ec);
  late.Finish(false);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return runtime_steps_.CleanupIntentAfterMutation(
        path, "delete", i18n::text::kErrRemoveDeletedTelemetryFmt, fileutil::SystemErrnoError(ec.value()));
  return {};
}

void Removals::StartDelayedDesktopSessionTrash(std::string dir, std::string path, std::string key,
                                               DestroyHandles handles) {
  std::string removed_path = path;
  runtime_steps_.StartDelayedSessionRemoval(
      {.label = "delayed session trash",
       .path = std::move(removed_path),
       .handles = std::move(handles),
       .remove = [this, dir = std::move(dir), path = std::move(path),
                  key = std::move(key)] { return TrashSessionWithTelemetryGuard(dir, path, key); },
       .failure = "desktop: delayed session trash failed",
       .done = [this] { events_.EmitProjectTreeChanged(); },
       .lease = nullptr});
}

Error Removals::DeleteSession(std::string_view session_path) {
  RemovalHold hold(runtime_removal_mu_, nullptr);
  std::string dir = bindings_.ActiveSessionDir();
  ValidatedSessionPath valid;
  if (auto v = sessions_.ValidateSessionPath(dir, session_path)) {
    valid = *v;
  } else if (auto known = bindings_.SessionDirForPath(session_path)) {
    dir = known->dir;
    valid = TRY(sessions_.ValidateSessionPath(dir, known->path));
  } else {
    return v.error();
  }
  const std::string path = valid.path, key = valid.base;
  TRY(ValidateSessionTrashTarget(dir, path, key));
  hold.BeginOverview(overview_.BeginSettingsOverviewHardInvalidation());

  RemovedRuntimeBindings taken = runtime_steps_.RemoveSessionRuntimeBindings(dir, path);
  const RemovedSessionRuntimes& removed = taken.removed;
  if (Error err = runtime_steps_.PrepareRemovedSessionRuntimesOrUndo(removed)) {
    // The runtimes changed places either way: the sidebar shows them anew.
    events_.EmitProjectTreeChanged();
    return err;
  }

  // Past this point every way out has closed the runtimes and tells the page.
  ClosedControllers closed;
  auto fail = [&](Error err) {
    runtime_steps_.CloseRemovedSessionRuntimes(removed, true, &closed);
    events_.EmitProjectTreeChanged();
    prompt_history_.Invalidate();
    return err;
  };
  DestroyHandles handles = runtime_steps_.DestroyHandlesForSession(dir, path, removed);
  const bool pending = runtime_steps_.WaitSessionDestroyHandles(handles);
  runtime_steps_.CloseRemovedSessionRuntimesForSessionAfterDestroy(removed, dir, path, closed);
  if (pending) {
    if (Error err = runtime_steps_.MarkCleanupPendingWithOverviewFence(path, "delete")) return fail(err);
    StartDelayedDesktopSessionTrash(dir, path, key, std::move(handles));
  } else {
    Error err = TrashSessionWithTelemetryGuard(dir, path, key);
    RuntimeRemovalSteps::FinishSessionDestroyHandles(handles);
    if (err) return fail(err);
  }
  runtime_steps_.CloseRemovedSessionRuntimes(removed, true, &closed);
  if (Error err = botruntime::ForgetAutoSessionMappingsForPath(path))
    log::Warn("desktop: failed to clear auto bot session mapping", {{"err", err}});
  runtime_steps_.InvalidateDynamicIslandRemoved(removed);
  hold.Release();

  Error fallback_err;
  if (taken.fallback.needed)
    fallback_err =
        runtime_steps_.OpenFallbackRuntime(runtime_steps_.SessionDeleteFallbackTarget(taken.fallback));
  events_.EmitProjectTreeChanged();
  prompt_history_.Invalidate();
  return fallback_err;
}

}  // namespace kestrune::desktop
