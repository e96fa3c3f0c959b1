// The desktop's build settings, fixed when the program is built and only read at
// run time, and the three switches derived from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::desktop {

std::string_view Version();                 // "v" and the project version
std::string_view Channel();                 // the release channel
std::string_view DynamicIslandBuildMode();  // "enabled" lets the floating status window run
std::string_view DefaultControlPlaneURL();  // empty: no control-plane service

// Whether this build may install updates itself: the setting, trimmed and lower-cased,
// is "1", "on", "yes" or "true".
bool SelfInstallAllowed(std::string_view setting);
bool SelfInstallAllowed();

// Whether the floating status window may run: false exactly for "0", "no", "off",
// "false" and "disabled" (trimmed, any letter case); the empty text is on. The
// second reads this build's DynamicIslandBuildMode.
bool DynamicIslandEnabledInBuild(std::string_view build_mode);
bool DynamicIslandEnabledInBuild();

// The web view's GPU switch: KESTRUNE_DESKTOP_DISABLE_WEBVIEW2_GPU when it holds a
// recognised word (empty counts as off), else true for the "canary" channel, else
// unset: the window decides from its GL renderer. env is the variable's value, nullopt
// when unset.
std::optional<bool> WebViewGPUDisabled(const std::optional<std::string>& env, std::string_view channel);
std::optional<bool> WebViewGPUDisabled();

// The control-plane service the account signs in to: KESTRUNE_CONTROL_PLANE_URL when
// set and not blank, else the build's default; empty when there is none.
std::string ControlPlaneURL();

}  // namespace kestrune::desktop
