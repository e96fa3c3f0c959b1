// The floating status window's interface (services.h) answers, where no runtime
// answers for itself, with the settings a fresh window starts with. It is kept with
// the window's exchange files, whose record that is, so that the interfaces include
// none of the window's files.
#include "desktop/core/services.h"
#include "desktop/island/island_files.h"

namespace kestrune::desktop {

Result<DynamicIslandSettingsView> DynamicIsland::Settings() { return DefaultDynamicIslandSettings(); }

}  // namespace kestrune::desktop
