// The composer's slash menus and the settings pages' combined view of extensions:
// read-only answers about the active tab that never fail.
#include <set>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "command/command.h"
#include "config/load.h"
#include "config/roots.h"
#include "control/session_api.h"
#include "control/slash_args.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/plugin_packages.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_settings.h"
#include "i18n/messages.h"
#include "plugin/host.h"
#include "pluginpkg/installed.h"

namespace kestrune::desktop {

namespace {

// The completion menu's answer: the items for the argument being typed, and the byte
// offset where that argument begins.
struct SlashArgItemView {
  std::string label, insert, hint;
  bool descend = false;
};
struct SlashArgsView {
  std::vector<SlashArgItemView> items;
  size_t from = 0;
};
constexpr auto kSlashArgItemFields = json::Fields(
    json::Field{"label", &SlashArgItemView::label}, json::Field{"insert", &SlashArgItemView::insert},
    json::Field{"hint", &SlashArgItemView::hint}, json::Field{"descend", &SlashArgItemView::descend});
constexpr auto kSlashArgsFields =
    json::Fields(json::Field{"items", &SlashArgsView::items}, json::Field{"from", &SlashArgsView::from});
void to_json(Json& j, const SlashArgItemView& v) { json::Encode(j, v, kSlashArgItemFields); }
void to_json(Json& j, const SlashArgsView& v) { json::Encode(j, v, kSlashArgsFields); }
KESTRUNE_WIRE_RECORD(SlashArgItemView, kSlashArgItemFields, "SlashArgItem");
KESTRUNE_WIRE_RECORD(SlashArgsView, kSlashArgsFields, "SlashArgsResult");

// The built-in commands, each described in the interface's language of the moment
// the menu is read.
struct BuiltinCommand {
  const char* name;
  std::string i18n::Messages::* description;
};
constexpr BuiltinCommand kBuiltinCommands[] = {
    {"new", &i18n::Messages::CmdNew},
    {"clear", &i18n::Messages::CmdClear},
    {"compact", &i18n::Messages::CmdCompact},
    {"model", &i18n::Messages::CmdModel},
    {"provider", &i18n::Messages::CmdProvider},
    {"effort", &i18n::Messages::CmdEffort},
    {"memory", &i18n::Messages::CmdMemory},
    {"goal", &i18n::Messages::CmdGoal},
    {"remember", &i18n::Messages::CmdRemember},
    {"mcp", &i18n::Messages::CmdMcp},
    {"hooks", &i18n::Messages::CmdHooks},
    {"plugins", &i18n::Messages::CmdPlugins},
    {"theme", &i18n::Messages::CmdTheme},
    {"skill", &i18n::Messages::CmdSkill},
    {"reload-cmd", &i18n::Messages::CmdReloadCmd},
};

// One entry of the composer's slash menu.
struct CommandInfo {
  std::string name;
  std::string description;
  std::string hint;
  std::string kind;  // "builtin", "skill", "custom" or "mcp"
  // A skill that comes with the program (not one a user wrote under that name): the
  // page shows its description in the interface's language, while the model still
  // reads the English the skill table holds.
  bool bundled = false;
};
constexpr auto kCommandInfoFields =
    json::Fields(json::Field{"name", &CommandInfo::name}, json::Field{"description", &CommandInfo::description},
                 json::Field{"hint", &CommandInfo::hint, json::Omit::kEmpty}, json::Field{"kind", &CommandInfo::kind},
                 json::Field{"bundled", &CommandInfo::bundled, json::Omit::kZero});
void to_json(Json& j, const CommandInfo& v) { json::Encode(j, v, kCommandInfoFields); }

Json commandInfo(const std::string& name, const std::string& description, const std::string& hint,
                 const char* kind, bool bundled = false) {
  return Json(CommandInfo{name, description, hint, kind, bundled});
}

// The settings pages' combined view. The servers and plugins are the lists their own
// methods answer, written by those views' writers, so they are held as written.
struct CapabilitiesView {
  Json servers;
  Json skills;
  Json skill_roots;
  Json plugins;
};
constexpr auto kCapabilitiesViewFields = json::Fields(
    json::Field{"servers", &CapabilitiesView::servers}, json::Field{"skills", &CapabilitiesView::skills},
    json::Field{"skillRoots", &CapabilitiesView::skill_roots}, json::Field{"plugins", &CapabilitiesView::plugins});
void to_json(Json& j, const CapabilitiesView& v) { json::Encode(j, v, kCapabilitiesViewFields); }

}  // namespace

KESTRUNE_WIRE_RECORD(CommandInfo, kCommandInfoFields, "CommandInfo");
KESTRUNE_WIRE_RECORD(CapabilitiesView, kCapabilitiesViewFields, "CapabilitiesView");

Json ExtensionsPages::Commands() {
  Json out = Json::array();
  const i18n::Messages& words = i18n::Current();
  for (const BuiltinCommand& c : kBuiltinCommands)
    out.push_back(commandInfo(c.name, words.*c.description, "", "builtin"));
  auto [tab, ctrl] = registry_.TabAndCtrlByID("");
  if (!tab || !ctrl) return out;
  for (const skill::Skill& s : ctrl->ExtensionsGroup().Skills())
    out.push_back(commandInfo(s.name, s.description, "", "skill", s.scope == skill::kScopeBuiltin));
  if (auto cmds = ctrl->ExtensionsGroup().Commands())
    for (const command::Command& c : *cmds)
      out.push_back(commandInfo(c.name, c.description, c.arg_hint, "custom"));
  if (auto host = ctrl->ExtensionsGroup().Host())
    for (const plugin::Prompt& p : host->Prompts())
      out.push_back(commandInfo(p.name, p.description, "", "mcp"));
  return out;
}

control::SlashArgContext ExtensionsPages::SlashArgContextFor(const std::shared_ptr<WorkspaceTab>& tab,
                                                             const control::SessionAPI& ctrl,
                                                             std::string model, std::string root) {
  control::SlashArgContext c;
  c.Skills = ctrl.ExtensionsGroup().Skills();
  c.DisabledSkills = ctrl.ExtensionsGroup().DisabledSkills();
  if (auto host = ctrl.ExtensionsGroup().Host()) c.MCPServers = host->ServerNames();
  // The tab's own workspace decides which servers are configured, whatever the
  // process's working directory is.
  if (auto cfg = config::LoadForRoot(root.empty() ? options_.active_workspace_root() : root)) {
    std::set<std::string> live(c.MCPServers.begin(), c.MCPServers.end());
    for (const config::PluginEntry& p : cfg->plugins) {
      c.ConfiguredMCP.push_back(p.name);
      if (!live.contains(p.name)) c.DisconnectedMCP.push_back(p.name);
    }
  }
  std::set<std::string> providers;
  for (const ModelInfo& m : options_.active_tab_models()) {
    c.Models.push_back(m.ref);
    if (!m.provider.empty() && providers.insert(m.provider).second) c.Providers.push_back(m.provider);
    if (m.current) c.CurrentProvider = m.provider;
  }
  c.CurrentModel = std::move(model);
  if (auto roots = config::ResolveUserRoots())
    if (auto names = pluginpkg::InstalledNames(roots->config_home)) c.Plugins = *names;
  c.WorkspaceRoot = std::move(root);
  (void)tab;
  return c;
}

Json ExtensionsPages::SlashArgs(std::string_view line) {
  SlashArgsView out;
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string model, root;
  {
    auto found = registry_.TabAndCtrlByID("");
    tab = found.first;
    ctrl = found.second;
    if (!tab || !ctrl) return Json(out);
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    model = tab->settings.model;
    root = tab->place.workspace_root;
  }
  control::SlashArgResult r = control::SlashArgItems(line, SlashArgContextFor(tab, *ctrl, model, root));
  for (const control::SlashItem& i : r.items) out.items.push_back({i.Label, i.Insert, i.Hint, i.Descend});
  out.from = r.from;
  return Json(out);
}

Json ExtensionsPages::Capabilities() {
  Json skills = SkillsSettings();
  Json servers = options_.mcp_servers();
  Json plugins = plugins_->Plugins();
  return Json(CapabilitiesView{servers.is_array() ? servers : Json::array(), skills["skills"], skills["skillRoots"],
                               plugins});
}

}  // namespace kestrune::desktop
