// The attachment store of a workspace: files and images that are pasted, dropped,
// received or copied into a conversation land in ".kestrune/attachments" under fresh
// names, and image attachments are read back for previews and vision models. The
// directory is reached from the root one element at a time by directory handles,
// never through a link, so a workspace (perhaps a cloned repository) cannot point a
// save or a read elsewhere. Every operation takes the workspace root; the forms
// without one use the current directory.
//   auto rel = TRY(SaveImageDataURLInRoot(workspace, "data:image/png;base64,..."));
//   // rel == ".kestrune/attachments/clipboard-20261216-101010.123456-000001.png"
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::control {

inline constexpr int64_t kAttachmentMaxBytes = 25 << 20;
inline constexpr int64_t kAttachmentImageMaxBytes = 10 << 20;
inline constexpr std::string_view kAttachmentDir = ".kestrune/attachments";

inline const Error kErrAttachmentDirSymlink = Error::New("attachment directory must not be a symlink");
inline const Error kErrAttachmentDirInvalid = Error::New("attachment directory is invalid");
inline const Error kErrAttachmentDirNotDir = Error::New("attachment path exists but is not a directory");
inline const Error kErrNoClipboardImage = Error::New("clipboard does not contain a supported image");

// Each returns the new attachment's path relative to the root, whatever the root.
// A failure leaves no partial file behind.
Result<std::string> SaveAttachmentBytesInRoot(std::string_view root, std::string_view name,
                                              std::string_view bytes);
// The type comes from the bytes; a declared type only has to be a known one.
Result<std::string> SaveImageBytesInRoot(std::string_view root, std::string_view declared_type,
                                         std::string_view bytes);
Result<std::string> SaveAttachmentDataURLInRoot(std::string_view root, std::string_view name,
                                                std::string_view data_url);
Result<std::string> SaveImageDataURLInRoot(std::string_view root, std::string_view data_url);
// Copies a file from anywhere on disk, refusing a link and a file that changes while
// it is copied.
Result<std::string> SaveAttachmentFileInRoot(std::string_view root, const std::string& path);
Result<std::string> SaveImageFileInRoot(std::string_view root, const std::string& path);
// The image on the system clipboard: X11 through xclip, Wayland through wl-paste.
Result<std::string> SaveClipboardImageInRoot(const Context& ctx, std::string_view root);

Result<std::string> SaveAttachmentBytes(std::string_view name, std::string_view bytes);
Result<std::string> SaveImageBytes(std::string_view declared_type, std::string_view bytes);
Result<std::string> SaveAttachmentDataURL(std::string_view name, std::string_view data_url);
Result<std::string> SaveImageDataURL(std::string_view data_url);
Result<std::string> SaveAttachmentFile(const std::string& path);
Result<std::string> SaveImageFile(const std::string& path);
Result<std::string> SaveClipboardImage(const Context& ctx);

// An attachment image as it was found: its path cleaned, its type by content, and the
// size and modification time of the file whose bytes were checked, so that a later
// reader can tell whether it still is that file.
struct AttachmentImageFile {
  std::string path;
  std::string mime;
  int64_t size = 0;
  struct timespec mod_time {};
};
// The image at path below the attachment directory of root, read once the way
// ImageDataURLInRoot reads it (no link anywhere on the way, within the image limit,
// one of the supported types by content), and named with its type's own extension
// as the store names what it writes: a PNG called ".jpg" is refused.
Result<AttachmentImageFile> CheckAttachmentImageInRoot(std::string_view root, std::string_view path);

// The attachment image at path (relative to the root) exactly as stored, as a data
// URL for the desktop's preview.
Result<std::string> ImageDataURLInRoot(std::string_view root, std::string_view path);
Result<std::string> ImageDataURL(std::string_view path);

namespace detail {

// ".ext" of the last path element, lower-cased, when it is 1 to 12 letters or
// digits; else ".bin".
std::string attachmentExt(std::string_view name);
// The image type of bytes by content: GIF, PNG, JPEG or WebP; else empty.
std::string detectedImageMime(std::string_view bytes);
// The extension of a supported image type (trimmed, any case); else empty.
std::string imageExt(std::string_view mime);
// A fresh relative attachment path with ext.
std::string attachmentPath(std::string_view ext);

// The attachment directory below root (blank: the current directory), made on
// demand, as an open handle.
Result<fileutil::File> ensureAttachmentRootIn(std::string_view root);
struct CreatedAttachment {
  std::string rel;
  fileutil::File file;
};
// A new, empty attachment file opened for writing; dir is ensureAttachmentRootIn's.
Result<CreatedAttachment> createAttachmentFileIn(const fileutil::File& dir, std::string_view ext);
Result<std::string> saveAttachmentBytesInRoot(std::string_view root, std::string_view ext,
                                              std::string_view bytes);

// path cleaned, when it lies strictly below the attachment directory of root.
Result<std::string> cleanAttachmentPath(std::string_view root, std::string_view path);
struct AttachmentImage {
  std::string bytes;
  std::string mime;
  std::string clean;  // the path as cleaned
  struct stat st {};  // of the file that was read
};
Result<AttachmentImage> readAttachmentImage(std::string_view root, std::string_view path);
// The attachment image after compressForVision, as a data URL for a model.
Result<std::string> visionImageDataURL(std::string_view root, std::string_view path);

// "data:<mime>;base64,<bytes>".
std::string dataURL(std::string_view mime, std::string_view bytes);

// The messages of a checked read: the final element is a link; a directory or a
// size outside the limits; another file after the open; changed during the read
// (empty: not checked).
struct CheckedReadTexts {
  std::string_view link, size, changed_opening, changed_reading;
};
// Reads name below dirfd (AT_FDCWD: a path as given) once: its status is looked at
// without following a final link, then it is opened without following one and must
// be the same file, and at most limit + 1 bytes are read. read_stat, when given,
// receives the status of the file that was read.
Result<std::string> readCheckedFile(int dirfd, const std::string& name, int64_t limit,
                                    const CheckedReadTexts& texts, struct stat* read_stat = nullptr);

// Where tests reach into a save or a read: after a file was looked at, after it was
// opened, and in place of writing an attachment's bytes. Empty in normal use; set
// only while no save or read runs.
struct AttachmentSeams {
  std::function<void(const std::string& name)> after_look;
  std::function<void(const std::string& name)> after_open;
  std::function<Error(fileutil::File& file, std::string_view bytes)> write;
};
AttachmentSeams& attachmentSeams();

}  // namespace detail
}  // namespace kestrune::control
