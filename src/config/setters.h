// Changing one setting of a loaded record from user input: the input is trimmed and
// lower-cased, aliases are mapped, and the canonical value is stored, or an error
// quoting the input as given says what is accepted. Nothing here touches a file;
// callers load, change and save with EditSettingsFile (config/save.h).
//
//   TRY(EditSettingsFile(path, [&](Config& cfg) { return SetAutoPlan(cfg, "ask"); }));
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::config {

struct DesktopAppearancePreferences;  // config/accessors.h

Error SetAutoPlan(Config& cfg, std::string_view mode);                        // on (also ask) | off
Error SetDesktopDefaultToolApprovalMode(Config& cfg, std::string_view mode);  // ask | auto | yolo
Error SetMemoryCompilerVerbosity(Config& cfg, std::string_view verbosity);    // observe | compact
Error SetUIShortcutLayout(Config& cfg, std::string_view layout);              // classic | desktop
Error SetLanguage(Config& cfg, std::string_view language);                    // auto ("") | en | zh
Error SetReasoningLanguage(Config& cfg, std::string_view language);           // "" | zh | en
Error SetDesktopLanguage(Config& cfg, std::string_view language);             // "" | en | zh | zh-TW
Error SetDesktopLayoutStyle(Config& cfg, std::string_view style);             // classic | workbench | creation
Error SetDesktopCloseBehavior(Config& cfg, std::string_view behavior);        // background | quit
Error SetUICloseBehavior(Config& cfg, std::string_view behavior);             // the same, desktop key
Error SetDesktopDisplayMode(Config& cfg, std::string_view mode);              // standard | compact
Error SetDesktopStatusBarStyle(Config& cfg, std::string_view style);          // text | icon
Error SetPermissionMode(Config& cfg, std::string_view mode);                  // ask | allow | deny

// Flags: the optional ones become explicitly present.
void SetMemoryCompilerEnabled(Config& cfg, bool enabled);
void SetDesktopCheckUpdates(Config& cfg, bool enabled);
void SetColdResumePrune(Config& cfg, bool enabled);
void SetExpandThinking(Config& cfg, bool enabled);
void SetShowReasoning(Config& cfg, bool enabled);

// Known items in order without repeats; all thirteen when none remains; an unknown
// item fails the call and stores nothing.
Error SetDesktopStatusBarItems(Config& cfg, const std::vector<std::string>& items);

// list is allow, ask or deny. Add refuses a rule that does not parse and adds a rule
// once; Remove takes out the first equal entry and reports whether there was one.
Error AddPermissionRule(Config& cfg, std::string_view list, std::string_view rule);
Result<bool> RemovePermissionRule(Config& cfg, std::string_view list, std::string_view rule);

// The desktop theme ("" is light) and palette (blank clears it). The theme is stored
// before the palette is checked, so a rejected palette leaves the new theme.
Error SetDesktopAppearance(Config& cfg, std::string_view theme, std::string_view style);
// The whole record normalised and checked, then stored; nothing is stored on error.
Error SetDesktopAppearancePreferences(Config& cfg, const DesktopAppearancePreferences& prefs);

// All of network stored normalised, then the proxy settings derived from it
// checked; on error the values stay and the caller discards the record.
Error SetNetwork(Config& cfg, const NetworkConfig& network);

// Skill folders, compared by CanonicalSkillPath and stored as written (trimmed). A
// blank path gives "skill path: empty path". Adding a folder also lifts its
// exclusion; excluding one leaves skills.paths alone.
Error AddSkillPath(Config& cfg, std::string_view path);
Result<bool> RemoveSkillPath(Config& cfg, std::string_view path);  // whether one went
Error RestoreSkillPath(Config& cfg, std::string_view path);
Error ExcludeSkillPath(Config& cfg, std::string_view path);

// Hides or shows a skill by name; the stored list is cleaned on every change.
Error SetSkillEnabled(Config& cfg, std::string_view name, bool enabled);

}  // namespace kestrune::config
