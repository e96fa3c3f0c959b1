/*
 * Picks the writer for each save of a session and keeps saves apart. Transaction holds its lock
 * for the whole step; Save does not take it, so callers wrap Save in Transaction.
 */
#include "control/session_snapshots.h"

#include <utility>

#include "agent/store/session_store.h"
#include "base/log.h"
#include "control/collaborators.h"

namespace kestrune::control {

SessionSnapshots::SessionSnapshots(std::shared_ptr<Snapshotter> host, std::chrono::nanoseconds autosave_interval)
    : host_(std::move(host)), autosave_interval_(autosave_interval) {}

Error SessionSnapshots::Transaction(const Step& step) {
  // Not recursive: step must not call Transaction on the same object.
  std::lock_guard lock(transaction_mu_);
  return step();
}

Error SessionSnapshots::Save(agent::Session& session, std::string_view path, bool rewrite) {
  if (!rewrite) return agent::SaveSnapshot(session, path);
  SaveFunc save;
  {
    std::lock_guard lock(mu_);
    // Copied so that the writer runs without mu_ and may call SetSaveRewrite itself.
    save = save_rewrite_;
  }
  return save ? save(session, path) : agent::SaveRewrite(session, path);
}

void SessionSnapshots::SetSaveRewrite(SaveFunc save) {
  std::lock_guard lock(mu_);
  save_rewrite_ = std::move(save);
}

void SessionSnapshots::AutosaveUntilDone(const Context& turn_ctx, const Step& own_snapshot) {
  // The wait comes first: at a 30 s interval, a turn of 20 s saves nothing here.
  while (!turn_ctx.WaitFor(autosave_interval_)) {
    if (host_) {
      host_->Autosave(turn_ctx);
    } else if (Error err = own_snapshot()) {
      log::Warn("controller: mid-turn snapshot", {{"err", err}});
    }
  }
}

Error SessionSnapshots::SnapshotActivity(const Step& own_snapshot) {
  // A background context, so the turn's end does not cancel this save.
  return host_ ? host_->SnapshotActivity(Context::Background()) : own_snapshot();
}

void SessionSnapshots::SetBeforeSummaryWait(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  before_summary_wait_ = std::move(fn);
}

void SessionSnapshots::RunBeforeSummaryWait() {
  std::function<void()> before;
  {
    std::lock_guard lock(mu_);
    before = before_summary_wait_;
  }
  if (before) before();
}

}  // namespace kestrune::control
