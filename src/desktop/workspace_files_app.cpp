// The workspace file features joined to the tab registry: listings, previews,
// attachments and drops act on the active tab's workspace, the tab variants on the
// named tab's, and outside folders are those of the active tab's controller.
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/lock_order.h"
#include "desktop/session_bindings.h"
#include "desktop/tab.h"
#include "desktop/tab_binding.h"
#include "desktop/tab_controller_builds.h"
#include "desktop/workspace_files_paths.h"
#include "desktop/workspace_files_scope.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

class TabRegistryScope final : public WorkspaceScope {
 public:
  explicit TabRegistryScope(App& app) : app_(app) {}
  std::string ActiveWorkspaceRoot() override { return app_.ActiveWorkspaceRoot(); }
  Result<std::string> WorkspaceBaseForTab(std::string_view tab_id) override {
    return app_.WorkspaceBaseForTab(tab_id);
  }
  // The controller is read under the App lock and asked outside it.
  std::shared_ptr<ExternalFolderBrowser> ExternalFolders() override {
    return ControllerExternalFolders(app_.tab_registry().ActiveCtrl());
  }
  Result<control::ExternalFolderRegistration> RegisterExternalFolder(std::string_view path) override {
    return app_.RegisterExternalFolderWithActiveTab(path);
  }

 private:
  App& app_;
};

}  // namespace

std::shared_ptr<WorkspaceScope> App::TabRegistryWorkspaceScope() {
  return std::make_shared<TabRegistryScope>(*this);
}

std::string App::ActiveWorkspaceRoot() {
  auto tab = registry_.ActiveTab();
  if (!tab) return GlobalTabWorkspaceRoot();
  // A tab whose session was moved to another workspace follows it before its files
  // are shown.
  session_bindings_->ReconcileTabWithPinnedSessionMeta(tab.get());
  std::string root;
  {
    std::shared_lock lock(registry_.mutex());
    root = tab->place.workspace_root;
  }
  if (strings::TrimSpace(root).empty()) return GlobalTabWorkspaceRoot();
  return root;
}

Result<std::string> App::WorkspaceBaseForTab(std::string_view tab_id) {
  std::string id(strings::TrimSpace(tab_id));
  std::string root;
  {
    std::shared_lock lock(registry_.mutex());
    auto tab = registry_.TabByIDLocked(id);
    if (!tab && !id.empty()) return Fail(Errorf("tab %q not found", id));
    if (tab) root = tab->place.workspace_root;
  }
  if (strings::TrimSpace(root).empty()) root = GlobalTabWorkspaceRoot();
  return WorkspaceBaseFromRoot(root);
}

Result<control::ExternalFolderRegistration> App::RegisterExternalFolderWithActiveTab(std::string_view path) {
  auto [tab, ctrl] = registry_.TabAndCtrlByID("");
  if (!tab || !ctrl) return Fail(kErrWorkspaceNotReady);
  LockRankGuard rank(LockRank::kTabController);
  std::shared_lock hold(tab->controller_mu);
  // A controller that runs in another workspace than the tab's is rebuilt first, so
  // the folder joins the one the tab goes on with; that one is read again afterwards.
  TRY(controller_builds_->RepairTabWorkspaceUnderReadHold(tab, hold));
  ctrl = registry_.CurrentCtrlForTab(tab);
  if (!ctrl) return Fail(kErrWorkspaceNotReady);
  return ctrl->RegisterExternalFolderRef(path);
}

}  // namespace kestrune::desktop
