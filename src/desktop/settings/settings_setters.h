// The settings the settings pages change one at a time: the model and agent
// defaults, the general settings and the execution-safety settings. It holds no
// setting itself: each one is written to the user file through the one write path
// (settings_writes.h: the settings write lock, the appearance gate, the file lock,
// the busy checks and the rebuild of the active tab), and the few that reach the
// open tabs at once push into their controllers, found through the tab registry,
// whose mutex is the App lock.
//
//   SettingsSetters& setters = app.settings().setters();
//   TRY(setters.SetPermissionMode("deny"));   // saved, then the active tab rebuilt
//   setters.AddMethods(methods);              // "SetDefaultModel", "SetSandbox", ...
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::config {
struct Config;
struct NetworkConfig;
}  // namespace kestrune::config
namespace kestrune::control {
class SessionAPI;
}  // namespace kestrune::control

namespace kestrune::desktop {

class SettingsWrites;
class TabRegistry;
class WindowControls;
struct WorkspaceTab;

class SettingsSetters {
 public:
  struct Options {
    // Closes or merges tabs as the single-surface layout keeps them
    // (TabClosing::ApplySingleSurfaceTabPolicy), once that layout is chosen.
    std::function<Error()> apply_single_surface_tab_policy;
  };
  // writes gives the write path and the rebuild; registry's mutex is the App lock;
  // window_controls follows a change of the interface language in the tray.
  SettingsSetters(SettingsWrites& writes, TabRegistry& registry, WindowControls& window_controls,
                  Options options)
      : writes_(writes),
        registry_(registry),
        window_controls_(window_controls),
        options_(std::move(options)) {}
  SettingsSetters(const SettingsSetters&) = delete;
  SettingsSetters& operator=(const SettingsSetters&) = delete;

  // The model and agent defaults of the settings pages (settings_setters_app.cpp).
  // Model, planner, sub-agent and depth changes save and rebuild the active tab;
  // the default approval mode is saved only; auto-plan and the memory compiler are
  // saved and pushed into every open tab's controller.
  Error SetDefaultModel(std::string_view ref);
  Error SetPlannerModel(std::string_view ref);
  Error SetSubagentModel(std::string_view ref);
  Error SetSubagentEffort(std::string_view level);
  Error SetMaxSubagentDepth(int64_t depth);
  Error SetAutoPlan(std::string_view mode);
  Error SetDefaultToolApprovalMode(std::string_view mode);
  Error SetMemoryCompilerEnabled(bool enabled);
  // The general settings (settings_setters_general_app.cpp): saved alone, except the
  // agent parameters and cold-resume pruning, which rebuild the active tab, and the
  // reasoning language, which waits for every tab to be idle and reaches them all.
  Error SetCloseBehavior(std::string_view behavior);
  Error SetDisplayMode(std::string_view mode);
  Error SetStatusBarStyle(std::string_view style);
  Error SetStatusBarItems(const std::vector<std::string>& items);
  Error SetDesktopLanguage(std::string_view language);
  void SetTrayLocale(std::string_view locale);
  // The desktop language a read of the settings file found (config::DesktopLanguage),
  // by a read the page acts on (its start-up settings, the general page), or one saved
  // by another way than this setter (saved: a typed change, a restored snapshot). A
  // language other than the one the back end took last is taken as the setter takes
  // it (the messages, the tray, the open tabs' response language), once, and nothing
  // is written: the person who rewrote the file with an editor and loaded the page
  // again reads the back end in the language the page shows. The first read after the
  // start only takes a language the start did not; a saved one is always taken.
  void FollowDesktopLanguage(std::string_view found, bool saved = false);
  Error SetDesktopAppearance(std::string_view theme, std::string_view theme_style);
  Error SetDesktopLayoutStyle(std::string_view style);
  Error SetDesktopCheckUpdates(bool enabled);
  Error SetExpandThinking(bool enabled);
  Error SetAgentParams(double temperature, int64_t max_steps, int64_t planner_max_steps,
                       std::string_view system_prompt);
  Error SetColdResumePrune(bool enabled);
  Error SetReasoningLanguage(std::string_view language);
  // The execution-safety settings (settings_setters_safety_app.cpp): each saves and
  // rebuilds the active tab, so the change governs its next turn. The sandbox takes
  // only "enforce" or "off" and a known shell; a blank network password keeps the
  // stored one. ReloadSettings rebuilds without writing.
  Error SetPermissionMode(std::string_view mode);
  Error AddPermissionRule(std::string_view list, std::string_view rule);
  Error RemovePermissionRule(std::string_view list, std::string_view rule);
  Error ReloadSettings();
  struct SandboxSettings {
    std::string bash;
    bool network = false;
    std::string workspace_root;
    std::vector<std::string> allow_write;
    std::string shell;
  };
  Error SetSandbox(const SandboxSettings& sandbox);
  Error SetNetwork(const config::NetworkConfig& network);
  // Empties the proxy password alone: SetNetwork keeps the stored one when given none,
  // and a snapshot never holds it, so the typed change cannot clear it.
  Error ClearNetworkPassword();

  // The bound methods above by name, added to m (settings_setters_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  using ConfigMutation = std::function<Error(config::Config&)>;
  // Saves an edit once every tab is idle (refused naming noun otherwise) and runs
  // after, still under the settings write lock; an empty noun skips the check.
  Error ApplyConfigLive(const i18n::Text* noun, const ConfigMutation& mutate,
                        const std::function<Error()>& after);
  // Calls push on each open tab's controller, in tab order, without the App lock:
  // each under the tab's controller lock for reading, and only while it is still
  // the tab's (a tab closed or rebuilt meanwhile is skipped).
  void PushToLiveControllers(const std::function<void(const WorkspaceTab&, control::SessionAPI&)>& push);
  // Takes the desktop language the user file holds now, read again under
  // language_mu_, with no other lock held; said is the language to take where the
  // file cannot be read. Unless always, only a language other than the one taken last.
  // True when it turned the interface to another language.
  bool TakeFileDesktopLanguage(bool always, std::string_view said, std::string fallback);

  SettingsWrites& writes_;
  TabRegistry& registry_;
  WindowControls& window_controls_;
  Options options_;
  // The takers of the file's language one at a time, each with the file as it is then,
  // so that a read which loaded the file before a change saved meanwhile never turns
  // the back end back to the language it left. Taken before any other lock.
  std::mutex language_mu_;
  // The desktop language last taken (config::DesktopLanguage's word); none before
  // the first read after the start.
  std::optional<std::string> taken_language_;
};

}  // namespace kestrune::desktop
