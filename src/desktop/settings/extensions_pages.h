// The extensions pages: skills (extensions_pages_skills.cpp), hooks
// (extensions_pages_hooks.cpp), plugin packages (plugin_packages_page.cpp), and the
// composer's command list with its argument completion and the combined
// capabilities view (extensions_pages_commands.cpp). They read the tabs through the registry and
// change the settings only through the App's write path and rebuild, which they are
// given.
//
//   ExtensionsPages pages(registry, {.window = [&] { return app.window(); }, ...});
//   TRY(pages.SetSkillEnabled("review", false));  // saved, then the active tab rebuilt
//   Json menu = pages.Commands();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::config {
struct Config;
}  // namespace kestrune::config
namespace kestrune::control {
class SessionAPI;
struct SlashArgContext;
}  // namespace kestrune::control
namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell
namespace kestrune::skill {
struct RuntimeProfile;
}  // namespace kestrune::skill

namespace kestrune::desktop {

struct HookConfigView;
struct ModelInfo;
struct PluginInstallOptions;
class PluginPackagesPage;
struct SkillRootView;
class SkillRootsCache;
class TabRegistry;
struct WorkspaceTab;

class ExtensionsPages {
 public:
  // What the App provides; every one is set.
  struct Options {
    // The window of the folder pickers and of the owner's confirmations; nullptr
    // before it exists.
    std::function<shell::Window*()> window;
    std::function<std::string()> active_workspace_root;
    // The settings write path: saves the user file changed by mutate, then rebuilds
    // the active tab; refused while its controller works.
    std::function<Error(const std::function<Error(config::Config&)>& mutate)> apply_config_change;
    // Refused naming reason while the active tab's controller works.
    std::function<Error(const i18n::Text& reason)> ensure_rebuild_allowed;
    // Rebuilds the active tab's controller on the configuration now saved.
    std::function<Error()> rebuild;
    // The models the active tab may switch to.
    std::function<std::vector<ModelInfo>()> active_tab_models;
    // The MCP servers page's rows, as it answers them.
    std::function<Json()> mcp_servers;
  };
  ExtensionsPages(TabRegistry& registry, Options options);
  ~ExtensionsPages();

  // The extensions pages (extensions_pages_skills.cpp, extensions_pages_hooks.cpp,
  // plugin_packages_page.cpp, extensions_pages_commands.cpp). Skill changes go to the store of the
  // active tab's skill mode and rebuild it; hooks saves rebuild nothing; a project's
  // hooks are written only into a known project and trusted only after the device
  // owner confirmed them in the window's dialog; a package install applies only the
  // plan the page was shown, once the owner confirmed it.
  Json SkillsSettings();
  Error AddSkillPath(std::string_view path);
  Error RemoveSkillPath(std::string_view path);
  Error SetSkillEnabled(std::string_view name, bool enabled);
  Error RefreshSkills();
  Error ReloadCommands();
  Result<std::string> PickSkillFolder();
  Result<std::string> PickPluginFolder();
  void InvalidateSkillRootsCache();
  // The roots cache's clock; tests move it on.
  void SetSkillRootsClock(std::function<std::chrono::steady_clock::time_point()> clock);
  Json HooksSettings(std::string_view scope);
  Error SaveHooksSettings(std::string_view scope, const std::vector<HookConfigView>& rows);
  Error SaveHooksSettingsForRoot(std::string_view scope, std::string_view root,
                                 const std::vector<HookConfigView>& rows);
  Error TrustProjectHooks();
  Error TrustProjectHooksForRoot(std::string_view root);
  // The plugin packages page (plugin_packages.h).
  PluginPackagesPage& plugins() { return *plugins_; }
  Json Commands();
  Json SlashArgs(std::string_view line);
  Json Capabilities();

  // The bound methods above by name, added to m.
  void AddMethods(shell::Methods& m);

 private:
  std::vector<SkillRootView> CachedSkillRootsView(std::string_view workspace_root,
                                                  const skill::RuntimeProfile& profile);
  Result<bool> ActiveTabStudentSkillMode(std::string* root);
  Error FinishStudentSkillChange(const Error& updated);
  Result<std::string> PickFolder(std::string_view title, std::string_view preferred);
  std::string ActiveHookProjectRoot() const;
  // The project root of the active tab or of the projects file that root names (links
  // resolved); "" for any other folder.
  std::string KnownHookProjectRoot(std::string_view root) const;
  control::SlashArgContext SlashArgContextFor(const std::shared_ptr<WorkspaceTab>& tab,
                                              const control::SessionAPI& ctrl, std::string model,
                                              std::string root);
  shell::Window* window() const { return options_.window(); }

  TabRegistry& registry_;
  Options options_;
  std::unique_ptr<SkillRootsCache> skill_roots_cache_;
  std::unique_ptr<PluginPackagesPage> plugins_;
};

}  // namespace kestrune::desktop
