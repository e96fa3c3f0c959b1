// The pieces of outside-folder tokens: how a folder's path becomes its token and how
// a token path is taken apart again. The registry itself is RefSources (ref_sources.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::control::detail {

inline constexpr std::string_view kExternalFolderPrefix = "__kestrune_external_folder/";

// The folder's absolute, cleaned path with links resolved; it must be a directory.
Result<std::string> normalizeExternalFolderRoot(std::string_view path);
std::string externalFolderRefToken(std::string_view root);
// ASCII letters, digits, "-", "." and "_" kept, every other run one "-".
std::string safeExternalFolderRefComponent(std::string_view name);
std::string normalizeExternalFolderRefToken(std::string_view text);
// A local subpath, "." for the folder itself; nothing for one that leaves it.
std::optional<std::string> cleanExternalFolderSubpath(std::string_view sub);
std::string externalFolderDisplayPath(std::string_view root, std::string_view sub);
std::string externalFolderDisplayName(std::string_view root, std::string_view sub);

}  // namespace kestrune::control::detail
