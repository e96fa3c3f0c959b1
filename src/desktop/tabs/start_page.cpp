/*
 * Hands the shell the file set that the frontend module supplies.
 */
#include "desktop/tabs/start_page.h"

#include "frontend/embedded.h"

namespace kestrune::desktop {

shell::Files StartPageFiles() {
  return frontend::Files();
}

}  // namespace kestrune::desktop
