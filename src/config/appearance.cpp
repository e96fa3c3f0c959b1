// Appearance and desktop settings read through their vocabularies.
#include <array>

#include "base/strings.h"
#include "config/accessors.h"
#include "config/desktop_language.h"
#include "config/normalize.h"

namespace kestrune::config {
namespace {

using detail::normalized;
using detail::oneOf;

constexpr std::array<std::string_view, 13> kKnownStatusBarItems = {
    "model",         "workspace",   "git_branch", "cache",   "cache_avg", "session_tokens", "turn_tokens",
    "turn_cost",     "session_turns", "context",  "compact", "cost",      "balance"};

// value when it is one of words, else fallback.
std::string pickOr(std::string_view value, std::initializer_list<std::string_view> words, std::string_view fallback) {
  return std::string(oneOf(value, words) ? value : fallback);
}

// "reduced" (or "more") when the trimmed value equals it ignoring case, else "system".
std::string SystemOr(std::string_view value, std::string_view word) {
  return strings::EqualFold(strings::TrimSpace(value), word) ? std::string(word) : "system";
}

}  // namespace

std::string normalizeThemeStyle(std::string_view style) {
  const std::string s = normalized(style);
  return pickOr(s,
              {"amber", "ember", "linen", "slate", "aurora", "carbon", "glacier", "graphite", "midnight", "nocturne",
               "porcelain", "sandstone"},
              "");
}

std::string UITheme(const Config& cfg) { return pickOr(normalized(cfg.ui.theme), {"dark", "light"}, "auto"); }

std::string UIThemeStyle(const Config& cfg) { return normalizeThemeStyle(cfg.ui.theme_style); }

std::string UIShortcutLayout(const Config& cfg) {
  return oneOf(normalized(cfg.ui.shortcut_layout), {"desktop", "dual", "dual-axis", "dual_axis"}) ? "desktop"
                                                                                                  : "classic";
}

std::string UICursorShape(const Config& cfg) {
  return pickOr(normalized(cfg.ui.cursor_shape), {"bar", "block"}, "underline");
}

std::string DesktopLanguage(const Config& cfg) { return DesktopLanguageOf(cfg.desktop.language); }

std::string DesktopTheme(const Config& cfg) { return pickOr(normalized(cfg.desktop.theme), {"auto", "dark"}, "light"); }

std::string DesktopThemeStyle(const Config& cfg) {
  std::string style = normalizeThemeStyle(cfg.desktop.theme_style);
  return style.empty() ? "slate" : style;
}

std::string DesktopRuntimeThemeStyle(const Config& cfg) {
  const std::string style = DesktopThemeStyle(cfg);
  if (style == "ember") return "carbon";
  if (style == "linen" || style == "sandstone") return "amber";
  if (style == "glacier") return "slate";
  if (style == "midnight" || style == "porcelain") return "nocturne";
  return style;
}

std::string DesktopLayoutStyle(const Config& cfg) {
  return pickOr(normalized(cfg.desktop.layout_style), {"classic", "creation"}, "workbench");
}

std::string DesktopCloseBehavior(const Config& cfg) {
  const std::string& written =
      strings::TrimSpace(cfg.desktop.close_behavior).empty() ? cfg.ui.close_behavior : cfg.desktop.close_behavior;
  return oneOf(normalized(written), {"quit", "exit"}) ? "quit" : "background";
}

std::string UICloseBehavior(const Config& cfg) { return DesktopCloseBehavior(cfg); }

std::string DesktopDisplayMode(const Config& cfg) {
  return oneOf(normalized(cfg.desktop.display_mode), {"compact", "minimal"}) ? "compact" : "standard";
}

std::string DesktopStatusBarStyle(const Config& cfg) {
  return normalized(cfg.desktop.status_bar_style) == "icon" ? "icon" : "text";
}

std::vector<std::string> DesktopStatusBarItems(const Config& cfg) {
  std::vector<std::string> kept;
  for (const std::string& item : cfg.desktop.status_bar_items) {
    const std::string_view name = strings::TrimSpace(item);
    bool known = false;
    for (std::string_view k : kKnownStatusBarItems) known = known || k == name;
    bool seen = false;
    for (const std::string& k : kept) seen = seen || k == name;
    if (known && !seen) kept.emplace_back(name);
  }
  if (kept.empty()) kept.assign(kKnownStatusBarItems.begin(), kKnownStatusBarItems.end());
  return kept;
}

bool DesktopCheckUpdates(const Config* cfg) { return !cfg || cfg->desktop.check_updates.value_or(true); }

std::string NormalizeToolApprovalMode(std::string_view mode) {
  const std::string m = normalized(mode);
  if (m == "auto") return "auto";
  if (oneOf(m, {"yolo", "full", "bypass", "full-access"})) return "yolo";
  return "ask";
}

std::string DesktopDefaultToolApprovalMode(const Config* cfg) {
  return cfg ? NormalizeToolApprovalMode(cfg->desktop.default_tool_approval_mode) : "ask";
}

DesktopAppearancePreferences DesktopAppearancePreferencesOf(const Config& cfg) {
  const DesktopConfig& d = cfg.desktop;
  DesktopAppearancePreferences p;
  p.theme = DesktopTheme(cfg);
  p.theme_style = DesktopThemeStyle(cfg);
  p.density = pickOr(normalized(d.density), {"compact", "comfortable"}, "standard");
  p.scale = pickOr(normalized(d.scale), {"small", "large", "xlarge", "xxlarge"}, "default");
  p.ui_font = pickOr(normalized(d.ui_font), {"noto", "yahei", "pingfang", "custom"}, "system");
  if (p.ui_font == "custom") p.ui_font_custom = std::string(strings::TrimSpace(d.ui_font_custom));
  p.code_font = pickOr(normalized(d.code_font), {"sfmono", "cascadia", "jetbrains", "custom"}, "system");
  if (p.code_font == "custom") p.code_font_custom = std::string(strings::TrimSpace(d.code_font_custom));
  p.code_size = d.code_size >= 10 && d.code_size <= 20 ? d.code_size : 13;
  p.motion = SystemOr(d.motion, "reduced");
  p.contrast = SystemOr(d.contrast, "more");
  p.transparency = SystemOr(d.transparency, "reduced");
  return p;
}

}  // namespace kestrune::config
