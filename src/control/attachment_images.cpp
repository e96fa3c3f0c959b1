// Reading attachment images back: the path must stay below the attachment
// directory, and the way to the file is walked by handles from the root, so no link
// anywhere on it is followed and what was checked is what is read.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/strings.h"
#include "control/attachments.h"
#include "control/imagecompress.h"
#include "fileutil/os_error.h"
#include "fileutil/pinned.h"

namespace kestrune::control::detail {
namespace {

using fileutil::File;

constexpr std::string_view kImageReadSizeText = "attachment image must be between 1 byte and 10 MB";

struct AttachmentParent {
  std::string clean;
  File dir;  // the directory that holds base
  std::string base;
};

// Opens the elements below the attachment directory one at a time; each is looked at
// without following it first, so a link is named as such.
Result<AttachmentParent> walkBelowAttachments(File dir, const std::string& clean) {
  // clean is cleaned and strictly below the directory: no empty, "." or ".." elements.
  std::vector<std::string> elems = strings::Split(clean.substr(kAttachmentDir.size() + 1), "/");
  for (size_t i = 0; i < elems.size(); ++i) {
    struct stat st {};
    if (::fstatat(dir.fd(), elems[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(fileutil::PathError("lstat", filepath::Join(dir.Name(), elems[i]), errno));
    if (S_ISLNK(st.st_mode)) return Fail(Error::New("attachment path must not contain symlinks"));
    if (i + 1 == elems.size()) break;
    auto next = fileutil::openPinnedChildDirNoFollow(dir, elems[i]);
    if (!next) return Fail(next.error());
    dir = std::move(*next);
  }
  return AttachmentParent{clean, std::move(dir), elems.back()};
}

Result<AttachmentParent> openAttachmentParent(std::string_view root, std::string_view path) {
  if (path.starts_with("/")) return Fail(Error::New("attachment path must be relative"));
  std::string clean = filepath::Clean(path);
  std::string prefix = std::string(kAttachmentDir) + "/";
  if (clean == "." || clean == ".." || clean.starts_with("../") || !clean.starts_with(prefix))
    return Fail(Error::New("attachment path is outside .kestrune/attachments"));
  auto dir = ensureAttachmentRootIn(root);
  if (!dir) return Fail(dir.error());
  return walkBelowAttachments(std::move(*dir), clean);
}

}  // namespace

Result<std::string> cleanAttachmentPath(std::string_view root, std::string_view path) {
  auto parent = openAttachmentParent(root, path);
  if (!parent) return Fail(parent.error());
  return std::move(parent->clean);
}

Result<AttachmentImage> readAttachmentImage(std::string_view root, std::string_view path) {
  auto parent = openAttachmentParent(root, path);
  if (!parent) return Fail(parent.error());
  struct stat st {};
  auto bytes = readCheckedFile(parent->dir.fd(), parent->base, kAttachmentImageMaxBytes,
                               {"attachment path must not be a symlink", kImageReadSizeText,
                                "attachment changed while opening", "attachment changed while reading"},
                               &st);
  if (!bytes) return Fail(bytes.error());
  std::string mime = detectedImageMime(*bytes);
  if (mime.empty()) return Fail(Error::New("attachment is not an image"));
  return AttachmentImage{std::move(*bytes), std::move(mime), std::move(parent->clean), st};
}

Result<std::string> visionImageDataURL(std::string_view root, std::string_view path) {
  auto image = readAttachmentImage(root, path);
  if (!image) return Fail(image.error());
  VisionImage sent = compressForVision(image->bytes, image->mime);
  return dataURL(sent.mime, sent.bytes);
}

}  // namespace kestrune::control::detail

namespace kestrune::control {

Result<std::string> ImageDataURLInRoot(std::string_view root, std::string_view path) {
  auto image = detail::readAttachmentImage(root, path);
  if (!image) return Fail(image.error());
  return detail::dataURL(image->mime, image->bytes);
}

Result<AttachmentImageFile> CheckAttachmentImageInRoot(std::string_view root, std::string_view path) {
  auto image = detail::readAttachmentImage(root, path);
  if (!image) return Fail(image.error());
  if (strings::ToLower(filepath::Ext(image->clean)) != detail::imageExt(image->mime))
    return Fail(Error::New("attachment is not an image"));
  return AttachmentImageFile{std::move(image->clean), std::move(image->mime), image->st.st_size,
                             image->st.st_mtim};
}

Result<std::string> ImageDataURL(std::string_view path) {
  return ImageDataURLInRoot("", path);
}

}  // namespace kestrune::control
