// Which providers count as added in the desktop, read from the user's configuration:
// a tab built on a recorded session keeps the session's model only while its provider
// is added, and the settings pages offer only the models of added providers.
//
//   if (ModelProviderAccessAllowed(cfg, entry->name)) model = recorded;
#pragma once

#include <string_view>

#include "config/config.h"

namespace kestrune::desktop {

// Whether the provider counts as added in the desktop: every provider does while the
// access list names none (after trimming), otherwise only one it names.
bool ModelProviderAccessAllowed(const config::Config& cfg, std::string_view provider);

}  // namespace kestrune::desktop
