// The user settings file as the settings pages work on it, and the desktop
// appearance that travels to and from the page.
//
// One reading of the file is its configuration state: the decoded settings, the exact
// bytes and a revision, the SHA-256 of a presence marker and those bytes. The page
// gets the revision with every view and sends it back with a change, which applies
// only while the file's revision is still the one expected (compared exactly, under
// the configuration file lock from the load through the write):
//
//   config::WithFileWriteLock(path, [&]() -> Error {
//     DesktopAppearanceConfigState state = TRY(LoadDesktopAppearanceConfigState(path));
//     if (state.revision != expected) return conflict;
//     ... change state.config ...
//     revision = TRY(SaveDesktopUserConfigLocked(state.config, path));
//   });
//
// The appearance itself is the twelve values of the [desktop] section in two forms:
// as stored, and as the window shows it (a retired theme style replaced by its
// successor).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/accessors.h"
#include "config/config.h"
#include "desktop/settings/settings_scope.h"

namespace kestrune::desktop {

// ---- The configuration state and its revision ----

struct DesktopAppearanceConfigState {
  config::Config config;  // the built-in defaults when the file is missing
  std::string raw;        // the file's bytes; empty when missing
  bool exists = false;
  std::string revision;
};

// Reads path once (without following a link at its name; any regular file), decodes
// it strictly without resolving credentials (an empty file gives the normalised
// defaults) and computes its revision. A missing file (or folder on the way) gives
// the defaults with exists false; every other read or decode error comes back
// unchanged, with no state. Takes no lock.
Result<DesktopAppearanceConfigState> LoadDesktopAppearanceConfigState(const std::string& path);

// 64 lower-case hex digits: SHA-256 of "config-present" or "config-missing", one NUL
// byte, then raw. Depends on nothing but presence and the exact bytes.
std::string AppearanceRevision(std::string_view raw, bool exists);

// The revision of the whole user-scope rendering of cfg, which is what a save writes
// to a new file or to one that held the rendering of its settings already.
std::string AppearanceRevisionOfRendering(const config::Config& cfg);

// For a caller holding the configuration file lock of path: saves cfg (SaveToLocked)
// and gives the revision of the bytes the file holds afterwards. A save into a file
// the user edited by hand keeps its comments and layout, so its bytes are not the
// rendering; reading back inside the lock is what makes the revision true.
Result<std::string> SaveDesktopUserConfigLocked(const config::Config& cfg, const std::string& path);

// ---- Appearance snapshots ----

struct DesktopAppearanceSnapshot {
  std::string theme;             // "theme"
  std::string theme_style;       // "themeStyle"
  std::string density;           // "density"
  std::string scale;             // "scale"
  std::string ui_font;           // "uiFont"
  std::string ui_font_custom;    // "uiFontCustom": empty unless uiFont is "custom"
  std::string code_font;         // "codeFont"
  std::string code_font_custom;  // "codeFontCustom": empty unless codeFont is "custom"
  int64_t code_size = 0;         // "codeSize"
  std::string motion;            // "motion"
  std::string contrast;          // "contrast"
  std::string transparency;      // "transparency"
  bool operator==(const DesktopAppearanceSnapshot&) const = default;
};
void to_json(Json& j, const DesktopAppearanceSnapshot& v);
Error FromJson(const Json& j, DesktopAppearanceSnapshot* out);

// The configuration's normalised appearance; with runtime set, the theme style the
// window draws in place of the stored one. cfg is not changed.
DesktopAppearanceSnapshot SnapshotFromConfig(const config::Config& cfg, bool runtime);
// The same twelve values as the configuration's appearance record.
config::DesktopAppearancePreferences ConfigPreferences(const DesktopAppearanceSnapshot& snapshot);

struct NormalizedDesktopAppearance {
  DesktopAppearanceSnapshot persisted;
  DesktopAppearanceSnapshot runtime;
};
struct DesktopAppearanceValidationError {
  std::string code;  // "invalid_font" or "validation"
  Error err;         // the validation error with its own text
};
// A proposal applied to a fresh default configuration, which trims every value,
// lower-cases the choices (not the custom font names), drops a custom name whose
// font is not "custom" and checks every field; the forms of the result, which are
// what a transition records and applies.
std::expected<NormalizedDesktopAppearance, DesktopAppearanceValidationError> NormalizeDesktopAppearanceSnapshot(
    const DesktopAppearanceSnapshot& proposed);

// ---- Font choices and the view ----

struct DesktopFontOption {
  std::string id;     // "id"; repeats across kinds
  std::string kind;   // "kind": "ui" or "code"
  std::string label;  // "label"
  bool available = false;  // "available"
  bool custom = false;     // "custom", omitted when false: the choice that asks for a name
  bool operator==(const DesktopFontOption&) const = default;
};
void to_json(Json& j, const DesktopFontOption& v);
Error FromJson(const Json& j, DesktopFontOption* out);

// The ten choices, five for each kind, in their fixed order; a new list every call.
std::vector<DesktopFontOption> DesktopAppearanceFontOptions();

struct DesktopAppearanceView {
  SettingsScope scope;                 // "scope": the normalised scope
  std::string revision;                // "revision"
  DesktopAppearanceSnapshot persisted;  // "persisted"
  DesktopAppearanceSnapshot runtime;    // "runtime"
  bool legacy_theme = false;           // "legacyTheme": the two theme styles differ
  std::vector<DesktopFontOption> available_fonts;  // "availableFonts"
};
void to_json(Json& j, const DesktopAppearanceView& v);

// The view of a configuration state for a normalised scope.
DesktopAppearanceView BuildDesktopAppearanceView(const SettingsScope& scope,
                                                 const DesktopAppearanceConfigState& state);

}  // namespace kestrune::desktop
