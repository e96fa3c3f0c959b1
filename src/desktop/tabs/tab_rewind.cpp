// Checkpoints, rewinds, their undo and hunk rejection for the page. The page names
// the tab it previewed on; every step checks that this tab is still open, still runs
// the controller it previewed with and is writable, and keeps that controller in
// place (a read hold of controller_mu) until the step returns, so that a plan is
// never applied to a session that replaced the one it was made for.
#include "base/strings.h"
#include "checkpoint/plans.h"
#include "control/provenance_rejector.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_api.h"
#include "desktop/tabs/rewind_pages.h"
#include "desktop/tabs/rewind_view.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "provenance/reject_records.h"

namespace kestrune::desktop {

namespace {

// The family leads the message, so a caller passing "undo" and "authority is required" gets "undo
// unavailable: authority is required".
Error Unavailable(std::string_view family, std::string_view why) {
  return Errorf("%s unavailable: %s", family, why);
}

// The words match exactly, without trimming or case folding: "code" gives kCode, while "Code" or
// an empty word fails with the invalid scope error.
Result<control::RewindScope> RewindScopeOf(std::string_view word) {
  if (word == "code") return control::RewindScope::kCode;
  if (word == "conversation") return control::RewindScope::kConversation;
  if (word == "both") return control::RewindScope::kBoth;
  return Fail(Errorf("invalid rewind scope %q", word));
}

}  // namespace

RewindPages::RewindPages(TabRegistry& registry) : registry_(registry) {}

// Both facts are read under one registry lock, so they belong to the same moment. A tab without a
// controller still passes when src.ctrl is null too, which is why CheckSourceTab tests for null
// separately.
bool RewindPages::SourceTabCurrent(const SourceTab& src) const {
  auto lock = registry_.LockForReading();
  return !registry_.TabGoneLocked(*src.tab) && src.tab->ctrl == src.ctrl;
}

// On success the returned SourceTab carries the shared hold of controller_mu, so callers must keep
// it alive while they use ctrl. On any failure the hold ends with the local src.
Result<RewindPages::SourceTab> RewindPages::CheckSourceTab(std::string_view tab_id, std::string_view family) {
  if (strings::TrimSpace(tab_id).empty()) return Fail(Unavailable(family, "source tab is required"));
  SourceTab src;
  {
    auto lock = registry_.LockForReading();
    src.tab = registry_.OpenTabLocked(tab_id);
    if (!src.tab) return Fail(Unavailable(family, "source tab is not open"));
  }
  // The registry lock is released before this wait. SourceTabCurrent takes that lock while
  // controller_mu is held, so waiting here with it held would reverse the order and could
  // deadlock.
  src.hold = std::shared_lock(src.tab->controller_mu);
  src.ctrl = registry_.CurrentCtrlForTab(src.tab);
  // The tab may have been closed while this thread waited for controller_mu, so finding it open
  // above is not enough.
  if (!SourceTabCurrent(src)) return Fail(Unavailable(family, "source tab changed"));
  bool read_only = false;
  {
    auto lock = registry_.LockForReading();
    read_only = src.tab->read_only;
  }
  // This comes before the controller test, so a read-only tab without a controller is reported as
  // read-only.
  if (read_only) return Fail(Error::New("channel session is read-only"));
  if (!src.ctrl) return Fail(Unavailable(family, "no active session"));
  return src;
}

// The id is copied out before the lock is released. An empty id is refused later by CheckSourceTab
// as "source tab is required".
std::string RewindPages::ActiveTabIDForRewind() const {
  auto lock = registry_.LockForReading();
  return registry_.active_id();
}

std::vector<CheckpointMeta> RewindPages::Checkpoints() { return CheckpointsForTab(""); }

Result<RewindPreviewView> RewindPages::PreviewRewind(int64_t turn, std::string_view scope) {
  return PreviewRewindForTab(ActiveTabIDForRewind(), turn, scope);
}

// The active tab is looked up at this call, not remembered from PreviewRewind; a caller that must
// stay on one tab uses the ForTab forms.
Result<RewindResultView> RewindPages::ApplyRewind(std::string_view plan_id, bool force) {
  return ApplyRewindForTab(ActiveTabIDForRewind(), plan_id, force);
}

// Reading skips CheckSourceTab, so a read-only tab is answered too, and a missing controller gives
// an empty list instead of an error.
std::vector<CheckpointMeta> RewindPages::CheckpointsForTab(std::string_view tab_id) {
  auto [tab, ctrl] = registry_.TabAndCtrlByID(tab_id);
  if (!ctrl) return {};
  return CheckpointMetas(*ctrl);
}

std::optional<control::ToolResultData> RewindPages::ToolResultForTab(std::string_view tab_id,
                                                                     std::string_view call_id) {
  auto [tab, ctrl] = registry_.TabAndCtrlByID(tab_id);
  if (!ctrl) return std::nullopt;
  return ctrl->ToolResult(call_id);
}

Result<RewindPreviewView> RewindPages::PreviewRewindForTab(std::string_view tab_id, int64_t turn,
                                                           std::string_view scope) {
  SourceTab src = TRY(CheckSourceTab(tab_id, "rewind"));
  // The scope is parsed after the tab check, so a bad word on a closed tab reports the tab, not
  // the scope.
  control::RewindScope s = TRY(RewindScopeOf(scope));
  checkpoint::RestorePlan plan = TRY(src.ctrl->HistoryGroup().PreviewRewind(turn, s));
  return RewindPreviewOf(plan, scope);
}

Result<RewindResultView> RewindPages::ApplyRewindForTab(std::string_view tab_id, std::string_view plan_id,
                                                        bool force) {
  SourceTab src = TRY(CheckSourceTab(tab_id, "rewind"));
  // The outcome goes to RewindResultOf without TRY, so a failed apply is left to that conversion.
  // The flag is true for a rewind and false for an undo.
  return RewindResultOf(src.ctrl->HistoryGroup().ApplyRewind(plan_id, force), true);
}

Result<RewindResultView> RewindPages::UndoRewindForTab(std::string_view tab_id, std::string_view undo_id) {
  // With both ids blank the tab is the one reported, and neither blank id costs a lock.
  if (strings::TrimSpace(tab_id).empty()) return Fail(Unavailable("undo", "source tab is required"));
  if (strings::TrimSpace(undo_id).empty()) return Fail(Unavailable("undo", "authority is required"));
  SourceTab src = TRY(CheckSourceTab(tab_id, "undo"));
  return RewindResultOf(src.ctrl->HistoryGroup().UndoRewind(undo_id), false);
}

Result<RewindPages::SourceTab> RewindPages::RejectHunkTarget(std::string_view tab_id) {
  SourceTab src = TRY(CheckSourceTab(tab_id, "selective reject"));
  if (!src.ctrl || !src.ctrl->Rejector()) {
    return Fail(Unavailable("selective reject", "controller does not support hunk reject"));
  }
  // read_only is read under the registry lock, which CheckSourceTab has let go since. A tab that
  // turned read-only in between is refused here as "source tab changed".
  bool writable = false;
  {
    auto lock = registry_.LockForReading();
    writable = !src.tab->read_only;
  }
  // SourceTabCurrent takes the registry lock itself, so the block above must have released it
  // first.
  if (!writable || !SourceTabCurrent(src)) return Fail(Unavailable("selective reject", "source tab changed"));
  return src;
}

Result<provenance::RejectPreview> RewindPages::PreviewRejectHunk(std::string_view tab_id,
                                                                 std::string_view snapshot_id,
                                                                 std::string_view hunk_id) {
  SourceTab src = TRY(RejectHunkTarget(tab_id));
  return src.ctrl->Rejector()->PreviewRejectHunk(tab_id, snapshot_id, hunk_id);
}

Result<provenance::RejectResult> RewindPages::ApplyRejectHunk(std::string_view tab_id,
                                                              std::string_view preview_id, bool force) {
  // The reject service answers every ending it reached with an outcome in the
  // result; an error is left only where there is no result to show.
  SourceTab src = TRY(RejectHunkTarget(tab_id));
  return src.ctrl->Rejector()->ApplyRejectHunk(tab_id, preview_id, force);
}

Error RewindPages::Rewind(int64_t turn, std::string_view scope) {
  // The id is read once, so preview and apply name the same tab even if the user activates another
  // one in between.
  const std::string tab_id = ActiveTabIDForRewind();
  RewindPreviewView preview = TRY(PreviewRewindForTab(tab_id, turn, scope));
  RewindResultView result = TRY(ApplyRewindForTab(tab_id, preview.plan_id, false));
  // An incomplete result is tested before the outcome, and the fallback text keeps the error from
  // being blank.
  if (result.incomplete) return Error::New(result.error.empty() ? "rewind did not complete" : result.error);
  // A refused rewind changed nothing, but the caller asked for one and must hear why.
  if (result.outcome == "rejected") return Error::New(result.error);
  return {};
}

}  // namespace kestrune::desktop
