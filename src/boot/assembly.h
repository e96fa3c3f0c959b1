// What one Build has made so far, owned until the controller takes it over; whatever
// is still owned when a build fails is released on the way out.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "boot/enablers.h"
#include "boot/options.h"
#include "boot/skill_stores.h"
#include "boot/stores.h"
#include "boot/tool_sources.h"
#include "command/command.h"
#include "config/config.h"
#include "control/approval_gates.h"
#include "control/controller_options.h"
#include "event/sink.h"
#include "jobs/manager.h"
#include "lsp/manager.h"
#include "memory/docs.h"
#include "netclient/proxy.h"
#include "permission/policy.h"
#include "plugin/host.h"
#include "tool/builtin/path_resolver.h"
#include "tool/registry.h"

namespace kestrune::netclient {
class Client;
}
namespace kestrune::hook {
class Runner;
}
namespace kestrune::control {
class Controller;
class MCPResourceReader;
}  // namespace kestrune::control

namespace kestrune::boot {
struct ModelValues;
struct DelegationValues;
}  // namespace kestrune::boot

namespace kestrune::boot::detail {

struct Assembly {
  Assembly() = default;
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;
  // Releases what the controller has not taken over.
  ~Assembly();

  Options opts;
  std::ostream* err = nullptr;
  std::string root;
  config::Config cfg;
  std::string model_ref;
  config::ProviderEntry entry;
  std::string ref_line;
  bool economy = false;
  event::SinkPtr sink;
  jobs::ManagerPtr jobs;
  std::string session_dir;
  netclient::ProxySettings proxy;
  std::shared_ptr<const netclient::Client> http;
  provider::ProviderPtr provider;
  sandbox::Shell shell;
  std::string system_prompt;
  // The workspace's instruction documents and saved memories, and the checks the
  // documents declare, which the executor runs as its project checks.
  std::shared_ptr<const memory::Set> memory;
  std::vector<evidence::VerifyCheck> host_checks;
  SkillStores skills;
  std::vector<command::Command> commands;
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  std::shared_ptr<tool::builtin::PathResolver> paths = std::make_shared<tool::builtin::PathResolver>();
  // For the sub-agent and worker runners.
  std::optional<agent::SubagentStore> subagents;
  std::optional<agent::WorkerStore> workers;
  permission::Policy policy;
  std::shared_ptr<agent::Gate> gate;
  // The gate the controller points at its own approvals; null under a caller's approver.
  std::shared_ptr<control::ForwardingGate> session_gate;
  // The executor's tool hooks, and the controller's hooks around turns and approvals.
  std::shared_ptr<hook::Runner> hooks;
  std::shared_ptr<agent::WriterAuthority> writer;
  agent::AgentPtr executor;
  std::shared_ptr<agent::Runner> runner;
  // Settles borderline auto-plan and planner decisions; null when none is configured.
  std::shared_ptr<control::AutoPlanClassifier> classifier;
  std::string label;
  std::shared_ptr<control::GuardianSession> guardian;
  plugin::HostPtr host;      // the session's MCP host, shared or its own
  plugin::HostPtr own_host;  // set when this build made the host
  std::shared_ptr<lsp::Manager> lsp;
  // The build's context, under which the probes run and later sources connect.
  Context ctx;
  // The tool groups the session may add later, and what they share.
  Enablers enablers;
  std::shared_ptr<ToolSources> sources = std::make_shared<ToolSources>();
  std::shared_ptr<control::Controller> controller;

  void notice(event::Level level, std::string text) const;
  // A notice of the program's own error said from an entry (i18n::SayError), whose
  // other forms a reader that turns its words later is given.
  void notice(event::Level level, const Error& said) const;
};

// The steps of Build, in order; each fails with the error the build returns.
Error loadWorkspace(Assembly& a, const Options& opts);
Error resolveExecutor(Assembly& a);
void announceHeldBack(const Assembly& a);
void checkPlanMode(const Assembly& a);
Error startJobs(Assembly& a);
Error connectNetwork(Assembly& a);
Error composePrompt(Assembly& a);
void registerTools(Assembly& a);
void startServers(const Context& ctx, Assembly& a);
void startLanguageServers(Assembly& a);
void addSessionTools(Assembly& a);
std::function<void()> runtimeCloser(Assembly& a);
std::shared_ptr<control::MCPResourceReader> mcpResources(const Assembly& a);
Error openStores(Assembly& a);
void makeGate(Assembly& a);
void makeHooks(Assembly& a);
void makeExecutor(Assembly& a);
Error makeRunner(Assembly& a);
void makeGuardian(Assembly& a);
control::ControllerOptions controllerOptions(Assembly& a);
Error finish(const Context& ctx, Assembly& a);

// What the callbacks, enablers and runners of this build read (boot/delegation.h);
// the slash-command publisher is left to the step that loads the custom commands.
std::shared_ptr<const ModelValues> modelValues(const Assembly& a);
std::shared_ptr<DelegationValues> delegationValues(const Assembly& a);

bool economyMode(std::string_view token_mode);
std::shared_ptr<const provider::Pricing> priceOf(const config::ProviderEntry& e);
// The options the executor and the planner share.
agent::AgentOptions sharedAgentOptions(const Assembly& a);

}  // namespace kestrune::boot::detail
