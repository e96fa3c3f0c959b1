// The workspace file features joined to the tab registry: listings, previews,
// attachments and drops act on the active tab's workspace, the tab variants on the
// named tab's, and outside folders are those of the active tab's controller.
#include "base/strings.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/workspace_files_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/settings/workspace_files_scope.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// The tab registry's answers. The App lock is never held across the tab's controller.
class TabRegistryScope final : public WorkspaceScope {
 public:
  TabRegistryScope(TabRegistry& registry, SessionBindings& bindings, TabControllerBuilds& builds)
      : registry_(registry), bindings_(bindings), builds_(builds) {}

  std::string ActiveWorkspaceRoot() override {
    auto tab = registry_.ActiveTab();
    if (!tab) return GlobalTabWorkspaceRoot();
    // A tab whose session was moved to another workspace follows it before its files
    // are shown.
    bindings_.ReconcileTabWithPinnedSessionMeta(tab.get());
    std::string root;
    {
      auto lock = registry_.LockForReading();
      root = tab->place.workspace_root;
    }
    if (strings::TrimSpace(root).empty()) return GlobalTabWorkspaceRoot();
    return root;
  }

  Result<std::string> WorkspaceBaseForTab(std::string_view tab_id) override {
    std::string id(strings::TrimSpace(tab_id));
    std::string root;
    {
      auto lock = registry_.LockForReading();
      auto tab = registry_.TabByIDLocked(id);
      if (!tab && !id.empty()) return Fail(i18n::SayError(i18n::text::kErrTabNotFoundFmt, id));
      if (tab) root = tab->place.workspace_root;
    }
    if (strings::TrimSpace(root).empty()) root = GlobalTabWorkspaceRoot();
    return WorkspaceBaseFromRoot(root);
  }

  // The controller is read under the App lock and asked outside it.
  std::shared_ptr<ExternalFolderBrowser> ExternalFolders() override {
    return ControllerExternalFolders(registry_.ActiveCtrl());
  }

  Result<control::ExternalFolderRegistration> RegisterExternalFolder(std::string_view path) override {
    auto [tab, ctrl] = registry_.TabAndCtrlByID("");
    if (!tab || !ctrl) return Fail(SaidFilesRefusal(kErrWorkspaceNotReady));
    LockRankGuard rank(LockRank::kTabController);
    std::shared_lock hold(tab->controller_mu);
    // A controller that runs in another workspace than the tab's is rebuilt first, so
    // the folder joins the one the tab goes on with; that one is read again afterwards.
    TRY(builds_.RepairTabWorkspaceUnderReadHold(tab, hold));
    ctrl = registry_.CurrentCtrlForTab(tab);
    if (!ctrl) return Fail(SaidFilesRefusal(kErrWorkspaceNotReady));
    return ctrl->RegisterExternalFolderRef(path);
  }

 private:
  TabRegistry& registry_;
  SessionBindings& bindings_;
  TabControllerBuilds& builds_;
};

}  // namespace

std::shared_ptr<WorkspaceScope> TabRegistryWorkspaceScope(TabRegistry& registry, SessionBindings& bindings,
                                                          TabControllerBuilds& builds) {
  return std::make_shared<TabRegistryScope>(registry, bindings, builds);
}

std::string WorkspaceFiles::ActiveWorkspaceRoot() { return Scope()->ActiveWorkspaceRoot(); }

Result<std::string> WorkspaceFiles::WorkspaceBaseForTab(std::string_view tab_id) {
  return Scope()->WorkspaceBaseForTab(tab_id);
}

Result<control::ExternalFolderRegistration> WorkspaceFiles::RegisterExternalFolderWithActiveTab(
    std::string_view path) {
  return Scope()->RegisterExternalFolder(path);
}

}  // namespace kestrune::desktop
