// The page the window shows: the workbench front end embedded in the program.
#pragma once

#include "platform/shell/assets.h"

namespace kestrune::desktop {

shell::Files StartPageFiles();

}  // namespace kestrune::desktop
