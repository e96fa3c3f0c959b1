// The release publisher's anchors fixed when the program is built: the web host whose
// addresses a manifest may name, and the public key that signs manifests and release
// files. Both are empty unless the build sets them.
#pragma once

#include <string_view>

namespace kestrune::updatecontract {

std::string_view SiteHost();
std::string_view BuiltinPublicKey();

}  // namespace kestrune::updatecontract
