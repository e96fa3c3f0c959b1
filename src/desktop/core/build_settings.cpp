/*
 * Hands out the values compiled in as macros and derives the program's switches from them. The
 * self-install, floating window and GPU switches come in pairs: one overload holds the rule and
 * takes its input as arguments, the other feeds it this build's macro or the environment. Nothing
 * is cached, so the environment is read again on each call.
 */
#include "desktop/core/build_settings.h"

#include "base/env.h"
#include "base/strings.h"

namespace kestrune::desktop {

std::string_view Version() {
  return KESTRUNE_DESKTOP_VERSION;
}
std::string_view Channel() {
  return KESTRUNE_DESKTOP_CHANNEL;
}
std::string_view DynamicIslandBuildMode() {
  return KESTRUNE_DESKTOP_ISLAND_MODE;
}
std::string_view DefaultControlPlaneURL() {
  return KESTRUNE_DESKTOP_CONTROL_PLANE_URL;
}

bool SelfInstallAllowed(std::string_view setting) {
  std::string v = strings::ToLower(strings::TrimSpace(setting));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool SelfInstallAllowed() {
  return SelfInstallAllowed(KESTRUNE_DESKTOP_SELF_INSTALL);
}

bool DynamicIslandEnabledInBuild(std::string_view build_mode) {
  const std::string mode = strings::ToLower(strings::TrimSpace(build_mode));
  // Only the listed words turn it off, so an unknown word such as "maybe" leaves it on;
  // SelfInstallAllowed treats the same word as off.
  return mode != "0" && mode != "no" && mode != "off" && mode != "false" && mode != "disabled";
}

bool DynamicIslandEnabledInBuild() {
  return DynamicIslandEnabledInBuild(DynamicIslandBuildMode());
}

std::optional<bool> WebViewGPUDisabled(const std::optional<std::string>& env, std::string_view channel) {
  if (env) {
    std::string v = strings::ToLower(strings::TrimSpace(*env));
    if (v.empty() || v == "0" || v == "no" || v == "off" || v == "false") return false;
    if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  }
  // Reached when the variable is unset or holds an unknown word: "maybe" gives true on canary and
  // no answer elsewhere, while " OFF " has already given false.
  if (channel == "canary") return true;
  return std::nullopt;
}

std::optional<bool> WebViewGPUDisabled() {
  return WebViewGPUDisabled(Getenv("KESTRUNE_DESKTOP_DISABLE_WEBVIEW2_GPU"), Channel());
}

std::string ControlPlaneURL() {
  std::string env(strings::TrimSpace(Getenv("KESTRUNE_CONTROL_PLANE_URL").value_or("")));
  if (!env.empty()) return env;
  return std::string(strings::TrimSpace(DefaultControlPlaneURL()));
}

}  // namespace kestrune::desktop
