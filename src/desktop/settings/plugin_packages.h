// The plugin packages page: its records, its methods, and the one place where the
// program hands the installed packages to the configuration so that their skill
// folders and MCP servers reach every session built after it.
//
//   PluginPackagesPage& plugins = app.settings().extensions().plugins();
//   std::string plan = TRY(plugins.PlanPluginInstall(source, {}));
//   TRY(plugins.InstallPlugin(source, {.plan_id = planId(plan)}));  // confirmed, then rebuilt
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/settings/extensions_pages.h"

namespace kestrune::installsource {
struct Action;
}  // namespace kestrune::installsource
namespace kestrune::tool {
struct ExecuteResult;
}  // namespace kestrune::tool

namespace kestrune::desktop {

// The person declined the install's confirmation: nothing was installed. The page knows
// it by kPluginInstallDeclinedReply, never by these words.
inline const Error kErrPluginInstallNotConfirmed = Error::New("plugin install was not confirmed");
inline constexpr std::string_view kPluginInstallDeclinedReply = "install-not-confirmed";

class TabRegistry;

// What the page sends with a source. plan_id is the "planId" of the plan the page
// showed; an install applies only with it.
struct PluginInstallOptions {
  bool dry_run = false, link = false, replace = false;
  std::string name, plan_id;
};
Error FromJson(const Json& j, PluginInstallOptions* out);

// Sets the installed packages as the configuration's package source; once, at the
// desktop's start, before the first configuration is loaded.
void InstallExtensionConfigSources();

// The installed packages and their install, update, removal and switch. Installs
// and removals pass through the installer tool with the user's click as the
// approval; each change drops the skill roots cache of the extensions pages and
// rebuilds the active tab.
class PluginPackagesPage {
 public:
  // options are the extensions pages' own, which outlive this page;
  // invalidate_skill_roots drops their cached skill roots.
  PluginPackagesPage(TabRegistry& registry, const ExtensionsPages::Options& options,
                     std::function<void()> invalidate_skill_roots);

  Json Plugins();
  Result<std::string> PlanPluginInstall(std::string_view source, const PluginInstallOptions& options);
  Result<std::string> InstallPlugin(std::string_view source, const PluginInstallOptions& options);
  Error RemovePlugin(std::string_view name);
  Error SetPluginEnabled(std::string_view name, bool enabled);
  Result<std::string> UpdatePlugin(std::string_view name, std::string_view plan_id);
  Json PluginDoctor(std::string_view name);

 private:
  // installsource::ApprovalFunc.
  std::function<Error(const std::vector<installsource::Action>&)> PluginInstallApproval();
  tool::ExecuteResult RunPluginInstallSource(std::string_view source, const PluginInstallOptions& o,
                                             bool apply);
  Json PluginByName(std::string_view name);

  TabRegistry& registry_;
  const ExtensionsPages::Options& options_;
  std::function<void()> invalidate_skill_roots_;
};

}  // namespace kestrune::desktop
