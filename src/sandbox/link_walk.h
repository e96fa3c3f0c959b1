// Resolving a path one component at a time, noting where every link met on the way
// lies: what a check needs that must know which links a path depends on (a link in
// a folder someone else can write could be swapped for another).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::sandbox {

// The absolute, cleaned path with every symbolic link resolved, links inside link
// targets too. A link is followed also when its target does not exist; components
// that do not exist are appended as they are. When links is given, the place of
// every link followed is appended to it, also when resolving fails (the current
// directory unavailable, an unreadable link, or more than 255 links: a loop).
Result<std::string> ResolveLinks(std::string_view path, std::vector<std::string>* links);

}  // namespace kestrune::sandbox
