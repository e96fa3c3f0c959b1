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
#include "i18n/shown.h"
#include "platform/shell/bridge.h"
#include "provenance/preview_store.h"
#include "provenance/reject_plan.h"
#include "provenance/reject_records.h"
#include "provenance/reject_service.h"

namespace kestrune::desktop {

namespace {

Error Unavailable(const i18n::Text& family, const i18n::Text& why) {
  return i18n::SayError(i18n::text::kErrRewindPartUnavailableFmt, family, why);
}

// A refusal because the session is busy is marked so for the page, which lets its
// notice go when the turn ends.
Error MarkedBusy(Error err) {
  if (err.Is(control::kErrRewindRunning) || err.Is(control::kErrRewindBackgroundJobs))
    return shell::WithReplyKind(std::move(err), shell::kBusyReply);
  return err;
}

// A refusal of a hunk's reject by the preview store or a closed service, as the
// changes panel reads it: in the interface's language, and a preview that no longer
// holds marked stale, so that the page offers the refresh without reading the words.
// A refusal marked already, or wrapped in words of another step, keeps its words; a
// hunk the snapshot does not hold is said, with its id, where it is found.
Error SaidRejectRefusal(Error err) {
  if (err.As<shell::ReplyKind>() != nullptr) return err;
  const shell::SaidRefusal kSaid[] = {
      {&provenance::kErrRejectPreviewNotFound, &i18n::text::kRejectPreviewNotFound, true},
      {&provenance::kErrRejectPreviewExpired, &i18n::text::kRejectPreviewExpired, true},
      {&provenance::kErrRejectPreviewStale, &i18n::text::kRejectPreviewStale, true},
      {&provenance::kErrRejectHunkNotInSnapshot, nullptr, true},
      {&provenance::kErrRejectPreviewConsumed, &i18n::text::kRejectPreviewConsumed, false},
      {&provenance::kErrRejectServiceClosed, &i18n::text::kRejectServiceClosed, false},
  };
  return shell::SayRefusal(std::move(err), kSaid);
}

Result<control::RewindScope> RewindScopeOf(std::string_view word) {
  if (word == "code") return control::RewindScope::kCode;
  if (word == "conversation") return control::RewindScope::kConversation;
  if (word == "both") return control::RewindScope::kBoth;
  return Fail(i18n::SayError(i18n::text::kErrInvalidRewindScopeWordFmt, word));
}

}  // namespace

RewindPages::RewindPages(TabRegistry& registry) : registry_(registry) {}

bool RewindPages::SourceTabCurrent(const SourceTab& src) const {
  auto lock = registry_.LockForReading();
  return !registry_.TabGoneLocked(*src.tab) && src.tab->ctrl == src.ctrl;
}

Result<RewindPages::SourceTab> RewindPages::CheckSourceTab(std::string_view tab_id, const i18n::Text& family) {
  if (strings::TrimSpace(tab_id).empty()) return Fail(Unavailable(family, i18n::text::kRewindSourceTabRequired));
  SourceTab src;
  {
    auto lock = registry_.LockForReading();
    src.tab = registry_.OpenTabLocked(tab_id);
    if (!src.tab) return Fail(Unavailable(family, i18n::text::kRewindSourceTabNotOpen));
  }
  src.hold = std::shared_lock(src.tab->controller_mu);
  src.ctrl = registry_.CurrentCtrlForTab(src.tab);
  if (!SourceTabCurrent(src)) return Fail(Unavailable(family, i18n::text::kRewindSourceTabChanged));
  bool read_only = false;
  {
    auto lock = registry_.LockForReading();
    read_only = src.tab->read_only;
  }
  if (read_only) return Fail(i18n::SayError(i18n::text::kErrChannelSessionReadOnly));
  if (!src.ctrl) return Fail(Unavailable(family, i18n::text::kNoActiveSession));
  return src;
}

std::string RewindPages::ActiveTabIDForRewind() const {
  auto lock = registry_.LockForReading();
  return registry_.active_id();
}

std::vector<CheckpointMeta> RewindPages::Checkpoints() { return CheckpointsForTab(""); }

Result<RewindPreviewView> RewindPages::PreviewRewind(int64_t turn, std::string_view scope) {
  return PreviewRewindForTab(ActiveTabIDForRewind(), turn, scope);
}

Result<RewindResultView> RewindPages::ApplyRewind(std::string_view plan_id, bool force) {
  return ApplyRewindForTab(ActiveTabIDForRewind(), plan_id, force);
}

std::vector<CheckpointMeta> RewindPages::CheckpointsForTab(std::string_view tab_id) {
  auto [tab, ctrl] = registry_.TabAndCtrlByID(tab_id);
  if (!ctrl) return {};
  return CheckpointMetas(*ctrl);
}

std::string RewindPages::CheckpointsBlockedForTab(std::string_view tab_id) {
  auto [tab, ctrl] = registry_.TabAndCtrlByID(tab_id);
  if (!ctrl) return {};
  return ctrl->HistoryGroup().CheckpointsBlocked().Text();
}

std::optional<control::ToolResultData> RewindPages::ToolResultForTab(std::string_view tab_id,
                                                                     std::string_view call_id) {
  auto [tab, ctrl] = registry_.TabAndCtrlByID(tab_id);
  if (!ctrl) return std::nullopt;
  return ctrl->ToolResult(call_id);
}

Result<RewindPreviewView> RewindPages::PreviewRewindForTab(std::string_view tab_id, int64_t turn,
                                                           std::string_view scope) {
  SourceTab src = TRY(CheckSourceTab(tab_id, i18n::text::kRewindPartRewind));
  control::RewindScope s = TRY(RewindScopeOf(scope));
  auto plan = src.ctrl->HistoryGroup().PreviewRewind(turn, s);
  if (!plan) return Fail(MarkedBusy(plan.error()));
  return RewindPreviewOf(*plan, scope);
}

Result<RewindResultView> RewindPages::ApplyRewindForTab(std::string_view tab_id, std::string_view plan_id,
                                                        bool force) {
  SourceTab src = TRY(CheckSourceTab(tab_id, i18n::text::kRewindPartRewind));
  return RewindResultOf(src.ctrl->HistoryGroup().ApplyRewind(plan_id, force), true);
}

Result<RewindResultView> RewindPages::UndoRewindForTab(std::string_view tab_id, std::string_view undo_id) {
  if (strings::TrimSpace(tab_id).empty()) return Fail(Unavailable(i18n::text::kRewindPartUndo, i18n::text::kRewindSourceTabRequired));
  if (strings::TrimSpace(undo_id).empty()) return Fail(Unavailable(i18n::text::kRewindPartUndo, i18n::text::kRewindUndoAuthorityRequired));
  SourceTab src = TRY(CheckSourceTab(tab_id, i18n::text::kRewindPartUndo));
  return RewindResultOf(src.ctrl->HistoryGroup().UndoRewind(undo_id), false);
}

Result<RewindPages::SourceTab> RewindPages::RejectHunkTarget(std::string_view tab_id) {
  SourceTab src = TRY(CheckSourceTab(tab_id, i18n::text::kRewindPartSelectiveReject));
  if (!src.ctrl || !src.ctrl->Rejector()) {
    return Fail(Unavailable(i18n::text::kRewindPartSelectiveReject, i18n::text::kRewindNoHunkReject));
  }
  bool writable = false;
  {
    auto lock = registry_.LockForReading();
    writable = !src.tab->read_only;
  }
  if (!writable || !SourceTabCurrent(src)) return Fail(Unavailable(i18n::text::kRewindPartSelectiveReject, i18n::text::kRewindSourceTabChanged));
  return src;
}

Result<provenance::RejectPreview> RewindPages::PreviewRejectHunk(std::string_view tab_id,
                                                                 std::string_view snapshot_id,
                                                                 std::string_view hunk_id) {
  SourceTab src = TRY(RejectHunkTarget(tab_id));
  Result<provenance::RejectPreview> preview =
      src.ctrl->Rejector()->PreviewRejectHunk(tab_id, snapshot_id, hunk_id);
  if (!preview) return Fail(SaidRejectRefusal(std::move(preview).error()));
  return preview;
}

Result<provenance::RejectResult> RewindPages::ApplyRejectHunk(std::string_view tab_id,
                                                              std::string_view preview_id, bool force) {
  // The reject service answers every ending it reached with an outcome in the
  // result; an error is left only where there is no result to show.
  SourceTab src = TRY(RejectHunkTarget(tab_id));
  Result<provenance::RejectResult> result = src.ctrl->Rejector()->ApplyRejectHunk(tab_id, preview_id, force);
  if (!result) return Fail(SaidRejectRefusal(std::move(result).error()));
  return result;
}

Error RewindPages::Rewind(int64_t turn, std::string_view scope) {
  const std::string tab_id = ActiveTabIDForRewind();
  RewindPreviewView preview = TRY(PreviewRewindForTab(tab_id, turn, scope));
  RewindResultView result = TRY(ApplyRewindForTab(tab_id, preview.plan_id, false));
  // The controller's own error goes back, not its text: the page says it again in
  // each language the person switches to.
  if (result.incomplete)
    return result.error.empty() ? i18n::SayError(i18n::text::kErrRewindDidNotComplete) : result.err;
  // A refused rewind changed nothing, but the caller asked for one and must hear why.
  if (result.outcome == "rejected") return result.err;
  return {};
}

}  // namespace kestrune::desktop
