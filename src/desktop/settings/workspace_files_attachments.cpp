// Pasted, clipboard and dropped content: stored in the active workspace's attachment
// store, whose root is handed to every operation, or turned into references to the
// workspace or to a registered outside folder.
#include "control/attachments.h"

#include <sys/stat.h>

#include "base/filepath.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/settings/workspace_files_internal.h"

namespace kestrune::desktop {

// kind and path are always written; the other three appear only when set, so a plain attachment is
// just {"kind","path"}.
constexpr auto kDroppedFields =
    json::Fields(json::Field{"kind", &DroppedItem::kind}, json::Field{"path", &DroppedItem::path},
                 json::Field{"isDir", &DroppedItem::is_dir, json::Omit::kZero},
                 json::Field{"displayPath", &DroppedItem::display_path, json::Omit::kEmpty},
                 json::Field{"previewUrl", &DroppedItem::preview_url, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(DroppedItem, kDroppedFields, "DroppedItem")
KESTRUNE_WIRE_RECORD(DroppedItem, kDroppedFields, "DroppedItem");

namespace detail {

// Judged by the name alone and in any case: "Photo.JPG" counts. SVG is not in the list, so a
// dropped one takes the route of ordinary files.
bool isImageExt(std::string_view path) {
  std::string ext = strings::ToLower(filepath::Ext(path));
  return ext == ".gif" || ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

// Compares paths as text and follows no links. With root /w/a, /w/a/src/x gives "src/x", /w/a
// gives ".", and /w/b/x gives "../b/x" and is refused. A name such as "..x" is allowed, because
// only ".." itself or a leading "../" leaves the root.
RelativeIn workspaceRelativeIn(std::string_view path, std::string_view root) {
  std::string abs_root(root);
  if (!filepath::IsAbs(abs_root)) {
    auto made = filepath::Abs(abs_root);
    if (!made) return {};
    abs_root = *made;
  }
  auto rel = filepath::Rel(abs_root, path);
  if (!rel || *rel == ".." || strings::HasPrefix(*rel, "../") || filepath::IsAbs(*rel)) return {};
  return {*rel, true};
}

}  // namespace detail

Result<std::string> WorkspaceFiles::SavePastedImage(std::string_view data_url) {
  std::string base = TRY(activeBase());
  return control::SaveImageDataURLInRoot(base, data_url);
}

Result<std::string> WorkspaceFiles::SaveClipboardImage(const Context& ctx) {
  std::string base = TRY(activeBase());
  return control::SaveClipboardImageInRoot(ctx, base);
}

Result<std::string> WorkspaceFiles::SavePastedFile(std::string_view name, std::string_view data_url) {
  std::string base = TRY(activeBase());
  return control::SaveAttachmentDataURLInRoot(base, name, data_url);
}

Result<std::string> WorkspaceFiles::AttachmentDataURL(std::string_view path) {
  std::string base = TRY(activeBase());
  return control::ImageDataURLInRoot(base, path);
}

// Checks the image and answers with a media URL instead of its bytes. The preview keeps the path
// as the caller wrote it, while the token carries the real one.
Result<FilePreview> WorkspaceFiles::ConversationImageForTab(std::string_view tab_id, std::string_view path) {
  std::string base = TRY(Scope()->WorkspaceBaseForTab(tab_id));
  // The media route refuses every link on the way, so it is handed the real place.
  std::string real = TRY(filepath::EvalSymlinks(base));
  control::AttachmentImageFile image = TRY(control::CheckAttachmentImageInRoot(real, path));
  std::string name = filepath::Base(image.path);
  FilePreview out;
  out.path = std::string(path);
  out.size = image.size;
  out.kind = "image";
  out.mime = image.mime;
  std::string token = media_tokens_.Create({filepath::Join(real, image.path),
                                            name,
                                            image.mime,
                                            "image",
                                            image.size,
                                            Time::Unix(image.mod_time.tv_sec, image.mod_time.tv_nsec),
                                            {},
                                            {}});
  out.url = WorkspaceMediaURL(token, name);
  return out;
}

// The order decides the outcome: an image is copied to the store first, even from inside the
// workspace; then anything inside becomes a reference; then an outside folder is registered; what
// remains is copied as a file.
Result<DroppedItem> WorkspaceFiles::AttachDropped(std::string_view path) {
  std::string base = TRY(activeBase());
  std::string dropped(path);
  struct stat st {};
  // lstat looks at the dropped item itself, so a link to a folder does not count as a folder
  // below.
  if (::lstat(dropped.c_str(), &st) != 0) return Fail(fileutil::PathError("lstat", dropped, errno));
  if (detail::isImageExt(dropped)) {
    // A failed save is not an error here; the item goes on to be treated like any other.
    if (auto rel = control::SaveImageFileInRoot(base, dropped)) {
      // The attachment is already stored, so a failed preview only leaves the preview empty.
      auto preview = control::ImageDataURLInRoot(base, *rel);
      return DroppedItem{"attachment", *rel, false, "", preview ? *preview : ""};
    }
  }
  bool is_dir = S_ISDIR(st.st_mode);
  if (auto in = detail::workspaceRelativeIn(dropped, base); in.inside)
    return DroppedItem{"workspace", in.rel, is_dir, "", ""};
  if (is_dir) {
    // Fails when the active tab has no controller, and the drop then fails with that error.
    control::ExternalFolderRegistration reg = TRY(Scope()->RegisterExternalFolder(dropped));
    return DroppedItem{"workspace", reg.token, true, reg.root, ""};
  }
  std::string rel = TRY(control::SaveAttachmentFileInRoot(base, dropped));
  return DroppedItem{"attachment", rel, false, "", ""};
}

}  // namespace kestrune::desktop
