// What a session controller is made from: its agent, sink, stores, collaborators and
// settings. Code that only fills the options (the assembly, test fixtures) includes
// this header instead of the controller's own.
//
//   control::ControllerOptions opts;
//   opts.Runner = agent;  opts.Executor = agent;  opts.Sink = sink;
//   auto ctl = control::New(std::move(opts));   // control/controller.h
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "capability/entry.h"
#include "command/command.h"
#include "control/collaborators.h"
#include "control/front_door.h"
#include "control/remembered_permissions.h"
#include "control/session_recovery_handlers.h"
#include "control/session_skills.h"
#include "event/sink.h"
#include "permission/policy.h"
#include "sandbox/settings.h"

namespace kestrune::agent {
class Executor;
class ForwardingGate;
class Runner;
}  // namespace kestrune::agent
namespace kestrune::jobs {
class Manager;
}
namespace kestrune::memory {
struct Set;
}
namespace kestrune::mutation {
class Lease;
}
namespace kestrune::netclient {
class Client;
}
namespace kestrune::plugin {
class Host;
}
namespace kestrune::tool {
class Registry;
}

namespace kestrune::control {

class AutoPlanClassifier;
using ForwardingGate = agent::ForwardingGate;
class GoalView;

inline constexpr std::chrono::seconds kAutosaveInterval{30};
inline constexpr std::chrono::seconds kShellTimeout{120};

struct ControllerOptions {
  std::shared_ptr<agent::Runner> Runner;
  std::shared_ptr<agent::Executor> Executor;
  event::SinkPtr Sink;
  std::string Label;
  std::string ModelRef;
  std::string SystemPrompt;
  std::string SessionDir;
  std::string SessionPath;
  std::shared_ptr<SessionHooks> Hooks;
  std::function<void()> Cleanup;
  std::shared_ptr<jobs::Manager> Jobs;
  std::string WorkspaceRoot;
  std::function<void()> OnCheckpointBindingChanged;
  std::shared_ptr<mutation::Lease> MutationLease;
  std::shared_ptr<control::RejectService> RejectService;
  std::string ResponseLanguage;
  std::string ReasoningLanguage;
  std::chrono::nanoseconds ApprovalTimeout{0};
  // Collaborators of later parts of the controller; absent ones are skipped.
  std::shared_ptr<CheckpointBinding> Checkpoints;
  std::shared_ptr<GoalBinding> Goals;
  std::shared_ptr<Snapshotter> Snapshots;
  std::shared_ptr<InputComposer> Composer;
  std::shared_ptr<TurnOrchestrator> Orchestrator;
  std::chrono::nanoseconds AutosaveInterval = kAutosaveInterval;
  // The shell of the user's "!" commands (an empty path: resolved when one runs), how
  // long one may run, and what the local commands act on.
  sandbox::Shell Shell;
  std::chrono::nanoseconds ShellTimeout = kShellTimeout;
  FrontDoorOptions FrontDoor;
  std::shared_ptr<GuardianSession> Guardian;
  permission::Policy Policy;
  // The tools whose contract the capability route and the host read.
  std::shared_ptr<tool::Registry> Registry;
  // The enabled skills, as the capability route reads them.
  std::vector<capability::Skill> Skills;
  std::shared_ptr<const memory::Set> Memory;
  bool DisableColdResumePrune = false;
  SessionRecoveryMetaFunc SessionRecoveryMeta;
  SessionRecoveryBeginFunc OnSessionRecoveryBegin;
  SessionRecoveredFunc OnSessionRecovered;
  // Goal mode as composition reads it; absent: no goal block.
  std::shared_ptr<const GoalView> GoalState;
  // The gate the agent and the delegation tools share; the controller points it at
  // its interactive gate. None: one over the executor's gate as it stands.
  std::shared_ptr<ForwardingGate> Gate;
  // The host's settings edits for "always allow" and its undo; absent ones save nothing.
  RememberFunc OnRemember;
  ForgetPermissionFunc OnForgetPermission;
  RememberMCPReadOnlyTrustFunc OnRememberMCPReadOnlyTrust;
  RememberPlanModeReadOnlyCommandFunc OnRememberPlanModeReadOnlyCommand;
  // The first list of custom commands a slash line may name.
  std::vector<command::Command> Commands;
  // The MCP host the workspace's tabs share; absent: one is made by the first
  // connection. Servers are connected under PluginContext and live as long as it.
  std::shared_ptr<plugin::Host> MCPHost;
  Context PluginContext;
  // The skills the session lists, switches and runs.
  SessionSkills SkillSet;
  // The provider's balance address and key, and the client that asks it (absent:
  // the balance client's own).
  std::string BalanceURL;
  std::string BalanceKey;
  std::shared_ptr<const netclient::Client> HTTPClient;
  // The auto-plan setting ("on" or "ask" switch it on) and the model that settles
  // borderline requests, asked for at most AutoPlanClassifierTimeout.
  std::string AutoPlan;
  std::shared_ptr<AutoPlanClassifier> Classifier;
  std::chrono::nanoseconds AutoPlanClassifierTimeout = std::chrono::seconds(3);
};

}  // namespace kestrune::control
