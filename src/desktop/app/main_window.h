// The main window of the program: the App wired into the window shell with the
// options the process entry starts it with. Only this target links the toolkit.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "desktop/app/app.h"
#include "desktop/entry.h"
#include "platform/shell/shell.h"

namespace kestrune::desktop {

// The shell's options for app: title, saved size and zoom, hidden start, the page,
// the menu, the bound methods, the hooks and the single-instance lock whose second
// launch shows the window. instance_dir empty means $XDG_RUNTIME_DIR, else the state
// root.
shell::Options ShellOptions(App& app, const RuntimePaths& paths, const InitialWindow& initial,
                            const std::string& instance_dir = "");

// The size and zoom the window opens with, from the saved state.
InitialWindow SavedInitialWindow();

// The command-line switch, the whole argument, with which WebKitWebDriver starts the
// program in tests to drive its window; nothing else enables the window's automation.
inline constexpr std::string_view kAutomationSwitch = "--automation";

// Builds the App and runs the window until the program ends.
Error RunMainWindow(const RuntimePaths& paths);
// The same with the shell's options changed last by adjust: the process entry turns
// on the window's automation with it when started with kAutomationSwitch.
Error RunMainWindowWithOptions(const RuntimePaths& paths, const std::function<void(shell::Options&)>& adjust);

}  // namespace kestrune::desktop
