// Image input from @-references: each reference that names a supported image below
// its root becomes one data URL, scaled for vision; every other one is dropped.
#include "control/vision_input.h"

#include <fcntl.h>

#include "base/strings.h"
#include "control/attachments.h"
#include "control/compose_session.h"
#include "control/imagecompress.h"
#include "control/refs_read.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"

namespace kestrune::control {
namespace detail {

// Each step narrows the next: the reference is resolved against the root, the root is opened, the
// parent directory is opened through it, and only the last name is read, relative to that
// directory's descriptor. A path that does not resolve, such as "../escape.png", fails before
// anything is opened.
Result<std::string> visionFileImageDataURL(std::string_view path, std::string_view root) {
  auto ref = resolveAbsRef(path, root);
  if (!ref) return Fail(fileutil::kErrNotExist);
  if (ref->root.empty()) return Fail(Error::New("workspace root is required for file image references"));
  auto confined = fileutil::Root::Open(ref->root);
  if (!confined) return Fail(confined.error());
  auto parent = confined->OpenParent(ref->rel);
  if (!parent) return Fail(parent.error());
  auto bytes = readCheckedFile(parent->dir.fd(), parent->base, kAttachmentImageMaxBytes,
                               {"image path must not be a symlink", "image must be between 1 byte and 10 MB",
                                "image changed while opening", ""});
  if (!bytes) return Fail(bytes.error());
  std::string mime = detectedImageMime(*bytes);
  // The type comes from the bytes and not from the name, so plain text saved as notes.png is
  // refused here.
  if (mime.empty()) return Fail(Errorf("%s is not a supported image", path));
  VisionImage sent = compressForVision(*bytes, mime);
  // The label is taken from the compressed result, since its format need not be the one detected
  // above.
  return dataURL(sent.mime, sent.bytes);
}

Result<std::string> visionRefImageDataURL(std::string_view root, const Ref& ref) {
  switch (ref.kind) {
    case RefKind::kFile:
      return visionFileImageDataURL(ref.path, root);
    case RefKind::kAttachmentImage:
      // Only attachment images may go without a root; a plain file reference with a blank one
      // fails in visionFileImageDataURL.
      if (strings::TrimSpace(root).empty()) return visionImageDataURL("", ref.path);
      return visionFileImageDataURL(ref.path, root);
    default:
      return Fail(Error::New("reference is not an image"));
  }
}

}  // namespace detail

}  // namespace kestrune::control
