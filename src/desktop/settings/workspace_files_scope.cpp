/*
 * Tells the file features which root, tab base and outside folders to act on, either with no tab
 * at all or with one session standing as the active tab. Neither scope knows tabs by ID, so both
 * accept only a blank one. The session scope keeps no session: it asks its callback on each call,
 * so a switch shows at the next one. Outside folders are reached through an adapter that keeps
 * their session alive, even after such a switch.
 */
#include "desktop/settings/workspace_files_scope.h"

#include "base/format.h"
#include "base/strings.h"
#include "control/session_abilities.h"
#include "control/session_api.h"
#include "desktop/core/workspace_files_paths.h"
#include "desktop/settings/workspace_files.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// Forwards to the session's references. refs_ is used without a check, so it must not be null;
// ControllerExternalFolders makes an adapter only when there are references.
class ControllerFolders : public ExternalFolderBrowser {
 public:
  // refs shares the ownership of the session object it belongs to.
  explicit ControllerFolders(std::shared_ptr<const control::ExternalFolderRefs> refs) : refs_(std::move(refs)) {}
  std::optional<Local> LocalPath(std::string_view ref) const override {
    auto found = refs_->ExternalFolderRefLocalPath(ref);
    auto target = refs_->externalFolderRef(ref);
    // The two lookups each give a part of the answer, the root from one and the local and display
    // paths from the other, so both must succeed.
    if (!found || !target) return std::nullopt;
    return Local{target->baseDir, found->local, found->display};
  }
  std::optional<std::vector<control::ExternalFolderRefEntry>> ListDir(std::string_view ref) const override {
    return refs_->ListExternalFolderRefDir(ref);
  }
  std::vector<control::ExternalFolderRefEntry> Search(std::string_view query, int limit) const override {
    return refs_->SearchExternalFolderRefs(query, limit);
  }

 private:
  std::shared_ptr<const control::ExternalFolderRefs> refs_;
};

// An ID of only spaces counts as blank and gives the base of root; " t1 " fails with "t1" in the
// message.
Result<std::string> OnlyActiveTab(std::string_view tab_id, const std::string& root) {
  if (!strings::TrimSpace(tab_id).empty())
    return Fail(i18n::SayError(i18n::text::kErrTabNotFoundFmt, strings::TrimSpace(tab_id)));
  return WorkspaceBaseFromRoot(root);
}

}  // namespace

Error SaidFilesRefusal(const Error& kind) {
  const i18n::Text* said = kind.SameAs(kErrWorkspaceNotReady)  ? &i18n::text::kErrFilesWorkspaceNotReady
                           : kind.SameAs(kErrInvalidArgument)  ? &i18n::text::kErrFilesInvalidPath
                           : kind.SameAs(kErrUnsupportedImage) ? &i18n::text::kErrFilesUnsupportedImage
                           : kind.SameAs(kErrCopyImage)        ? &i18n::text::kErrFilesCopyImage
                           : kind.SameAs(kErrExportNotChosen)  ? &i18n::text::kErrFilesExportNotChosen
                                                               : nullptr;
  // A kind without a row above comes back unwrapped, in its own words; a new fixed error needs a
  // row to be said in the interface's language.
  if (!said) return kind;
  return Error::Wrap(std::string(i18n::Say(*said)), {kind});
}

std::shared_ptr<ExternalFolderBrowser> ControllerExternalFolders(
    std::shared_ptr<control::SessionAPI> session) {
  const control::ExternalFolderRefs* refs = session ? session->ExternalFolders() : nullptr;
  if (!refs) return nullptr;
  // The aliasing constructor: the pointer leads to refs while the count is the session's, so refs
  // cannot dangle. refs had to be read before session is moved from.
  return std::make_shared<ControllerFolders>(
      std::shared_ptr<const control::ExternalFolderRefs>(std::move(session), refs));
}

Result<std::string> CurrentWorkspaceScope::WorkspaceBaseForTab(std::string_view tab_id) {
  return OnlyActiveTab(tab_id, ".");
}

std::string SessionWorkspaceScope::ActiveWorkspaceRoot() {
  auto session = active_();
  // The blank test trims, but a root that passes it is returned untrimmed.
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
  // Checked first so that ensure_workspace_ does not run without a session; an error from it ends
  // the registration.
  if (!active_()) return Fail(SaidFilesRefusal(kErrWorkspaceNotReady));
  if (ensure_workspace_) TRY(ensure_workspace_());
  // The check above may have rebuilt the controller: register with the current one.
  auto session = active_();
  if (!session) return Fail(SaidFilesRefusal(kErrWorkspaceNotReady));
  return session->RegisterExternalFolderRef(path);
}

}  // namespace kestrune::desktop
