// The settings as the rest of the system reads them. Choices with a closed
// vocabulary are never read raw: these accessors trim and lower-case what the user
// wrote, map aliases, fall back to the default, fill absent values, clamp numbers,
// expand ${NAME} references and resolve relative paths. Each is a pure function of
// the record (and of the environment or working directory where said), cheap enough
// to ask as often as needed. Those taking `const Config*` also answer without a
// record (nullptr), with the default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "netclient/proxy.h"

namespace kestrune::config {

// ---- Appearance and desktop ----

std::string UITheme(const Config& cfg);            // "dark", "light", else "auto"
std::string UIThemeStyle(const Config& cfg);       // a known palette, else ""
std::string UIShortcutLayout(const Config& cfg);   // "desktop" (also dual, dual-axis, dual_axis), else "classic"
std::string UICursorShape(const Config& cfg);      // "bar", "block", else "underline"
std::string DesktopLanguage(const Config& cfg);    // "en", "zh", "zh-TW" (zh-tw, zh-hant, zh_hant), else ""
std::string DesktopTheme(const Config& cfg);       // "auto", "dark", else "light"
std::string DesktopThemeStyle(const Config& cfg);  // a known palette, else "slate"
// DesktopThemeStyle mapped to the six styles the window draws.
std::string DesktopRuntimeThemeStyle(const Config& cfg);
std::string DesktopLayoutStyle(const Config& cfg);  // "classic", "creation", else "workbench"
// desktop.close_behavior, or ui.close_behavior when that is blank: "quit" (also
// exit), else "background".
std::string DesktopCloseBehavior(const Config& cfg);
std::string UICloseBehavior(const Config& cfg);
std::string DesktopDisplayMode(const Config& cfg);     // "compact" (also minimal), else "standard"
std::string DesktopStatusBarStyle(const Config& cfg);  // "icon", else "text"
// The known items as written (trimmed, first occurrence), else all thirteen.
std::vector<std::string> DesktopStatusBarItems(const Config& cfg);
bool DesktopCheckUpdates(const Config* cfg);  // true when unset

// "auto"; "yolo" for yolo, full, bypass, full-access; else "ask".
std::string NormalizeToolApprovalMode(std::string_view mode);
std::string DesktopDefaultToolApprovalMode(const Config* cfg);

// The twelve palettes of the interface: the value, normalised, when it is one of
// them, else "".
std::string normalizeThemeStyle(std::string_view style);

struct DesktopAppearancePreferences {
  std::string theme;
  std::string theme_style;
  std::string density;
  std::string scale;
  std::string ui_font;
  std::string ui_font_custom;
  std::string code_font;
  std::string code_font_custom;
  int64_t code_size = 0;
  std::string motion;
  std::string contrast;
  std::string transparency;

  bool operator==(const DesktopAppearancePreferences&) const = default;
};
// The normalised appearance of the desktop window.
DesktopAppearancePreferences DesktopAppearancePreferencesOf(const Config& cfg);

// ---- Languages ----

// "en" for en, english; "zh" for zh, cn, chinese, 中文; else "auto".
std::string NormalizeLanguage(std::string_view language);
std::string ResponseLanguage(const Config* cfg);
std::string NormalizeReasoningLanguage(std::string_view language);
std::string ReasoningLanguage(const Config* cfg);

// ---- Network ----

// network.proxy_mode: "off", "env", "custom", else "auto".
std::string NetworkProxyMode(const Config& cfg);
// The network client's proxy settings, with ${NAME} references expanded, and the
// hosts of no_proxy providers as direct hosts (none in the "custom" mode).
netclient::ProxySettings NetworkProxySettings(const Config& cfg);

// ---- Skills ----

// The trimmed name when it is a valid skill name, else "".
std::string SkillNameKey(std::string_view name);
// skills.paths / skills.excluded_paths expanded, blank results dropped.
std::vector<std::string> SkillCustomPaths(const Config& cfg);
std::vector<std::string> SkillExcludedPaths(const Config& cfg);
// skills.max_depth: 0 gives 3, otherwise clamped to 1..5; 3 without a record.
int64_t SkillMaxDepth(const Config* cfg);
// skills.disabled_skills trimmed, valid names only, first occurrence.
std::vector<std::string> DisabledSkillNames(const Config& cfg);
bool IsSkillDisabled(const Config& cfg, std::string_view name);

// ---- Sandbox ----

// The writable roots: sandbox.workspace_root (expanded) when set, else root unless
// it is empty or ".", else the working directory; then the allow_write entries
// expanded. Relative entries are joined to root (the working directory for "" or
// "."), never left to whatever directory the process runs in.
std::vector<std::string> WriteRootsForRoot(const Config& cfg, std::string_view root);
std::vector<std::string> WriteRoots(const Config& cfg);
// sandbox.forbid_read expanded, relative entries joined to root as above.
std::vector<std::string> ForbidReadRootsForRoot(const Config& cfg, std::string_view root);
std::vector<std::string> ForbidReadRoots(const Config& cfg);
// "enforce" only when sandbox.bash is exactly "enforce"; else "off".
std::string BashMode(const Config& cfg);

// ---- Agent, environment and tools ----

bool EnvironmentEnabled(const Config* cfg);      // true when unset
bool ColdResumePruneEnabled(const Config* cfg);  // true when unset
bool MemoryCompilerEnabled(const Config* cfg);   // true when unset
// "compact" for compact, on, inject, injected, contract; else "observe".
std::string NormalizeMemoryCompilerVerbosity(std::string_view verbosity);
std::string MemoryCompilerVerbosity(const Config* cfg);
int64_t BashTimeoutSeconds(const Config& cfg);                  // 120 when unset or negative; 0: no cap
int64_t MCPCallTimeoutSeconds(const Config& cfg);               // 300 unless above 0
int64_t BackgroundJobStalledWarningSeconds(const Config& cfg);  // 900 when unset or negative; at most 86400

}  // namespace kestrune::config
