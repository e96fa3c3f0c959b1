// The desktop appearance setters and the network setter.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/normalize.h"
#include "config/setters.h"

namespace kestrune::config {
namespace {

using detail::normalized;
using detail::oneOf;

// 1 to 128 bytes once trimmed, without control characters; other bytes, invalid
// UTF-8 included, pass.
bool ValidCustomFontName(std::string_view name) {
  name = strings::TrimSpace(name);
  // The limit counts bytes, not characters: 42 three-byte characters (126 bytes) fit, 43 (129) do
  // not.
  if (name.empty() || name.size() > 128) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, bytes from 128 up would be negative and fall under the b < 32 test,
    // refusing UTF-8 names.
    const unsigned char b = static_cast<unsigned char>(c);
    return b < 32 || b == 127;
  });
}

// Works on its own copy, so the caller's record is not altered. The two custom font names are only
// trimmed, because their case is kept for display and storage; code_size passes through.
DesktopAppearancePreferences Normalized(DesktopAppearancePreferences p) {
  // The fields compared with fixed lower-case words. A new field of that kind belongs in this
  // loop, or CheckPreferences would refuse input such as " Dark ".
  for (std::string* field : {&p.theme, &p.theme_style, &p.density, &p.scale, &p.ui_font, &p.code_font, &p.motion,
                             &p.contrast, &p.transparency}) {
    *field = normalized(*field);
  }
  p.ui_font_custom = std::string(strings::TrimSpace(p.ui_font_custom));
  p.code_font_custom = std::string(strings::TrimSpace(p.code_font_custom));
  return p;
}

// The first problem of a normalised record, in the order the settings page shows them.
Error CheckPreferences(const DesktopAppearancePreferences& p) {
  // A blank theme is an error here, although SetDesktopAppearance on its own reads it as light.
  if (!oneOf(p.theme, {"auto", "light", "dark"})) return Errorf("desktop theme %q: must be auto|dark|light", p.theme);
  // An empty result stands for an unknown style, so a blank style is refused here too instead of
  // clearing the palette.
  if (normalizeThemeStyle(p.theme_style).empty()) return Errorf("desktop theme style %q is not supported", p.theme_style);
  if (!oneOf(p.density, {"compact", "standard", "comfortable"})) {
    return Errorf("desktop density %q: must be compact|standard|comfortable", p.density);
  }
  if (!oneOf(p.scale, {"small", "default", "large", "xlarge", "xxlarge"})) {
    return Errorf("desktop scale %q is not supported", p.scale);
  }
  if (!oneOf(p.ui_font, {"system", "yahei", "pingfang", "noto", "custom"})) {
    return Errorf("desktop UI font %q is not supported", p.ui_font);
  }
  if (!oneOf(p.code_font, {"system", "cascadia", "jetbrains", "sfmono", "custom"})) {
    return Errorf("desktop code font %q is not supported", p.code_font);
  }
  // The name matters only while the font is "custom"; with "system" chosen, a name such as "A\tB"
  // is kept unchecked.
  if (p.ui_font == "custom" && !ValidCustomFontName(p.ui_font_custom)) {
    return Error::New("desktop custom UI font is invalid");
  }
  if (p.code_font == "custom" && !ValidCustomFontName(p.code_font_custom)) {
    return Error::New("desktop custom code font is invalid");
  }
  // Both ends are allowed: 10 and 20 pass, 9 and 21 do not.
  if (p.code_size < 10 || p.code_size > 20) return Errorf("desktop code size %d: must be between 10 and 20", p.code_size);
  if (!oneOf(p.motion, {"system", "reduced"})) return Errorf("desktop motion %q: must be system|reduced", p.motion);
  if (!oneOf(p.contrast, {"system", "more"})) return Errorf("desktop contrast %q: must be system|more", p.contrast);
  if (!oneOf(p.transparency, {"system", "reduced"})) {
    return Errorf("desktop transparency %q: must be system|reduced", p.transparency);
  }
  return {};
}

}  // namespace

Error SetDesktopAppearance(Config& cfg, std::string_view theme, std::string_view style) {
  const std::string t = normalized(theme);
  if (t.empty() || t == "light") {
    cfg.desktop.theme = "light";
  } else if (t == "auto" || t == "dark") {
    cfg.desktop.theme = t;
  } else {
    return Errorf("desktop theme %q: must be auto|dark|light", theme);
  }
  // Blank must be caught before normalizeThemeStyle, whose empty result means an unknown style;
  // otherwise clearing the palette would end in an error.
  if (strings::TrimSpace(style).empty()) {
    cfg.desktop.theme_style.clear();
    return {};
  }
  std::string known = normalizeThemeStyle(style);
  if (known.empty()) {
    return Errorf("desktop theme style %q: must be graphite|aurora|slate|carbon|nocturne|amber", style);
  }
  cfg.desktop.theme_style = std::move(known);
  return {};
}

Error SetDesktopAppearancePreferences(Config& cfg, const DesktopAppearancePreferences& prefs) {
  const DesktopAppearancePreferences p = Normalized(prefs);
  TRY(CheckPreferences(p));
  // Must follow the full check. CheckPreferences has already accepted this theme and style by the
  // same words and the same normalizeThemeStyle test, so the theme is not stored ahead of a
  // refusal. Loosening one of the two functions alone would break that.
  TRY(SetDesktopAppearance(cfg, p.theme, p.theme_style));
  DesktopConfig& d = cfg.desktop;
  d.density = p.density;
  d.scale = p.scale;
  d.ui_font = p.ui_font;
  d.ui_font_custom = p.ui_font_custom;
  d.code_font = p.code_font;
  d.code_font_custom = p.code_font_custom;
  d.code_size = p.code_size;
  d.motion = p.motion;
  d.contrast = p.contrast;
  d.transparency = p.transparency;
  return {};
}

Error SetNetwork(Config& cfg, const NetworkConfig& network) {
  NetworkConfig& n = cfg.network;
  // A mode it does not know becomes "auto", so "weird" is not an error.
  n.proxy_mode = netclient::NormalizeMode(network.proxy_mode);
  n.proxy_url = std::string(strings::TrimSpace(network.proxy_url));
  n.no_proxy = std::string(strings::TrimSpace(network.no_proxy));
  n.proxy.type = normalized(network.proxy.type);
  n.proxy.server = std::string(strings::TrimSpace(network.proxy.server));
  n.proxy.port = network.proxy.port;
  n.proxy.username = std::string(strings::TrimSpace(network.proxy.username));
  // Copied untrimmed, because spaces can be part of a password: " pw " stays " pw ".
  n.proxy.password = network.proxy.password;
  // The settings are derived from cfg, so the check can come only after the fields above are
  // stored.
  return netclient::Validate(NetworkProxySettings(cfg));
}

}  // namespace kestrune::config
