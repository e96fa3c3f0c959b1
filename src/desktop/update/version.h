// Release versions as the updater compares them: semantic versions written with a
// leading "v", where "v1.2" stands for v1.2.0.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::desktop::update {

// The canonical form ("1.2" gives "v1.2.0", build metadata dropped, the pre-release
// kept), or nothing for "", "dev" and every text that is not a semantic version.
std::optional<std::string> NormalizeVersion(std::string_view text);

// Semantic Versioning precedence of two canonical versions: <0, 0 or >0.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace kestrune::desktop::update
