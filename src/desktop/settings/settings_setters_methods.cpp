// The page's methods for the one-at-a-time settings: the model and agent defaults,
// the execution-safety settings and the general settings.
#include <vector>

#include "config/config.h"
#include "desktop/core/page_bind.h"
#include "desktop/settings/settings_setters.h"
#include "event/event.h"

namespace kestrune::desktop {

void SettingsSetters::AddMethods(shell::Methods& m) {
  page::Bind<"SetDefaultModel">(m, [this](std::string v) { return SetDefaultModel(v); });
  page::Bind<"SetPlannerModel">(m, [this](std::string v) { return SetPlannerModel(v); });
  page::Bind<"SetSubagentModel">(m, [this](std::string v) { return SetSubagentModel(v); });
  page::Bind<"SetSubagentEffort">(m, [this](std::string v) { return SetSubagentEffort(v); });
  page::Bind<"SetAutoPlan">(m, [this](std::string v) { return SetAutoPlan(v); });
  page::Bind<"SetDefaultToolApprovalMode">(m,
                                           [this](std::string v) { return SetDefaultToolApprovalMode(v); });
  page::Bind<"SetCloseBehavior">(m, [this](std::string v) { return SetCloseBehavior(v); });
  page::Bind<"SetDisplayMode">(m, [this](std::string v) { return SetDisplayMode(v); });
  page::Bind<"SetStatusBarStyle">(m, [this](std::string v) { return SetStatusBarStyle(v); });
  page::Bind<"SetDesktopLanguage">(m, [this](std::string v) { return SetDesktopLanguage(v); });
  page::Bind<"SetTrayLocale">(m, [this](std::string v) { SetTrayLocale(v); });
  page::Bind<"SetDesktopLayoutStyle">(m, [this](std::string v) { return SetDesktopLayoutStyle(v); });
  page::Bind<"SetReasoningLanguage">(m, [this](std::string v) { return SetReasoningLanguage(v); });
  page::Bind<"SetDesktopCheckUpdates">(m, [this](bool on) { return SetDesktopCheckUpdates(on); });
  page::Bind<"SetExpandThinking">(m, [this](bool on) { return SetExpandThinking(on); });
  page::Bind<"SetColdResumePrune">(m, [this](bool on) { return SetColdResumePrune(on); });
  page::Bind<"SetMemoryCompilerEnabled">(m, [this](bool on) { return SetMemoryCompilerEnabled(on); });
  page::Bind<"SetStatusBarItems">(
      m, [this](std::vector<std::string> items) { return SetStatusBarItems(items); });
  page::Bind<"SetDesktopAppearance">(
      m, [this](std::string theme, std::string style) { return SetDesktopAppearance(theme, style); });
  page::Bind<"SetAgentParams">(
      m, [this](double temperature, int64_t max_steps, int64_t planner_max_steps, std::string prompt) {
        return SetAgentParams(temperature, max_steps, planner_max_steps, prompt);
      });
  page::Bind<"SetPermissionMode">(m, [this](std::string v) { return SetPermissionMode(v); });
  page::Bind<"AddPermissionRule">(
      m, [this](std::string list, std::string rule) { return AddPermissionRule(list, rule); });
  page::Bind<"RemovePermissionRule">(
      m, [this](std::string list, std::string rule) { return RemovePermissionRule(list, rule); });
  page::Bind<"ReloadSettings">(m, [this] { return ReloadSettings(); });
  page::Bind<"SetSandbox">(m, [this](std::string bash, bool network, std::string workspace_root,
                                     std::vector<std::string> allow_write, std::string shell) {
    SandboxSettings sandbox;
    sandbox.bash = std::move(bash);
    sandbox.network = network;
    sandbox.workspace_root = std::move(workspace_root);
    sandbox.allow_write = std::move(allow_write);
    sandbox.shell = std::move(shell);
    return SetSandbox(sandbox);
  });
  page::Bind<"SetNetwork">(m, [this](std::string proxy_mode, std::string proxy_url, std::string no_proxy,
                                     std::string proxy_type, std::string proxy_server, int64_t proxy_port,
                                     std::string proxy_username, std::string proxy_password) {
    config::NetworkConfig network;
    network.proxy_mode = std::move(proxy_mode);
    network.proxy_url = std::move(proxy_url);
    network.no_proxy = std::move(no_proxy);
    network.proxy.type = std::move(proxy_type);
    network.proxy.server = std::move(proxy_server);
    network.proxy.port = proxy_port;
    network.proxy.username = std::move(proxy_username);
    network.proxy.password = std::move(proxy_password);
    return SetNetwork(network);
  });
  page::Bind<"ClearNetworkPassword">(m, [this] { return ClearNetworkPassword(); });
  page::Bind<"SetMaxSubagentDepth">(m, [this](int64_t depth) { return SetMaxSubagentDepth(depth); });
}

}  // namespace kestrune::desktop
