// The bound methods of checkpoints, rewinds, their undo and hunk rejection. The
// short names act on the active tab.
#include "base/json_shape.h"
#include "base/json_table.h"
#include "control/service_records.h"
#include "desktop/core/page_bind.h"
#include "desktop/tabs/rewind_pages.h"
#include "desktop/tabs/rewind_view.h"
#include "event/event.h"
#include "provenance/reject_records.h"

namespace kestrune::desktop {

namespace {

// A tool call's arguments and output as the page receives them.
struct ToolResultPageView {
  std::string args;
  std::string output;
};
// The keys here are the names the page reads. Both to_json and the wire record below use this one
// table, so a renamed key changes in both together.
constexpr auto kToolResultPageViewFields = json::Fields(json::Field{"args", &ToolResultPageView::args},
                                                        json::Field{"output", &ToolResultPageView::output});
void to_json(Json& j, const ToolResultPageView& v) { json::Encode(j, v, kToolResultPageViewFields); }

}  // namespace

KESTRUNE_WIRE_RECORD(ToolResultPageView, kToolResultPageViewFields, "ToolResultData");

// Each lambda captures this, so the object must outlive every use of m. Arguments are matched by
// position: ApplyRewindForTab called with ["tab_1", "p"] fails because its force flag is missing.
void RewindPages::AddMethods(shell::Methods& m) {
  page::Bind<"Checkpoints">(m, [this]() { return Checkpoints(); });
  page::Bind<"CheckpointsForTab">(m, [this](std::string tab_id) { return CheckpointsForTab(tab_id); });
  page::Bind<"CheckpointsBlockedForTab">(m,
                                         [this](std::string tab_id) { return CheckpointsBlockedForTab(tab_id); });
  // The return type is spelled out because the two returns differ in type. An unknown tab or call
  // id gives the page null, not an error.
  page::Bind<"ToolResultForTab">(m, [this](std::string tab, std::string call) -> Json {
    auto data = ToolResultForTab(tab, call);
    if (!data) return nullptr;
    return Json(ToolResultPageView{data->Args, data->Output});
  });
  page::Bind<"PreviewRewind">(m,
                              [this](int64_t turn, std::string scope) { return PreviewRewind(turn, scope); });
  page::Bind<"PreviewRewindForTab">(m, [this](std::string tab, int64_t turn, std::string scope) {
    return PreviewRewindForTab(tab, turn, scope);
  });
  page::Bind<"ApplyRewind">(m, [this](std::string plan, bool force) { return ApplyRewind(plan, force); });
  // TRY passes on only errors such as a tab that is not open. A refusal by the controller is
  // already folded into the view, so the call succeeds with outcome "rejected".
  page::Bind<"ApplyRewindForTab">(m, [this](std::string tab, std::string plan, bool force) -> Result<Json> {
    return Json(TRY(ApplyRewindForTab(tab, plan, force)));
  });
  // Takes the undoID of an applied result, not the planID of the preview.
  page::Bind<"UndoRewindForTab">(m, [this](std::string tab, std::string undo) -> Result<Json> {
    return Json(TRY(UndoRewindForTab(tab, undo)));
  });
  page::Bind<"PreviewRejectHunk">(
      m, [this](std::string tab, std::string snapshot, std::string hunk) -> Result<Json> {
        return Json(TRY(PreviewRejectHunk(tab, snapshot, hunk)));
      });
  // Takes the id of a PreviewRejectHunk result, not the snapshot or hunk id.
  page::Bind<"ApplyRejectHunk">(m, [this](std::string tab, std::string preview, bool force) -> Result<Json> {
    return Json(TRY(ApplyRejectHunk(tab, preview, force)));
  });
  // Returns a bare Error, so a refused rewind fails the call here instead of arriving as an
  // outcome.
  page::Bind<"Rewind">(m, [this](int64_t turn, std::string scope) { return Rewind(turn, scope); });
}

}  // namespace kestrune::desktop
