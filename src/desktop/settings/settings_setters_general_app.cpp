// The general settings the settings pages change one at a time: close behaviour,
// display, status bar, languages, theme, layout, update checks and thinking display
// are saved alone; the agent parameters and cold-resume pruning rebuild the active
// tab; the languages reach every open tab's controller in place.

#include "agent/language.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/setters.h"
#include "control/session_api.h"
#include "desktop/settings/settings_setters.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/window_controls.h"
#include "i18n/language.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

Error SettingsSetters::SetCloseBehavior(std::string_view behavior) {
  return writes_.ApplyConfigOnly(
      [&](config::Config& cfg) { return config::SetDesktopCloseBehavior(cfg, behavior); });
}

Error SettingsSetters::SetDisplayMode(std::string_view mode) {
  return writes_.ApplyConfigOnly(
      [&](config::Config& cfg) { return config::SetDesktopDisplayMode(cfg, mode); });
}

Error SettingsSetters::SetStatusBarStyle(std::string_view style) {
  return writes_.ApplyConfigOnly(
      [&](config::Config& cfg) { return config::SetDesktopStatusBarStyle(cfg, style); });
}

Error SettingsSetters::SetStatusBarItems(const std::vector<std::string>& items) {
  return writes_.ApplyConfigOnly(
      [&](config::Config& cfg) { return config::SetDesktopStatusBarItems(cfg, items); });
}

Error SettingsSetters::SetDesktopLanguage(std::string_view language) {
  std::string fallback;
  TRY(writes_.ApplyConfigOnly([&](config::Config& cfg) -> Error {
    TRY(config::SetDesktopLanguage(cfg, language));
    // The file says Chinese for either script; the sessions answer in the
    // interface's one.
    TRY(config::SetLanguage(cfg, cfg.desktop.language == "zh-TW" ? std::string_view("zh") : language));
    fallback = config::NormalizeLanguage(cfg.language);
    return {};
  }));
  // The menu bar is said again outside the language's lock: its labels are the window's
  // thread's to change, and the call waits for it.
  if (TakeFileDesktopLanguage(true, language, std::move(fallback))) window_controls_.RelabelMenu();
  return {};
}

void SettingsSetters::FollowDesktopLanguage(std::string_view found, bool saved) {
  if (!saved) {
    std::lock_guard lock(language_mu_);
    if (taken_language_ == found) return;
  }
  if (TakeFileDesktopLanguage(saved, found, "")) window_controls_.RelabelMenu();
}

bool SettingsSetters::TakeFileDesktopLanguage(bool always, std::string_view said, std::string fallback) {
  std::lock_guard lock(language_mu_);
  std::string language(said);
  // The user's file alone names the interface's language; a workspace's file that
  // does not load takes nothing from it.
  if (Result<std::string> own = LoadUserDesktopLanguage()) {
    language = std::move(*own);
    if (Result<DesktopUserConfig> now = writes_.LoadDesktopUserConfigForView())
      fallback = config::NormalizeLanguage(now->config.language);
  } else if (!always) {
    return false;  // a file that does not load names no language to turn to
  }
  if (!always) {
    // The language taken last stands until the file names another: "" taken again
    // keeps the system's language as the page may have told it since. The first read
    // after the start finds the language the start chose only where the file's word
    // (or, for "", the environment's) comes to it: a line removed before that read,
    // or a start that chose another, turns the back end to the file's now.
    const bool taken = taken_language_ ? *taken_language_ == language
                                       : i18n::LanguageFor(language) == i18n::ActiveLanguage();
    if (taken) {
      taken_language_ = language;
      return false;
    }
  }
  taken_language_ = language;
  i18n::DetectLanguage(language);
  window_controls_.UpdateTrayLocale(language);
  PushToLiveControllers([&](const WorkspaceTab& tab, control::SessionAPI& ctrl) {
    auto effective = config::LoadForRoot(tab.place.workspace_root);
    ctrl.ModesGroup().SetResponseLanguage(agent::ResponseLanguageInInterfaceScript(
        effective ? config::NormalizeLanguage(effective->language) : fallback));
  });
  return true;
}

void SettingsSetters::SetTrayLocale(std::string_view locale) {
  i18n::DetectLanguage(locale);
  window_controls_.RelabelMenu();
  window_controls_.UpdateTrayLocale(strings::ToLower(strings::TrimSpace(locale)).starts_with("zh") ? "zh"
                                                                                                   : "en");
}

Error SettingsSetters::SetDesktopAppearance(std::string_view theme, std::string_view theme_style) {
  return writes_.ApplyConfigOnly(
      [&](config::Config& cfg) { return config::SetDesktopAppearance(cfg, theme, theme_style); });
}

Error SettingsSetters::SetDesktopLayoutStyle(std::string_view style) {
  std::string effective;
  TRY(writes_.ApplyConfigOnly([&](config::Config& cfg) -> Error {
    TRY(config::SetDesktopLayoutStyle(cfg, style));
    effective = config::DesktopLayoutStyle(cfg);
    return {};
  }));
  if (SingleSurfaceLayoutStyle(effective)) return options_.apply_single_surface_tab_policy();
  return {};
}

Error SettingsSetters::SetDesktopCheckUpdates(bool enabled) {
  return writes_.ApplyConfigOnly([&](config::Config& cfg) -> Error {
    config::SetDesktopCheckUpdates(cfg, enabled);
    return {};
  });
}

Error SettingsSetters::SetExpandThinking(bool enabled) {
  return writes_.ApplyConfigOnly([&](config::Config& cfg) -> Error {
    config::SetExpandThinking(cfg, enabled);
    return {};
  });
}

Error SettingsSetters::SetAgentParams(double temperature, int64_t max_steps, int64_t planner_max_steps,
                                      std::string_view system_prompt) {
  return writes_.ApplyConfigChange([&](config::Config& cfg) -> Error {
    cfg.agent.temperature = temperature;
    cfg.agent.max_steps = max_steps;
    cfg.agent.planner_max_steps = planner_max_steps;
    cfg.agent.system_prompt = std::string(system_prompt);
    return {};
  });
}

Error SettingsSetters::SetColdResumePrune(bool enabled) {
  return writes_.ApplyConfigChange([&](config::Config& cfg) -> Error {
    config::SetColdResumePrune(cfg, enabled);
    return {};
  });
}

Error SettingsSetters::SetReasoningLanguage(std::string_view language) {
  std::string fallback;
  auto edit = [&](config::Config& cfg) -> Error {
    TRY(config::SetReasoningLanguage(cfg, language));
    fallback = config::NormalizeReasoningLanguage(cfg.agent.reasoning_language);
    return {};
  };
  return ApplyConfigLive(&i18n::text::kBusySubjectReasoningLanguage, edit, [&]() -> Error {
    PushToLiveControllers([&](const WorkspaceTab& tab, control::SessionAPI& ctrl) {
      auto effective = config::LoadForRoot(tab.place.workspace_root);
      ctrl.ModesGroup().SetReasoningLanguage(effective ? config::NormalizeReasoningLanguage(effective->agent.reasoning_language)
                                          : fallback);
    });
    return {};
  });
}

}  // namespace kestrune::desktop
