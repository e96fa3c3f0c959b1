// What a caller chooses when it assembles a session runtime with Build, and the
// seams through which parts built elsewhere (approvals, the guardian, the balance
// query, custom commands, the output style, the environment probes, the system
// prompt, the auto-plan classifier) join it. A zero field means "no choice"; a seam
// the caller fills wins over the part Build makes itself.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/coordinator.h"
#include "base/error.h"
#include "config/config.h"
#include "control/collaborators.h"
#include "control/provenance_rejector.h"
#include "control/session_recovery.h"
#include "event/sink.h"
#include "permission/gate.h"
#include "plugin/host.h"
#include "plugin/server_launch.h"
#include "provider/provider.h"
#include "skill/skill.h"

namespace kestrune::mutation {
class Lease;
}
namespace kestrune::control {
class Controller;
}

namespace kestrune::boot {

// What the system prompt is composed from.
struct PromptInputs {
  const config::Config* cfg = nullptr;
  std::string root;
  std::string base;          // the configured (or built-in) base prompt
  std::string environment;   // the probes' section, possibly empty
  std::string output_style;  // the output style's section, possibly empty
  bool economy = false;
  bool student_mode = false;
};

struct GuardianInputs {
  provider::ProviderPtr provider;
  std::shared_ptr<tool::Registry> registry;  // read-only tools only
  std::string model;                         // guardian_model as written
  std::shared_ptr<const provider::Pricing> pricing;
  double temperature = 0;
  event::SinkPtr sink;
};

struct BalanceInputs {
  std::string url;
  std::string key;
};

struct Seams {
  // The approver of tool calls the policy asks about; none: the controller's own
  // approvals put them on the event stream for the user to answer.
  std::function<std::shared_ptr<permission::Approver>(const event::SinkPtr&)> approver;
  // The guardian reviewer; none: the guardian session over the configured model. An
  // error becomes a warn notice and the session goes on without one.
  std::function<Result<std::shared_ptr<control::GuardianSession>>(const GuardianInputs&)> guardian;
  // Wires the session's balance query into the controller; none: the executor
  // entry's balance address and key.
  std::function<void(control::Controller&, const BalanceInputs&)> balance;
  // Loads the custom commands of the given folders into the controller; none: the
  // controller loads the workspace's own.
  std::function<void(control::Controller&, const std::vector<std::string>& dirs)> commands;
  // The output style's prompt section, kept after the base prompt; none: the
  // configured style, which may also replace it.
  std::function<std::string(const config::Config&, const std::string& root)> output_style;
  // The environment section of the prompt; none: the probes' own, cached across
  // sessions, with [environment]'s tool paths.
  std::function<std::string(const config::Config&, const std::string& root)> environment;
  // The whole system prompt; none: the base prompt alone.
  std::function<Result<std::string>(const PromptInputs&)> system_prompt;
  // Decides per input whether the planner plans, given the classifier's provider
  // (null when no classifier is configured) and its price.
  std::function<agent::PlanDecision(provider::ProviderPtr classifier,
                                    std::shared_ptr<const provider::Pricing>, const event::SinkPtr&)>
      plan_decision;
};

struct Options {
  std::string Model;
  int64_t MaxSteps = 0;
  bool RequireKey = false;
  event::SinkPtr Sink;
  std::optional<std::string> EffortOverride;
  std::ostream* Stderr = nullptr;
  // Required: a blank root fails the build instead of taking the directory the
  // process was started in, whose files belong to whatever project that is.
  std::string WorkspaceRoot;
  // Ready-made MCP servers to run besides the configured ones.
  std::vector<plugin::ServerLaunch> ExtraPlugins;
  std::string TokenMode;
  std::string SessionDir;
  // A host the workspace's sessions share: connected to, never closed here.
  plugin::HostPtr SharedHost;
  std::shared_ptr<mutation::Lease> MutationLease;
  std::function<Error(const std::string& session_dir)> CleanupPendingReconciler;
  std::chrono::nanoseconds ApprovalTimeout{0};
  bool StudentMode = false;
  // The skill folders, exclusions and disabled names of the tab's mode, in place of
  // the configuration's; also what install_source installs skills by.
  std::optional<skill::RuntimeProfile> SkillRuntimeProfile;
  control::SessionRecoveryMetaFunc SessionRecoveryMeta;
  control::SessionRecoveryBeginFunc OnSessionRecoveryBegin;
  control::SessionRecoveredFunc OnSessionRecovered;
  std::function<void()> OnCheckpointBindingChanged;
  // Whether "/branch", "/switch", "/new" and "/clear" typed to the session may bind it to
  // another session file: on only for a host that shows the session its controller
  // moved to (the desktop's tabs follow it: their record, lists and transcript); off,
  // they answer as unavailable, as they do to the chat bridge's sessions.
  bool SessionCommandsMove = false;
  control::RejectResolver RejectSnapshotResolver;
  // The network limits of every model client the session makes (its own, the
  // planner's, the classifier's, the guardian's, the sub-agents').
  provider::Timeouts ProviderTimeouts;
  Seams seams;
};

}  // namespace kestrune::boot
