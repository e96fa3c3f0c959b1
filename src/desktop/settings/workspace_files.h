// What the page does with the user's files: the workspace tree, @-completion, an
// inspected path, a preview (text, or a short-lived media address for images and PDF
// files), opening and revealing paths, pasted and dropped attachments, copying and
// saving workspace images, and exports written where the user chose in a dialog.
// Every path from the page is confined to the active workspace (workspace_files_paths.h)
// or to an outside folder its controller registered; the media route serves only
// registered files.
//
//   WorkspaceFiles files({.window = [&] { return app.window(); }});
//   files.SetScope(registry_scope);                 // the tab registry's answers
//   FilePreview p = files.ReadFile("docs/logo.png");  // p.url = "/__kestrune_workspace_media/..."
//   o.assets = shell::Chain({files.MediaMiddleware()}, std::move(o.assets));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "desktop/settings/media_tokens.h"
#include "desktop/settings/workspace_files_scope.h"
#include "platform/shell/assets.h"
#include "platform/shell/bridge.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {

struct WorkspacePath;

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::string display_name;
  std::string display_path;
};
void to_json(Json& j, const DirEntry& v);
Error FromJson(const Json& j, DirEntry* out);

struct WorkspacePathInfo {
  std::string reference;
  std::string relative_path;
  std::string absolute_path;
  std::string name;
  bool exists = false;
  bool is_dir = false;
  std::string error;  // "invalid_path", "outside_workspace", "not_found", "unavailable"
};
void to_json(Json& j, const WorkspacePathInfo& v);
Error FromJson(const Json& j, WorkspacePathInfo* out);

struct FilePreview {
  std::string path;
  std::string body;
  int64_t size = 0;
  bool truncated = false;
  bool binary = false;
  std::string kind;
  std::string mime;
  std::string url;
  std::string err;
};
void to_json(Json& j, const FilePreview& v);
Error FromJson(const Json& j, FilePreview* out);

struct DroppedItem {
  std::string kind;  // "attachment" or "workspace"
  std::string path;
  bool is_dir = false;
  std::string display_path;
  std::string preview_url;
};
void to_json(Json& j, const DroppedItem& v);
Error FromJson(const Json& j, DroppedItem* out);

inline constexpr size_t kPreviewMaxBytes = 262144;
inline constexpr std::chrono::minutes kExportGrantLifetime{10};
inline const Error kErrUnsupportedImage = Error::New("workspace file is not a supported image");
inline const Error kErrCopyImage = Error::New("copy image to clipboard");
inline const Error kErrExportNotChosen = Error::New("export path was not chosen in the save dialog");

class WorkspaceFiles {
 public:
  struct Options {
    // The window context; nullptr before the window exists.
    std::function<shell::Window*()> window;
    const Clock* clock = &SystemClock();
  };
  explicit WorkspaceFiles(Options options);

  // Which workspace the operations act on; CurrentWorkspaceScope until set.
  void SetScope(std::shared_ptr<WorkspaceScope> scope);
  std::shared_ptr<WorkspaceScope> Scope() const;
  // The scope's answers for the App's owners (workspace_files_app.cpp). With the tab
  // registry's: the active tab's workspace root, once the tab agrees with its pinned
  // session, when it is not blank, else the global workspace, never the process's
  // directory; the workspace base of the tab with the trimmed id (blank: the active
  // tab, or the global workspace without one), "tab %q not found" for any other id;
  // and the registration of an outside folder with the active tab's controller once
  // that runs for the tab's workspace (the repair's error is returned),
  // kErrWorkspaceNotReady without a tab or a controller.
  std::string ActiveWorkspaceRoot();
  Result<std::string> WorkspaceBaseForTab(std::string_view tab_id);
  Result<control::ExternalFolderRegistration> RegisterExternalFolderWithActiveTab(std::string_view path);
  MediaTokenStore& MediaTokens() { return media_tokens_; }
  // The media route for the window's asset server.
  shell::Middleware MediaMiddleware();

  // Workspace files and previews.
  std::vector<DirEntry> ListDir(std::string_view dir);
  std::optional<std::vector<DirEntry>> SearchFileRefs(std::string_view query);
  WorkspacePathInfo InspectWorkspacePath(std::string_view reference);
  FilePreview ReadFile(std::string_view path);
  FilePreview ReadFileForTab(std::string_view tab_id, std::string_view path);
  Error OpenWorkspacePath(std::string_view path);
  Error RevealWorkspacePath(std::string_view path);
  Error RevealWorkspacePathForTab(std::string_view tab_id, std::string_view path);
  // Unconfined: revealing any path is its job.
  Error RevealPath(std::string_view path);

  // Pasted and dropped attachments, stored in the active workspace.
  Result<std::string> SavePastedImage(std::string_view data_url);
  Result<std::string> SaveClipboardImage(const Context& ctx);
  Result<std::string> SavePastedFile(std::string_view name, std::string_view data_url);
  Result<std::string> AttachmentDataURL(std::string_view path);
  Result<DroppedItem> AttachDropped(std::string_view path);
  // An image the tab's conversation refers to (a generated one), as a media address.
  // Only a file of the attachment store of the tab's workspace is served, and only
  // one whose content is a supported image of the type its extension names, as the
  // store writes them: a reference that names anything else gets an error.
  Result<FilePreview> ConversationImageForTab(std::string_view tab_id, std::string_view path);

  // Workspace images and exports.
  Error CopyWorkspaceImage(std::string_view path);
  Error CopyWorkspaceImageForTab(std::string_view tab_id, std::string_view path);
  Result<std::string> SaveWorkspaceImageAs(std::string_view path);
  Result<std::string> SaveWorkspaceImageAsForTab(std::string_view tab_id, std::string_view path);
  // The chosen path ("" when cancelled or before the window exists); only such a
  // path may be written by SaveExportFile, once, within kExportGrantLifetime.
  Result<std::string> PickExportFile(std::string_view suggested_name, std::string_view mime);
  Error SaveExportFile(std::string_view path, std::string_view content, bool base64);

  // The bound methods above by name, added to m.
  void AddMethods(shell::Methods& m);

  // Replaceable actions (set before the page calls in): start the default program
  // for a path, show a path in the file manager, put an image file on the clipboard.
  std::function<Error(std::string_view path)> open_action;
  std::function<Error(std::string_view path)> reveal_action;
  std::function<Error(std::string_view path)> copy_image_action;

 private:
  struct Resolved;
  Result<Resolved> workspaceOrExternalPath(std::string_view path);
  Result<Resolved> pathForTab(std::string_view tab_id, std::string_view path);
  FilePreview readFilePreviewAt(std::string_view requested, Result<Resolved> resolved);
  struct ImageFile {
    std::string abs, name, mime;
  };
  Result<ImageFile> validatedImage(Result<Resolved> resolved);
  Result<std::string> saveImageAs(const ImageFile& image, const std::string& start_dir);
  Result<std::string> activeBase();
  shell::Window* window() const { return options_.window ? options_.window() : nullptr; }

  Options options_;
  MediaTokenStore media_tokens_;
  mutable std::mutex mu_;
  std::shared_ptr<WorkspaceScope> scope_;
  // Paths the export dialog answered, with when.
  std::map<std::string, Time> export_grants_;
};

namespace detail {
// The listing key of a folder entry: the listed folder as named, trimmed of "/",
// then "/" and the name (the name alone for "" or ".").
std::string workspaceEntryRel(std::string_view dir, std::string_view name);
bool hiddenWorkspaceName(std::string_view name);
bool hiddenWorkspaceDir(std::string_view rel);
// data without an incomplete UTF-8 character at its end.
std::string_view trimUTF8PartialSuffix(std::string_view data);
// Fills the text part of a preview from the first bytes of a file.
void previewText(std::string_view head, bool truncated, FilePreview* out);
// The save-dialog filter for a type and extension (".md"): display name and pattern.
struct FileFilter {
  std::string display_name, pattern;
};
FileFilter exportFileFilters(std::string_view mime, std::string_view ext);
std::string safeExportFilename(std::string_view suggested);
// The path relative to root and whether it lies inside (the root itself is ".").
struct RelativeIn {
  std::string rel;
  bool inside = false;
};
RelativeIn workspaceRelativeIn(std::string_view path, std::string_view root);
bool isImageExt(std::string_view path);
// The nearest existing folder at or above path, else of the working directory,
// else of the home folder, else "".
std::string dialogDefaultDirectory(std::string_view path);
}  // namespace detail

}  // namespace kestrune::desktop
