// ResolveTrustedExecutable for callers that start the same program many times: the
// answer is kept per name, environment and protected roots, and given again only
// while everything it was decided from is as it was, which costs one stat of each
// search directory, each root and the executable instead of walking every link.
#pragma once

#include <string_view>
#include <vector>

#include "hostexec/trusted.h"

namespace kestrune::hostexec {

// The same result ResolveTrustedExecutable gives now. A kept answer is checked
// against the identity (device, inode, times, mode, size) of every search directory
// and protected root as named, and of the executable both as found in its directory
// and at its resolved path; any difference, a directory that appeared or vanished,
// or an entry added to or removed from a directory resolves afresh, and so does an
// answer whose executable or search directories no longer are where their canonical
// paths say (an ancestor moved and replaced by a link).
Result<TrustedExecutable> ResolveTrustedExecutableCached(std::string_view name, const std::vector<std::string>& env,
                                                         const std::vector<std::string>& protected_roots);

}  // namespace kestrune::hostexec
