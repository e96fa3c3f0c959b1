/*
 * Decides which directory a tab's files are resolved against and gives access to the external
 * folders of a session. Both scopes send the tab id through the same check, which accepts only a
 * blank id, and differ in the root they supply: a fixed "." or the one the active session reports.
 * The session is asked for again through active_ on each call, so a replaced session takes effect
 * at once, whereas a folder browser already handed out keeps its own controller alive.
 */
#include "desktop/workspace_files_scope.h"

#include "base/format.h"
#include "base/strings.h"
#include "control/controller.h"
#include "desktop/workspace_files_paths.h"

namespace kestrune::desktop {

namespace {

class ControllerFolders : public ExternalFolderBrowser {
 public:
  explicit ControllerFolders(std::shared_ptr<control::Controller> ctrl) : ctrl_(std::move(ctrl)) {}
  // Two separate lookups supply the parts; a ref that either one misses gives nullopt, never a
  // partly filled Local.
  std::optional<Local> LocalPath(std::string_view ref) const override {
    auto found = ctrl_->ExternalFolderRefLocalPath(ref);
    auto target = ctrl_->externalFolderRef(ref);
    if (!found || !target) return std::nullopt;
    return Local{target->baseDir, found->local, found->display};
  }
  std::optional<std::vector<control::ExternalFolderRefEntry>> ListDir(std::string_view ref) const override {
    return ctrl_->ListExternalFolderRefDir(ref);
  }
  std::vector<control::ExternalFolderRefEntry> Search(std::string_view query, int limit) const override {
    return ctrl_->SearchExternalFolderRefs(query, limit);
  }

 private:
  std::shared_ptr<control::Controller> ctrl_;
};

Result<std::string> OnlyActiveTab(std::string_view tab_id, const std::string& root) {
  if (!strings::TrimSpace(tab_id).empty())
    return Fail(Errorf("tab %q not found", strings::TrimSpace(tab_id)));
  return WorkspaceBaseFromRoot(root);
}

}  // namespace

std::shared_ptr<ExternalFolderBrowser> ControllerExternalFolders(
    std::shared_ptr<control::SessionAPI> session) {
  // The cast gives null both for a null session and for one that is not a Controller, so callers
  // must expect nullptr.
  auto ctrl = std::dynamic_pointer_cast<control::Controller>(std::move(session));
  if (!ctrl) return nullptr;
  return std::make_shared<ControllerFolders>(std::move(ctrl));
}

Result<std::string> CurrentWorkspaceScope::WorkspaceBaseForTab(std::string_view tab_id) {
  return OnlyActiveTab(tab_id, ".");
}

std::string SessionWorkspaceScope::ActiveWorkspaceRoot() {
  auto session = active_();
  // A missing session or a root of only spaces becomes "."; any other root is returned untrimmed.
  if (!session || strings::TrimSpace(session->WorkspaceRoot()).empty()) return ".";
  return session->WorkspaceRoot();
}

Result<std::string> SessionWorkspaceScope::WorkspaceBaseForTab(std::string_view tab_id) {
  return OnlyActiveTab(tab_id, ActiveWorkspaceRoot());
}

std::shared_ptr<ExternalFolderBrowser> SessionWorkspaceScope::ExternalFolders() {
  return ControllerExternalFolders(active_());
}

Result<control::ExternalFolderRegistration> SessionWorkspaceScope::RegisterExternalFolder(
    std::string_view path) {
  if (!active_()) return Fail(kErrWorkspaceNotReady);
  if (ensure_workspace_) TRY(ensure_workspace_());
  // The check above may have rebuilt the controller: register with the current one.
  auto session = active_();
  if (!session) return Fail(kErrWorkspaceNotReady);
  return session->RegisterExternalFolderRef(path);
}

}  // namespace kestrune::desktop
