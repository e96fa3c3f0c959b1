/*
 * Compares a loaded tab's path with a candidate by canonical form; without a session nothing
 * matches.
 */
#include "desktop/sessions/tab_binding.h"

#include <string>
#include <string_view>

namespace kestrune::desktop {

bool LoadedTabSession::Matches(std::string_view candidate) const {
  if (!session) return false;
  std::string mine = CanonicalTabSessionPath(path);
  return !mine.empty() && mine == CanonicalTabSessionPath(candidate);
}

}  // namespace kestrune::desktop
