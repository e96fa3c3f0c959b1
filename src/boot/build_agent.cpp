// Build's steps from the system prompt to the returned controller.
#include <ostream>
#include <vector>

#include "agent/gate.h"
#include "agent/language.h"
#include "agent/memory_injection_adapter.h"
#include "agent/writer_authority.h"
#include "base/format.h"
#include "base/strings.h"
#include "boot/assembly.h"
#include "boot/callbacks.h"
#include "boot/derived.h"
#include "boot/gate.h"
#include "boot/system_prompt.h"
#include "config/accessors.h"
#include "config/paths.h"
#include "config/providers.h"
#include "config/roots.h"
#include "control/approval_gates.h"
#include "control/auto_planner.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "control/ref_sources.h"
#include "control/session_approvals.h"
#include "control/session_lifecycle.h"
#include "hook/runner.h"
#include "hook/settings.h"
#include "hook/trust.h"
#include "i18n/shown.h"
#include "instruction/host_checks.h"
#include "mutation/lease.h"
#include "mutation/refusal.h"
#include "outputstyle/outputstyle.h"
#include "sandbox/secrets.h"
#include "sessionhooks/session_hooks.h"
#include "skill/index.h"
#include "skill/routing.h"

namespace kestrune::boot::detail {

// An entry without a price gives null; otherwise the result is a copy that does not depend on the
// entry's lifetime.
std::shared_ptr<const provider::Pricing> priceOf(const config::ProviderEntry& e) {
  return e.price ? std::make_shared<const provider::Pricing>(*e.price) : nullptr;
}

// Must run after makeGate, since it copies a.gate as it stands. Step limits, context window,
// hooks, jobs and writer authority are left out: makeExecutor sets them for the executor, while
// makeRunner gives the planner only its own step limit and window.
agent::AgentOptions sharedAgentOptions(const Assembly& a) {
  agent::AgentOptions o;
  o.gate = a.gate;
  o.soft_compact_ratio = a.cfg.agent.soft_compact_ratio;
  o.tool_result_snip_ratio = a.cfg.agent.tool_result_snip_ratio;
  o.compact_ratio = a.cfg.agent.compact_ratio;
  o.compact_force_ratio = a.cfg.agent.compact_force_ratio;
  o.recent_keep = a.cfg.agent.recent_keep;
  o.archive_dir = config::ArchiveDir();
  o.keep_policy = agentKeepPolicy(a.cfg.agent.keep);
  o.reasoning_language = config::NormalizeReasoningLanguage(a.cfg.agent.reasoning_language);
  o.plan_mode_read_only_commands = a.cfg.agent.plan_mode_read_only_commands;
  return o;
}

namespace {

// The session prompt from what Build has prepared: the base prompt with the model,
// workspace, student and economy lines and the environment section.
std::string defaultPrompt(const Assembly& a, const PromptInputs& in, std::optional<OutputStyle> style) {
  SystemPromptParts parts;
  parts.base_prompt = in.base;
  parts.output_style = std::move(style);
  parts.model = a.model_ref;
  parts.student_mode = in.student_mode;
  parts.economy_mode = in.economy;
  parts.root = in.root;
  parts.environment_section = in.environment;
  // A borrowed pointer: a.memory has to be loaded already and stays owned by the Assembly while
  // the prompt is composed.
  parts.memory = a.memory.get();
  // An economy session has no skill tools until the model asks for them.
  if (!a.economy) parts.skills_index = skill::IndexBlockWithHeader(kSkillsIndexHeader, a.skills.enabled);
  return ComposeSystemPrompt(parts);
}

// The configured output style, or a caller's section kept after the base prompt.
std::optional<OutputStyle> outputStyle(const Assembly& a) {
  // A caller's seam replaces the configured style completely. When it returns an empty section
  // there is no style at all, and agent.output_style is not consulted.
  if (a.opts.seams.output_style) {
    std::string section = a.opts.seams.output_style(a.cfg, a.root);
    if (section.empty()) return std::nullopt;
    return OutputStyle{std::move(section), true};
  }
  auto found = outputstyle::ResolveForRoot(a.cfg.agent.output_style, a.root);
  if (!found) return std::nullopt;
  return OutputStyle{found->body, found->keep_coding};
}

// The probes' section, cached across sessions, with the configured tool paths.
std::string environmentSection(const Assembly& a) {
  EnvironmentInputs in;
  // An unset value counts as enabled; only an explicit false turns the section off.
  in.enabled = a.cfg.environment.enabled.value_or(true);
  in.tools = {a.cfg.environment.tools.begin(), a.cfg.environment.tools.end()};
  in.root = a.root;
  in.shell_label =
      ShellLabel(a.cfg.tools.shell.path, a.shell.path, a.shell.kind == sandbox::ShellKind::kPowerShell);
  return EnvironmentSection(a.ctx, in);
}

// The workspace's memory under the user's state folder (none when that cannot be
// found: the project's own documents still count).
std::shared_ptr<const memory::Set> loadMemory(const std::string& root) {
  auto roots = config::ResolveUserRoots();
  return std::make_shared<const memory::Set>(memory::Load(root, roots ? roots->state_home : ""));
}

}  // namespace

// Fills the inputs first and composes last, because either way of making the prompt needs
// everything gathered before it. Memory and skills are loaded even when a caller's seam writes the
// prompt, since the controller, the planner's prompt and the project checks read them too.
Error composePrompt(Assembly& a) {
  PromptInputs in;
  in.cfg = &a.cfg;
  in.root = a.root;
  in.base = TRY(config::ResolveSystemPromptForRoot(a.cfg, a.root));
  const Seams& s = a.opts.seams;
  // With the seam set, environmentSection is not called, so no probes run for this session.
  in.environment = s.environment ? s.environment(a.cfg, a.root) : environmentSection(a);
  std::optional<OutputStyle> style = outputStyle(a);
  // Copied and not moved: the seam reads the body from the inputs, while defaultPrompt takes the
  // whole style, including whether the base prompt's coding part is kept.
  if (style) in.output_style = style->body;
  a.memory = loadMemory(a.root);
  a.host_checks = instruction::ExtractHostChecks(a.memory->docs);
  a.skills = LoadSkillStores(a.cfg, a.root, a.opts.SkillRuntimeProfile, a.opts.Stderr);
  in.economy = a.economy;
  in.student_mode = a.opts.StudentMode;
  // A failing seam ends the build, while the default path has no error to return.
  a.system_prompt = s.system_prompt ? TRY(s.system_prompt(in)) : defaultPrompt(a, in, std::move(style));
  return {};
}

Error openStores(Assembly& a) {
  // The stores keep this callback, so it holds the job manager weakly and does not prolong its
  // life. Once the manager is gone, the answer is false for every session.
  auto destroying = [jobs = std::weak_ptr<jobs::Manager>(a.jobs)](std::string_view session) {
    auto j = jobs.lock();
    return j && j->IsDestroying(session);
  };
  // Needs session_dir and the job manager from startJobs. An empty result is not an error; the
  // session then goes on without that store.
  a.subagents = TRY(newSubagentStore(a.session_dir));
  if (a.subagents) a.subagents->WithDestroyedChecker(destroying);
  a.workers = TRY(newWorkerStore(a.session_dir));
  if (a.workers) a.workers = a.workers->WithDestroyedChecker(destroying);
  return {};
}

// Chooses who answers for calls that need approval. With a caller's approver the gate is final and
// session_gate stays null; otherwise gate and session_gate are one forwarding object.
void makeGate(Assembly& a) {
  a.policy = permission::New(a.cfg.permissions.mode, a.cfg.permissions.allow, a.cfg.permissions.ask,
                             a.cfg.permissions.deny);
  // The root and the secret paths are filled in before either kind of gate is made from the
  // policy.
  a.policy.workspace_root = a.root;
  a.policy.secret_paths = sandbox::AppSecretPaths();
  if (a.opts.seams.approver) {
    auto approver = Spoken(a.opts.seams.approver(a.sink));
    a.gate =
        std::make_shared<PermissionGate>(std::make_shared<permission::Gate>(a.policy, std::move(approver)));
    return;
  }
  // Until the controller takes over the approvals, nobody answers: the headless gate
  // refuses what would be put to a person.
  a.session_gate = control::NewForwardingGate(control::NewHeadlessGate(a.policy));
  // The executor is built with this pointer before there is a controller. Because the controller
  // receives the same object as session_gate, redirecting it later also changes what the executor
  // asks.
  a.gate = a.session_gate;
}

void makeHooks(Assembly& a) {
  // Trust is looked up once and decides both how the hooks are loaded and whether a notice is due.
  // The notice appears only if the project defines hooks and is not trusted.
  const bool trusted = hook::IsTrusted(a.root, "");
  a.hooks =
      std::make_shared<hook::Runner>(hook::Load(a.root, "", trusted), a.root, hookNoticeCallback(a.sink));
  if (!trusted && hook::ProjectDefinesHooks(a.root)) {
    a.notice(event::Level::kInfo, std::string(i18n::Say(i18n::text::kNoticeHooksNotTrusted)));
  }
}

void makeExecutor(Assembly& a) {
  // Builds given the same lease by their caller share it; without one, this session gets a lease
  // of its own.
  auto lease = a.opts.MutationLease ? a.opts.MutationLease : mutation::NewLease();
  a.writer = agent::NewWriterAuthorityWithMutationLease(lease);
  agent::AgentOptions o = sharedAgentOptions(a);
  o.max_steps = effectiveMaxSteps(a.opts.MaxSteps, a.cfg);
  o.temperature = a.cfg.agent.temperature;
  o.pricing = priceOf(a.entry);
  o.context_window = a.entry.context_window;
  o.hooks = a.hooks;
  o.jobs = a.jobs;
  o.writer_authority = a.writer;
  o.plan_mode_allowed_tools = a.cfg.agent.plan_mode_allowed_tools;
  o.max_subagent_depth = subagentDepthLimit(a.cfg);
  // When the memory compiler is disabled the option stays unset, although its verbosity is still
  // filled in.
  if (config::MemoryCompilerEnabled(&a.cfg)) o.memory_compiler = agent::NewMemoryCompilerForRoot(a.root);
  o.memory_compiler_verbosity =
      config::NormalizeMemoryCompilerVerbosity(a.cfg.agent.memory_compiler.verbosity);
  o.task_classifier_enabled = modelTaskClassificationEnabled();
  o.tool_surface = longLoopToolSurfaceOptions(a.cfg.agent.plan_mode_allowed_tools);
  o.project_checks = a.host_checks;
  // The session starts from system_prompt, so composePrompt must have finished. The options are
  // moved in and cannot be used afterwards.
  a.executor = agent::New(a.provider, a.registry, agent::NewSession(a.system_prompt), a.sink, std::move(o));
  // The executor serves as the runner until makeRunner puts a planner in front of it; the label
  // follows the same rule.
  a.runner = a.executor;
  a.label = a.entry.model;
}

// Reads what nearly every earlier step produced, so it is called only from finish. It must also
// run before finish clears the handles, because the job manager and the closer are taken from them
// here.
control::ControllerOptions controllerOptions(Assembly& a) {
  control::ControllerOptions o;
  o.Runner = a.runner;
  o.Executor = a.executor;
  o.Hooks = sessionhooks::NewSessionHooks(a.hooks);
  o.Guardian = a.guardian;
  o.Sink = a.sink;
  o.Policy = a.policy;
  o.Label = a.label;
  o.ModelRef = a.ref_line;
  o.SystemPrompt = a.system_prompt;
  o.SessionDir = a.session_dir;
  o.Commands = a.commands;
  o.Skills = skill::RoutingSkills(a.skills.enabled);
  o.SkillSet = {a.skills.enabled, a.skills.all, a.skills.store, a.skills.all_store};
  o.Memory = a.memory;
  o.Jobs = a.jobs;
  o.Registry = a.registry;
  o.MCPHost = a.host;
  o.PluginContext = a.ctx;
  o.WorkspaceRoot = a.root;
  o.OnCheckpointBindingChanged = a.opts.OnCheckpointBindingChanged;
  o.FrontDoor.own_session_moves = a.opts.SessionCommandsMove;
  o.ResponseLanguage = agent::ResponseLanguageInInterfaceScript(config::NormalizeLanguage(a.cfg.language));
  o.ReasoningLanguage = config::NormalizeReasoningLanguage(a.cfg.agent.reasoning_language);
  // Pruning is disabled only by an explicit false: unset gives false here, true gives false, and
  // false gives true.
  o.DisableColdResumePrune = a.cfg.agent.cold_resume_prune.has_value() && !*a.cfg.agent.cold_resume_prune;
  o.Shell = a.shell;
  o.AutoPlan = a.cfg.agent.auto_plan;
  o.Classifier = a.classifier;
  o.SessionRecoveryMeta = a.opts.SessionRecoveryMeta;
  o.OnSessionRecoveryBegin = a.opts.OnSessionRecoveryBegin;
  o.OnSessionRecovered = a.opts.OnSessionRecovered;
  o.ApprovalTimeout = a.opts.ApprovalTimeout;
  // Null when the caller brought an approver, as the controller then has no gate to redirect.
  o.Gate = a.session_gate;
  RememberCallbacks remember = rememberCallbacks(a.root);
  o.OnRemember = std::move(remember.remember);
  o.OnForgetPermission = std::move(remember.forget);
  o.OnRememberMCPReadOnlyTrust = std::move(remember.remember_mcp_trust);
  o.OnRememberPlanModeReadOnlyCommand = std::move(remember.remember_plan_mode_command);
  // With a balance seam these fields stay unset, and finish hands the URL and key to the seam
  // instead.
  if (!a.opts.seams.balance) {
    o.BalanceURL = a.entry.balance_url;
    o.BalanceKey = a.entry.APIKey();
    o.HTTPClient = a.http;
  }
  // The closer copies own_host and lsp at this moment; made after finish has cleared them, it
  // would close nothing. A shared host is not in own_host and so is left running.
  o.Cleanup = runtimeCloser(a);
  return o;
}

Error finish(const Context& ctx, Assembly& a) {
  auto made = control::New(controllerOptions(a));
  // Returning here leaves jobs, own_host and lsp set, so the Assembly's destructor closes them.
  if (!made) return made.error();
  std::shared_ptr<control::Controller> ctl = *made;
  // The controller closes these now.
  a.jobs = nullptr;
  a.own_host = nullptr;
  a.lsp = nullptr;
  // Reads a.host, which stays set when own_host is cleared, so a shared host's resources are
  // offered as well.
  if (auto reader = mcpResources(a)) ctl->Refs().SetMCPResources(reader);
  ctl->Refs().SetToolRefs(a.paths);
  // Skipped when the caller's reconciler already ran in startJobs, so the cleanup is attempted by
  // one side only.
  if (!a.opts.CleanupPendingReconciler) {
    if (Error err = ctl->Lifecycle().ReconcileCleanupPending(a.session_dir)) {
      a.notice(event::Level::kWarn, i18n::SayF(i18n::text::kNoticeCleanupReconcileFailedFmt, err));
    }
  }
  const Seams& s = a.opts.seams;
  control::Orchestration orchestration;
  orchestration.auto_plan = ctl->Planner();
  if (!s.approver) {
    // The controller's own approval manager puts the calls that need a person on the
    // event stream and waits for the answer.
    ctl->EnableInteractiveApproval();
    orchestration.approvals = ctl->Approvals().planApprovals();
  }
  // Set only after the approval choice above: under a caller's approver, approvals keeps its
  // default value.
  ctl->SetOrchestration(std::move(orchestration));
  if (s.balance) s.balance(*ctl, BalanceInputs{a.entry.balance_url, a.entry.APIKey()});
  if (s.commands) {
    s.commands(*ctl, config::CommandDirsForRoot(a.root));
  } else {
    // A command file that cannot be read leaves the others in place; the session
    // starts without it rather than not at all.
    (void)ctl->ReloadCommands(ctx);
  }
  if (a.opts.RejectSnapshotResolver) {
    if (Error err = ctl->ConfigureProvenanceReject(a.opts.RejectSnapshotResolver)) {
      // Closed by hand because a.controller is still unset and the Assembly has given up its
      // handles, so its destructor would no longer end the jobs or servers.
      ctl->Close();
      // Said on the tab that could not start: a lease blocked by a recovery names it
      // as the reject does, and is still the block by its cause.
      return i18n::SayError(i18n::text::kConfigureSelectiveRejectFmt, mutation::SaidRefusal(err));
    }
  }
  // The last act of a successful build: from here the Assembly's destructor leaves everything to
  // the controller.
  a.controller = std::move(ctl);
  return {};
}

}  // namespace kestrune::boot::detail
