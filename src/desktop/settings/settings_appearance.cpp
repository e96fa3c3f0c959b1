// The desktop appearance in its stored and shown forms, and the font choices.
#include "desktop/settings/settings_appearance.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/setters.h"

namespace kestrune::desktop {

namespace {

// The keys are the names the page uses, so renaming one changes the format even if the C++ member
// stays. Both record macros below take this one table, which keeps their field sets the same.
constexpr auto kDesktopAppearanceSnapshotFields =
    json::Fields(json::Field{"theme", &DesktopAppearanceSnapshot::theme},
                 json::Field{"themeStyle", &DesktopAppearanceSnapshot::theme_style},
                 json::Field{"density", &DesktopAppearanceSnapshot::density},
                 json::Field{"scale", &DesktopAppearanceSnapshot::scale},
                 json::Field{"uiFont", &DesktopAppearanceSnapshot::ui_font},
                 json::Field{"uiFontCustom", &DesktopAppearanceSnapshot::ui_font_custom},
                 json::Field{"codeFont", &DesktopAppearanceSnapshot::code_font},
                 json::Field{"codeFontCustom", &DesktopAppearanceSnapshot::code_font_custom},
                 json::Field{"codeSize", &DesktopAppearanceSnapshot::code_size},
                 json::Field{"motion", &DesktopAppearanceSnapshot::motion},
                 json::Field{"contrast", &DesktopAppearanceSnapshot::contrast},
                 json::Field{"transparency", &DesktopAppearanceSnapshot::transparency});

// Omit::kZero leaves "custom" out when it is false, so of the ten built-in choices just the two
// "custom" rows carry the key.
constexpr auto kDesktopFontOptionFields =
    json::Fields(json::Field{"id", &DesktopFontOption::id}, json::Field{"kind", &DesktopFontOption::kind},
                 json::Field{"label", &DesktopFontOption::label},
                 json::Field{"available", &DesktopFontOption::available},
                 json::Field{"custom", &DesktopFontOption::custom, json::Omit::kZero});

// Whether a validation error is about a font. Only the text before the first quote
// is looked at: that part names the field, the quoted rest is the value as sent, and
// a density called "Fontaine" is no font problem.
bool DesktopAppearanceErrorIsFont(const Error& err) {
  const std::string& text = err.Text();
  // An error text starting with uiFont matches because the text is lower-cased first. With density
  // "Fontaine" the cut leaves the word density and a space, which holds no "font". A text without
  // a quote is searched whole, since find then gives npos and substr takes everything.
  return strings::ToLower(text.substr(0, text.find('"'))).find("font") != std::string::npos;
}

}  // namespace

KESTRUNE_JSON_RECORD(DesktopAppearanceSnapshot, kDesktopAppearanceSnapshotFields, "DesktopAppearanceSnapshot")
KESTRUNE_WIRE_RECORD(DesktopAppearanceSnapshot, kDesktopAppearanceSnapshotFields, "DesktopAppearanceSnapshot");
KESTRUNE_JSON_RECORD(DesktopFontOption, kDesktopFontOptionFields, "DesktopFontOption")
KESTRUNE_WIRE_RECORD(DesktopFontOption, kDesktopFontOptionFields, "DesktopFontOption");

constexpr auto kDesktopAppearanceViewFields =
    json::Fields(json::Field{"scope", &DesktopAppearanceView::scope},
                 json::Field{"revision", &DesktopAppearanceView::revision},
                 json::Field{"persisted", &DesktopAppearanceView::persisted},
                 json::Field{"runtime", &DesktopAppearanceView::runtime},
                 json::Field{"legacyTheme", &DesktopAppearanceView::legacy_theme},
                 json::Field{"availableFonts", &DesktopAppearanceView::available_fonts});
KESTRUNE_WIRE_RECORD(DesktopAppearanceView, kDesktopAppearanceViewFields, "DesktopAppearanceView");

// Written by hand because the view travels one way, out to the page: the header declares no
// FromJson for it, unlike the snapshot and the font option.
void to_json(Json& j, const DesktopAppearanceView& v) { json::Encode(j, v, kDesktopAppearanceViewFields); }

// Reads the preferences once and swaps a single value for the runtime form, so the persisted and
// runtime snapshots of one configuration can differ in theme_style and nowhere else.
DesktopAppearanceSnapshot SnapshotFromConfig(const config::Config& cfg, bool runtime) {
  const config::DesktopAppearancePreferences p = config::DesktopAppearancePreferencesOf(cfg);
  // The values are matched to members by position. Nearly all are strings, so two swapped entries
  // would still compile and put, say, the density into the scale; keep the order of the struct.
  return DesktopAppearanceSnapshot{p.theme,
                                   runtime ? config::DesktopRuntimeThemeStyle(cfg) : p.theme_style,
                                   p.density,
                                   p.scale,
                                   p.ui_font,
                                   p.ui_font_custom,
                                   p.code_font,
                                   p.code_font_custom,
                                   p.code_size,
                                   p.motion,
                                   p.contrast,
                                   p.transparency};
}

// The inverse of SnapshotFromConfig with runtime false. Passing it a runtime snapshot would put
// the replacement theme style where the stored one belongs.
config::DesktopAppearancePreferences ConfigPreferences(const DesktopAppearanceSnapshot& s) {
  return config::DesktopAppearancePreferences{s.theme,     s.theme_style,      s.density,   s.scale,
                                              s.ui_font,   s.ui_font_custom,   s.code_font, s.code_font_custom,
                                              s.code_size, s.motion,           s.contrast,  s.transparency};
}

std::expected<NormalizedDesktopAppearance, DesktopAppearanceValidationError> NormalizeDesktopAppearanceSnapshot(
    const DesktopAppearanceSnapshot& proposed) {
  // A scratch configuration takes the proposal, so a refused value leaves no trace in the settings
  // the caller holds.
  config::Config cfg = config::Default();
  if (Error err = config::SetDesktopAppearancePreferences(cfg, ConfigPreferences(proposed))) {
    // The code is worked out before err is moved into the result; the other way round it would be
    // judged on a moved-from error.
    std::string code = DesktopAppearanceErrorIsFont(err) ? "invalid_font" : "validation";
    return std::unexpected(DesktopAppearanceValidationError{std::move(code), std::move(err)});
  }
  // Both forms are read back from the configuration the setter has normalised, not copied from the
  // proposal, so a caller comparing them with its input may see differences.
  return NormalizedDesktopAppearance{SnapshotFromConfig(cfg, false), SnapshotFromConfig(cfg, true)};
}

std::vector<DesktopFontOption> DesktopAppearanceFontOptions() {
  // The ids "system" and "custom" occur under both kinds, so a choice is identified by kind and id
  // together. The available flags are constants here; no installed font is looked up.
  return {
      {"system", "ui", "System", true, false},
      {"yahei", "ui", "Microsoft YaHei UI", false, false},
      {"pingfang", "ui", "PingFang SC", true, false},
      {"noto", "ui", "Noto Sans CJK SC", true, false},
      {"custom", "ui", "Custom", true, true},
      {"system", "code", "System monospace", true, false},
      {"cascadia", "code", "Cascadia Mono", false, false},
      {"jetbrains", "code", "JetBrains Mono", true, false},
      {"sfmono", "code", "SF Mono", true, false},
      {"custom", "code", "Custom", true, true},
  };
}

DesktopAppearanceView BuildDesktopAppearanceView(const SettingsScope& scope,
                                                 const DesktopAppearanceConfigState& state) {
  // legacy_theme starts as false because it is derived from the two snapshots, which have to be in
  // the view first.
  DesktopAppearanceView v{scope,
                          state.revision,
                          SnapshotFromConfig(state.config, false),
                          SnapshotFromConfig(state.config, true),
                          false,
                          DesktopAppearanceFontOptions()};
  // Compares what is stored with what is drawn: if the runtime style replaces the stored one the
  // flag is true, and if both are the same it is false.
  v.legacy_theme = v.persisted.theme_style != v.runtime.theme_style;
  return v;
}

}  // namespace kestrune::desktop
