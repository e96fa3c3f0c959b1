// The first group of a session's registry: the enabled built-in tools, bound to the
// workspace, and the warnings about a shell or sandbox that cannot work as asked.
#include <ostream>

#include "base/format.h"
#include "boot/assembly.h"
#include "boot/builtins.h"
#include "boot/economy.h"
#include "boot/launches.h"
#include "config/accessors.h"
#include "config/roots.h"
#include "permission/policy.h"
#include "sandbox/from_config.h"
#include "sandbox/sandbox.h"
#include "sandbox/secrets.h"
#include "tool/builtin/grep_tool.h"

namespace kestrune::boot::detail {
namespace {

constexpr std::string_view kPowerShellWarning =
    "warning: bash not found on PATH; the shell tool will run commands under Windows PowerShell. Install Git "
    "for Windows or WSL to use bash, or set [tools.shell] prefer=\"powershell\" to silence this.";

void warnAboutShell(const Assembly& a, const sandbox::Confinement& confinement) {
  if (confinement.Enforce() && !sandbox::Available()) *a.err << sandbox::kUnavailableWarning << "\n";
  if (autoShellPrefer(a.cfg.tools.shell.prefer) && a.shell.kind == sandbox::ShellKind::kPowerShell)
    *a.err << kPowerShellWarning << "\n";
}

// What the sources added later (web_fetch above all) are made from.
void rememberWorkspace(Assembly& a, const builtinOptions& b, std::chrono::nanoseconds bash_timeout) {
  ToolSources& s = *a.sources;
  s.registry = a.registry;
  s.root = a.root;
  s.configured_enabled = a.cfg.tools.enabled;
  s.write_roots = config::WriteRootsForRoot(a.cfg, a.root);
  s.forbid_read_roots = b.ForbidReadRoots;
  s.secret_paths = b.SecretPaths;
  s.sandbox = b.Sandbox;
  s.bash_timeout = bash_timeout;
  s.search_program = b.SearchProgram;
  s.proxy = a.proxy;
  s.paths = a.paths;
  s.plan_mode_allowed_tools = a.cfg.agent.plan_mode_allowed_tools;
  if (a.http) s.http = *a.http;
  s.skill_profile = a.opts.SkillRuntimeProfile;
}

// read_file judges the file it opened by the configured deny rules too, so a link
// swapped after the gate judged the call leads nowhere they forbid.
tool::builtin::ReadRefusal readRefusal(const Assembly& a) {
  const auto& p = a.cfg.permissions;
  if (p.deny.empty()) return {};
  permission::Policy policy = permission::New(p.mode, p.allow, p.ask, p.deny);
  policy.workspace_root = a.root;
  return [policy = std::move(policy)](std::string_view real) {
    return policy.DeniesOpenedPath("read_file", real);
  };
}

}  // namespace

void registerTools(Assembly& a) {
  builtinOptions b;
  b.Sandbox = sandbox::ConfinementForRoot(a.cfg, a.root, a.shell);
  warnAboutShell(a, b.Sandbox);
  b.SearchProgram =
      tool::builtin::ResolveSearch(a.cfg.tools.search.engine, a.cfg.tools.search.rg_path, a.err);
  b.Warnings = a.err;
  b.WorkspaceRoot = a.root;
  b.Proxy = a.proxy;
  b.ForbidReadRoots = config::ForbidReadRootsForRoot(a.cfg, a.root);
  b.SecretPaths = sandbox::AppSecretPaths();
  b.ReadRefused = readRefusal(a);
  const auto bash_timeout = std::chrono::seconds(config::BashTimeoutSeconds(a.cfg));
  rememberWorkspace(a, b, bash_timeout);
  const auto& configured = a.cfg.tools.enabled;
  // With a root the tool list skips unknown names; say so rather than lose them.
  if (!a.root.empty()) {
    for (const auto& name : unknownBuiltins(configured))
      *a.err << Sprintf("warning: unknown built-in tool %q\n", name);
  }
  std::vector<std::string> enabled = a.economy ? tokenEconomyBuiltins(configured) : configured;
  // An economy list the configuration emptied means no built-in: only a list nobody
  // configured means all of them.
  if (a.economy && enabled.empty()) return;
  addBuiltins(*a.registry, enabled, config::WriteRootsForRoot(a.cfg, a.root), bash_timeout, a.paths, b);
}

}  // namespace kestrune::boot::detail
