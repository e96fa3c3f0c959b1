/*
 * The returned function owns its copy of the root, and hands each image's declared type and bytes
 * to the attachment store.
 */
#include "control/generated_images.h"

#include "base/strings.h"
#include "control/attachments.h"

namespace kestrune::control {

agent::GeneratedImageStore GeneratedImageStoreInRoot(std::string root) {
  if (strings::TrimSpace(root).empty()) return {};
  return [root = std::move(root)](std::string_view media_type, std::string_view data) {
    return SaveImageBytesInRoot(root, media_type, data);
  };
}

}  // namespace kestrune::control
