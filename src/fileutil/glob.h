// Glob matching of slash paths, as the file tools filter their walks.
#pragma once

#include <string_view>

namespace kestrune::fileutil {

// Whether path matches pattern after both are cleaned: '*' any run within one
// element, '?' one character, '[...]' a class ('!' or '^' negates), '{a,b}'
// alternatives, and '**' as a whole element any number of directories, none
// included. A pattern starting with "**/" also matches at the top level. A malformed
// pattern matches nothing.
bool MatchSlashGlob(std::string_view path, std::string_view pattern);

}  // namespace kestrune::fileutil
