// The workspace file features bound for the page by name.
#include "desktop/core/page_bind.h"
#include "desktop/settings/media_route.h"
#include "desktop/settings/workspace_files.h"

namespace kestrune::desktop {

// Each lambda captures this, so the object must outlive whatever m holds. A lambda owns its
// strings for the length of the call, which keeps the string_view that methods such as ReadFile
// take valid. The bound names are what the page calls, so a rename here breaks the page.
void WorkspaceFiles::AddMethods(shell::Methods& m) {
  page::Bind<"ListDir">(m, [this](std::string dir) { return ListDir(dir); });
  // Null when nothing can be searched, as the method has always answered.
  page::Bind<"SearchFileRefs">(m, [this](std::string q) -> Json {
    auto found = SearchFileRefs(q);
    // A search that ran and matched nothing goes out as its own result, not as null, so the page
    // can tell no matches from no search.
    return found ? Json(*found) : Json(nullptr);
  });
  page::Bind<"InspectWorkspacePath">(m, [this](std::string r) { return InspectWorkspacePath(r); });
  page::Bind<"ReadFile">(m, [this](std::string p) { return ReadFile(p); });
  // The tab ID comes first and the path second in the ForTab bindings; both are strings, so
  // swapping them would still compile.
  page::Bind<"ReadFileForTab">(m, [this](std::string t, std::string p) { return ReadFileForTab(t, p); });
  page::Bind<"OpenWorkspacePath">(m, [this](std::string p) { return OpenWorkspacePath(p); });
  page::Bind<"RevealWorkspacePath">(m, [this](std::string p) { return RevealWorkspacePath(p); });
  page::Bind<"RevealWorkspacePathForTab">(
      m, [this](std::string t, std::string p) { return RevealWorkspacePathForTab(t, p); });
  page::Bind<"RevealPath">(m, [this](std::string p) { return RevealPath(p); });

  page::Bind<"SavePastedImage">(m, [this](std::string d) { return SavePastedImage(d); });
  page::Bind<"SaveClipboardImage">(m, [this](const Context& ctx) { return SaveClipboardImage(ctx); });
  page::Bind<"SavePastedFile">(m, [this](std::string n, std::string d) { return SavePastedFile(n, d); });
  page::Bind<"AttachmentDataURL">(m, [this](std::string p) { return AttachmentDataURL(p); });
  page::Bind<"ConversationImageForTab">(
      m, [this](std::string t, std::string p) { return ConversationImageForTab(t, p); });
  page::Bind<"AttachDropped">(m, [this](std::string p) { return AttachDropped(p); });

  page::Bind<"CopyWorkspaceImage">(m, [this](std::string p) { return CopyWorkspaceImage(p); });
  page::Bind<"CopyWorkspaceImageForTab">(
      m, [this](std::string t, std::string p) { return CopyWorkspaceImageForTab(t, p); });
  page::Bind<"SaveWorkspaceImageAs">(m, [this](std::string p) { return SaveWorkspaceImageAs(p); });
  page::Bind<"SaveWorkspaceImageAsForTab">(
      m, [this](std::string t, std::string p) { return SaveWorkspaceImageAsForTab(t, p); });
  page::Bind<"PickExportFile">(m, [this](std::string n, std::string t) { return PickExportFile(n, t); });
  // The page passes path, content and base64 in this order; the two strings would swap without a
  // compile error.
  page::Bind<"SaveExportFile">(m, [this](std::string path, std::string content, bool base64) {
    return SaveExportFile(path, content, base64);
  });
}

// Built over media_tokens_, where readFilePreviewAt creates the token of each media preview, so
// the addresses it gives out belong to this middleware.
shell::Middleware WorkspaceFiles::MediaMiddleware() {
  return WorkspaceMediaMiddleware(media_tokens_);
}

}  // namespace kestrune::desktop
