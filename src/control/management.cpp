// The local management commands: slash words the session answers itself with one
// notice, listing or changing MCP servers, hooks, models, providers, skills, plugin
// packages, memory and custom commands. Every command acts on the session's own
// workspace, never on whatever directory the process happens to be in.
#include "control/management.h"

#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "command/command.h"
#include "config/roots.h"
#include "control/controller.h"
#include "control/mcp_manager.h"
#include "control/service_records.h"
#include "control/workspace_config.h"
#include "event/event.h"
#include "hook/trust.h"
#include "pluginpkg/describe.h"

namespace kestrune::control {

namespace {

using CommandWords = std::vector<std::string>;

std::string Sub(const CommandWords& words) {
  return words.size() > 1 ? strings::ToLower(words[1]) : "";
}

std::string Or(std::string_view prefix, const Result<std::string>& text) {
  return text ? *text : std::string(prefix) + text.error().Text();
}

// The configuration home of installed plugin packages; "" when it cannot be found.
std::string PluginHome() {
  auto roots = config::ResolveUserRoots();
  return roots ? roots->config_home : "";
}

std::string PluginsNotice(const CommandWords& words) {
  const std::string sub = Sub(words);
  if (sub.empty() || sub == "ls" || sub == "list") {
    return Or("plugins: ", pluginpkg::InstalledListText(PluginHome()));
  }
  if (sub == "show" || sub == "cat") {
    if (words.size() < 3) return "usage: /plugins show <name>";
    return Or("plugins: ", pluginpkg::InstalledShowText(PluginHome(), words[2]));
  }
  return "unknown /plugins subcommand " + words[1] + " - try: /plugins or /plugins show <name>";
}

}  // namespace

std::string Controller::mcpNotice(const std::vector<std::string>& words) {
  if (words.size() >= 3 && words[1] == "connect") {
    MCPConnectResult connected = ConnectConfiguredMCPServer(words[2]);
    if (connected.err) return "mcp connect: " + connected.err.Text();
    return Sprintf("connected %s — %d tools", words[2], static_cast<int64_t>(connected.tools));
  }
  return mcpListText(mcp_->serverNames(), mcp_->failures());
}

std::string Controller::hooksNotice(const std::vector<std::string>& words) {
  const std::string sub = Sub(words);
  if (sub.empty() || sub == "ls" || sub == "list") {
    const HookListing* listing = hooks_ ? hooks_->Listing() : nullptr;
    return hookListText(listing ? listing->ListHooks() : std::vector<ListedHook>{});
  }
  if (sub != "trust") return "unknown /hooks subcommand " + words[1] + " — try: /hooks, /hooks trust";
  if (strings::TrimSpace(workspace_root_).empty()) return "hooks trust: no workspace to trust";
  if (Error err = hook::Trust(workspace_root_, "")) return "hooks trust: " + err.Text();
  return "trusted this project's hooks — restart Kestrune to load them";
}

std::string Controller::skillsNotice(const std::vector<std::string>& words) {
  const std::string sub = Sub(words);
  if (words.size() < 3 || (sub != "enable" && sub != "disable")) return skillListText(Skills());
  const bool enable = sub == "enable";
  if (Error err = SetSkillEnabled(words[2], enable)) return "skill " + sub + ": " + err.Text();
  return std::string(enable ? "enabled skill " : "disabled skill ") + words[2] +
         " — restart or refresh the session for the prompt and tools to update";
}

std::string Controller::reloadCommandsNotice() {
  if (Running()) return "wait for the current turn to finish, then retry /reload-cmd";
  if (Error err = ReloadCommands(Context::Background())) return "reload-cmd: " + err.Text();
  return Sprintf("commands reloaded (%d available)", static_cast<int64_t>(Commands()->size()));
}

std::string Controller::configNotice(std::string_view prefix,
                                     const std::function<std::string(const config::Config&)>& text) const {
  auto cfg = LoadWorkspaceConfig(workspace_root_);
  return cfg ? text(*cfg) : std::string(prefix) + cfg.error().Text();
}

bool Controller::managementNotice(std::string_view input) {
  const CommandWords words = strings::Fields(input);
  if (words.empty()) return false;
  using Row = std::function<std::string(Controller&, const CommandWords&)>;
  static const std::map<std::string_view, Row> kRows = {
      {"/mcp", &Controller::mcpNotice},
      {"/hooks", &Controller::hooksNotice},
      {"/model",
       [](Controller& c, const CommandWords&) {
         return c.configNotice("model: ", [&](const auto& cfg) { return modelListText(cfg, c.label_); });
       }},
      {"/skill", &Controller::skillsNotice},
      {"/skills", &Controller::skillsNotice},
      {"/memory", [](Controller& c, const CommandWords&) { return memoryListText(c.Memory().get()); }},
      {"/plugin", [](Controller&, const CommandWords& w) { return PluginsNotice(w); }},
      {"/plugins", [](Controller&, const CommandWords& w) { return PluginsNotice(w); }},
      {"/provider",
       [](Controller& c, const CommandWords& w) {
         return c.configNotice("provider: ", [&](const auto& cfg) {
           return w.size() < 2 ? providerListText(cfg, c.model_ref_) : providerSwitchText(cfg, w[1]);
         });
       }},
      {"/memory-v5", &Controller::memoryV5Notice},
      {"/reload-cmd", [](Controller& c, const CommandWords&) { return c.reloadCommandsNotice(); }},
  };
  auto row = kRows.find(words[0]);
  if (row == kRows.end()) return false;
  std::string text = row->second(*this, words);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  emitNotice(event::Level::kInfo, text);
  return true;
}

}  // namespace kestrune::control
