// The image data that travels with a turn for the images its @-references name,
// when the session's model takes images (Controller::InputImages). Images are read
// only below the reference's root, through a root-confined handle, never through a
// link, and only when the file opened is the one that was looked at.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "control/refs_types.h"

namespace kestrune::control::detail {

// The data URL of one reference's image below root; attachment images without a
// root are read from the current directory's attachments.
Result<std::string> visionRefImageDataURL(std::string_view root, const Ref& ref);
Result<std::string> visionFileImageDataURL(std::string_view path, std::string_view root);

}  // namespace kestrune::control::detail
