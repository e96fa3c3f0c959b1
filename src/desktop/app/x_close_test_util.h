// Asks a window to close the way a window manager does when its close control is
// clicked, for the window tests, which run without a window manager.
#pragma once

namespace kestrune::desktop::testing {

// Sends WM_DELETE_WINDOW to the top-level window of that title on $DISPLAY; false
// when there is no such window.
bool SendWindowClose(const char* title);

}  // namespace kestrune::desktop::testing
