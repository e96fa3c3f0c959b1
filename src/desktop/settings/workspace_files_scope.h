// Where the workspace file features learn which workspace they act on: the active
// tab's workspace root, the base of a named tab, the outside folders its controller
// has registered, and the registration of a dropped outside folder. The App installs
// the tab registry's answers (workspace_files_app.cpp); CurrentWorkspaceScope answers
// for the working directory with no tab at all.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/refs_types.h"
#include "control/session_api.h"

namespace kestrune::desktop {

inline const Error kErrWorkspaceNotReady = Error::New("workspace is not ready");

// A refusal of the file features, said in the interface's language, with kind (one of
// their fixed errors: kErrWorkspaceNotReady, kErrInvalidArgument and those of
// workspace_files.h) as its cause, so that callers go on telling it by Error::Is.
Error SaidFilesRefusal(const Error& kind);

// The outside-folder references of one controller. Only the controller decides
// whether a text is one of them and where it points.
class ExternalFolderBrowser {
 public:
  virtual ~ExternalFolderBrowser() = default;
  struct Local {
    std::string root;   // the registered folder, links resolved
    std::string local;  // the folder joined with the path inside it
    std::string display;
  };
  virtual std::optional<Local> LocalPath(std::string_view ref) const = 0;
  // nullopt: not a reference of a registered folder.
  virtual std::optional<std::vector<control::ExternalFolderRefEntry>> ListDir(std::string_view ref) const = 0;
  virtual std::vector<control::ExternalFolderRefEntry> Search(std::string_view query, int limit) const = 0;
};

// The outside folders of a session when it is a full controller; nullptr otherwise.
std::shared_ptr<ExternalFolderBrowser> ControllerExternalFolders(
    std::shared_ptr<control::SessionAPI> session);

class WorkspaceScope {
 public:
  virtual ~WorkspaceScope() = default;
  // The active tab's workspace root when it has one, else ".".
  virtual std::string ActiveWorkspaceRoot() = 0;
  // The workspace base of the tab (blank: the active tab, or the working directory
  // without one); "tab %q not found" for an unknown ID.
  virtual Result<std::string> WorkspaceBaseForTab(std::string_view tab_id) = 0;
  // The active tab's outside folders; nullptr when its controller offers none.
  virtual std::shared_ptr<ExternalFolderBrowser> ExternalFolders() = 0;
  // Registers an outside folder with the active tab's controller, once that
  // controller runs for the tab's workspace; kErrWorkspaceNotReady without one.
  virtual Result<control::ExternalFolderRegistration> RegisterExternalFolder(std::string_view path) = 0;
};

class SessionBindings;
class TabControllerBuilds;
class TabRegistry;

// The App's tab registry as the scope (workspace_files_app.cpp): the active tab's
// workspace, the named tab's base and the active tab's controller's outside folders.
// A tab follows its moved session through bindings, and its controller is repaired
// through builds. It refers to all three, which must outlive it.
std::shared_ptr<WorkspaceScope> TabRegistryWorkspaceScope(TabRegistry& registry, SessionBindings& bindings,
                                                          TabControllerBuilds& builds);

// The App's current workspace: the working directory, no tab, no outside folders.
class CurrentWorkspaceScope : public WorkspaceScope {
 public:
  std::string ActiveWorkspaceRoot() override { return "."; }
  Result<std::string> WorkspaceBaseForTab(std::string_view tab_id) override;
  std::shared_ptr<ExternalFolderBrowser> ExternalFolders() override { return nullptr; }
  Result<control::ExternalFolderRegistration> RegisterExternalFolder(std::string_view) override {
    return Fail(SaidFilesRefusal(kErrWorkspaceNotReady));
  }
};

// One session as the active tab: its workspace root and, when the session object is
// a full controller, its outside folders. active gives the session (nullptr: none);
// ensure_workspace, when set, runs before a registration and may fail it.
class SessionWorkspaceScope : public WorkspaceScope {
 public:
  SessionWorkspaceScope(std::function<std::shared_ptr<control::SessionAPI>()> active,
                        std::function<Error()> ensure_workspace = nullptr)
      : active_(std::move(active)), ensure_workspace_(std::move(ensure_workspace)) {}
  std::string ActiveWorkspaceRoot() override;
  Result<std::string> WorkspaceBaseForTab(std::string_view tab_id) override;
  std::shared_ptr<ExternalFolderBrowser> ExternalFolders() override;
  Result<control::ExternalFolderRegistration> RegisterExternalFolder(std::string_view path) override;

 private:
  std::function<std::shared_ptr<control::SessionAPI>()> active_;
  std::function<Error()> ensure_workspace_;
};

}  // namespace kestrune::desktop
