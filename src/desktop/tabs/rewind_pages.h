// Checkpoints, rewinds, their undo and hunk rejection for the page. The listings take
// a blank tab id for the active tab; the rest need the tab the page previewed on, and
// hold its controller in place (a read hold of controller_mu) while they run, so that
// a plan is never applied to a session that replaced the one it was made for. It holds
// no state of its own: the tabs and the App lock are the registry's.
//
//   RewindPages& rewind = app.rewind_pages();
//   RewindPreviewView preview = TRY(rewind.PreviewRewindForTab(tab_id, turn, "code"));
//   RewindResultView result = TRY(rewind.ApplyRewindForTab(tab_id, preview.plan_id, false));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::control {
class SessionAPI;
struct ToolResultData;
}  // namespace kestrune::control
namespace kestrune::provenance {
struct RejectPreview;
struct RejectResult;
}  // namespace kestrune::provenance

namespace kestrune::desktop {

struct CheckpointMeta;
struct RewindPreviewView;
struct RewindResultView;
class TabRegistry;
struct WorkspaceTab;

class RewindPages {
 public:
  // registry must outlive it.
  explicit RewindPages(TabRegistry& registry);
  RewindPages(const RewindPages&) = delete;
  RewindPages& operator=(const RewindPages&) = delete;

  // Apply and undo fold the controller's error into the view; the one-step Rewind of
  // the active tab returns it, also when the rewind was refused and nothing changed
  // (rewind_pages.cpp).
  std::vector<CheckpointMeta> Checkpoints();
  std::vector<CheckpointMeta> CheckpointsForTab(std::string_view tab_id);
  // Why the tab's checkpoints cannot be read, in the interface's language of now; ""
  // when they can (or the tab has no session).
  std::string CheckpointsBlockedForTab(std::string_view tab_id);
  std::optional<control::ToolResultData> ToolResultForTab(std::string_view tab_id, std::string_view call_id);
  Result<RewindPreviewView> PreviewRewind(int64_t turn, std::string_view scope);
  Result<RewindPreviewView> PreviewRewindForTab(std::string_view tab_id, int64_t turn,
                                                std::string_view scope);
  Result<RewindResultView> ApplyRewind(std::string_view plan_id, bool force);
  Result<RewindResultView> ApplyRewindForTab(std::string_view tab_id, std::string_view plan_id, bool force);
  Result<RewindResultView> UndoRewindForTab(std::string_view tab_id, std::string_view undo_id);
  Result<provenance::RejectPreview> PreviewRejectHunk(std::string_view tab_id, std::string_view snapshot_id,
                                                      std::string_view hunk_id);
  Result<provenance::RejectResult> ApplyRejectHunk(std::string_view tab_id, std::string_view preview_id,
                                                   bool force);
  Error Rewind(int64_t turn, std::string_view scope);

  // "Checkpoints", "PreviewRewindForTab", "ApplyRejectHunk", ... (rewind_pages_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  // The named tab with the controller it runs, and the read hold that keeps it there.
  struct SourceTab {
    std::shared_ptr<WorkspaceTab> tab;
    std::shared_ptr<control::SessionAPI> ctrl;
    std::shared_lock<std::shared_mutex> hold;
  };
  // Errors are worded "<family> unavailable: ..." for the operation's family.
  Result<SourceTab> CheckSourceTab(std::string_view tab_id, const i18n::Text& family);
  Result<SourceTab> RejectHunkTarget(std::string_view tab_id);
  bool SourceTabCurrent(const SourceTab& src) const;
  std::string ActiveTabIDForRewind() const;

  TabRegistry& registry_;
};

}  // namespace kestrune::desktop
