// The confinement of a Confinement as places: the directories a confined command may write
// and those it may not read, and the same rules written in the profile language of
// the system sandbox launcher of macOS ("sandbox-exec -p PROFILE").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sandbox/settings.h"

namespace kestrune::sandbox {

// The settings' write roots in their order, then "/dev", the temporary directories
// ("/tmp", "/private/tmp", "/private/var/folders", $TMPDIR or "/tmp") and, with a
// known home, its caches. Each made absolute (dropped when it cannot be) with its
// links resolved where they resolve; every path once, first place kept. Only cache
// folders of the home are writable, never a folder of programs or configuration a
// later unconfined run would use (~/.cargo/bin, ~/go/bin, ~/.cargo/config.toml).
std::vector<std::string> WritableDirs(const Confinement& settings);

// The caches under the home that package tools fill, unresolved; none without a home.
std::vector<std::string> HomeCacheDirs();

// Appends entry to out made absolute (dropped when it cannot be) with its links
// resolved where they resolve, unless out holds that path already.
void AppendResolved(std::vector<std::string>& out, std::string_view entry);

// The settings' forbidden read roots, made absolute and resolved the same way, once each.
std::vector<std::string> ForbiddenReadDirs(const Confinement& settings);

// The path in double quotes, backslashes doubled and double quotes escaped.
std::string QuoteProfilePath(std::string_view path);

// The profile: everything allowed except writing outside WritableDirs, reading in
// ForbiddenReadDirs and, unless settings.network, any network access.
std::string seatbeltProfile(const Confinement& settings);

}  // namespace kestrune::sandbox
