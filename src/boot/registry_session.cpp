// The registry's groups after the built-in, MCP and language-server tools, in the
// order the model sees them: delegation, history and saved sessions, memory, ask,
// installer and skills with the slash-command tool, and in an economy session the
// connector that adds the rest on request.
#include "agent/ask_tool.h"
#include "boot/assembly.h"
#include "boot/connector.h"
#include "boot/delegation.h"
#include "boot/economy.h"
#include "command/command.h"
#include "config/paths.h"
#include "config/roots.h"
#include "history/tool.h"
#include "memory/docs.h"
#include "memory/tools.h"
#include "sessiontool/session_tools.h"

namespace kestrune::boot::detail {
namespace {

void runIfPresent(const Enablers::Plain& enable) {
  if (enable) (void)enable();
}

void addHistoryAndMemory(Assembly& a) {
  tool::Registry& reg = *a.registry;
  reg.Add(history::NewTool(history::NewSearcher(a.session_dir, config::SessionDir(), config::ArchiveDir())));
  reg.Add(sessiontool::NewListSessionsTool(a.session_dir));
  reg.Add(sessiontool::NewReadSessionTool(a.session_dir));
  const memory::Store& store = a.memory->store;
  reg.Add(memory::NewRecallTool(store));
  reg.Add(memory::NewRememberTool(store));
  reg.Add(memory::NewForgetTool(store));
  reg.Add(std::make_shared<agent::AskTool>());
}

// The delegation and skill groups, all over one task tool and one set of switches,
// whether Build adds them now or the connector does later.
void fillDelegationEnablers(Assembly& a, std::shared_ptr<DelegationValues> values) {
  auto tools = std::make_shared<DelegationTools>(std::move(values));
  a.enablers.task_tools = [tools] { return tools->enableTaskTools(); };
  a.enablers.read_only_task = [tools] { return tools->enableReadOnlyTask(); };
  a.enablers.read_only_skill = [tools] { return tools->enableReadOnlySkill(); };
  a.enablers.skills = [tools] { return tools->enableSkills(); };
}

void fillOwnEnablers(Assembly& a) {
  a.enablers.web_fetch = webFetchEnabler(a.sources);
  a.enablers.lsp = lspEnabler(a.sources);
  a.enablers.mcp = mcpEnabler(a.sources);
  a.enablers.installer = installerEnabler(a.sources);
}

}  // namespace

void addSessionTools(Assembly& a) {
  // A command file that cannot be read leaves the others in place.
  a.commands = command::Load(config::CommandDirsForRoot(a.root)).commands;
  auto values = delegationValues(a);
  values->publish_slash_commands = slashCommandPublisher(a.registry, a.skills.enabled, a.commands);
  const auto publish = values->publish_slash_commands;
  fillDelegationEnablers(a, std::move(values));
  fillOwnEnablers(a);
  if (!a.economy) {
    runIfPresent(a.enablers.task_tools);
    runIfPresent(a.enablers.read_only_task);
  }
  addHistoryAndMemory(a);
  if (!a.economy) {
    runIfPresent(a.enablers.installer);
    // With the skills it publishes the slash commands, the skills first.
    runIfPresent(a.enablers.skills);
    return;
  }
  // The custom commands alone; the skills, once connected, publish a tool with the
  // skills first that takes this one's place.
  publish(false);
  ConnectorOptions o;
  o.mcp_names = a.sources->connectable_names;
  o.plan_mode_allowed_tools = a.cfg.agent.plan_mode_allowed_tools;
  o.plan_mode_trusted_servers = a.sources->plan_mode_trusted_servers;
  a.registry->Add(newToolSourceConnector(a.enablers, std::move(o)));
}

}  // namespace kestrune::boot::detail
