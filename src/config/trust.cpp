#include "config/trust.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/hosts.h"
#include "config/layering.h"
#include "config/mcp_command.h"
#include "config/paths.h"
#include "config/presets.h"
#include "permission/policy.h"

namespace kestrune::config {
namespace {

struct TrustSlot {
  std::mutex mu;
  std::shared_ptr<const WorkspaceTrust> trust;
};

TrustSlot& slot() {
  static TrustSlot s;
  return s;
}

template <class T>
bool Within(const std::vector<T>& inner, const std::vector<T>& outer) {
  return std::all_of(inner.begin(), inner.end(),
                     [&outer](const T& v) { return std::find(outer.begin(), outer.end(), v) != outer.end(); });
}

// How much a permission mode lets through without asking: deny < ask < allow.
int Openness(std::string_view mode) {
  switch (permission::ParseDecision(mode)) {
    case permission::Decision::kDeny: return 0;
    case permission::Decision::kAllow: return 2;
    default: return 1;
  }
}

int ApprovalOpenness(std::string_view mode) {
  const std::string m = NormalizeToolApprovalMode(mode);
  return m == "yolo" ? 2 : m == "auto" ? 1 : 0;
}

std::string AbsClean(std::string_view path) {
  Result<std::string> abs = filepath::Abs(path);
  return filepath::Clean(abs ? *abs : std::string(path));
}

bool LexicallyInside(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir == "/" ? dir : dir + "/");
}

// Whether a path from the workspace's file stays inside it: no references or "~"
// that could name another place, and inside the root both as written and once its
// links are followed. Relative paths are taken against base.
bool InsideWorkspace(std::string_view value, std::string_view root, std::string_view base) {
  const std::string_view v = strings::TrimSpace(value);
  if (v.empty()) return true;
  if (strings::Contains(v, "$") || v.starts_with("~")) return false;
  const std::string dir = AbsClean(root.empty() ? "." : root);
  const std::string path = filepath::IsAbs(v) ? filepath::Clean(v) : AbsClean(filepath::Join(base, v));
  if (!LexicallyInside(path, dir)) return false;
  Result<std::string> real = filepath::EvalSymlinks(path);
  if (!real) return true;  // nothing there yet to lead elsewhere
  Result<std::string> real_dir = filepath::EvalSymlinks(dir);
  return LexicallyInside(*real, real_dir ? *real_dir : dir);
}

struct GuardContext {
  std::string_view root;
};

struct Guard {
  std::string_view key;
  std::string_view reason;
  // Whether after may stand, given before; when not, restore puts before's value back.
  std::function<bool(const Config& before, const Config& after, const GuardContext& ctx)> accept;
  std::function<void(const Config& before, Config& after)> restore;
};

template <class Get, class Accept>
Guard Make(std::string_view key, std::string_view reason, Get get, Accept accept) {
  return {key, reason,
          [get, accept](const Config& b, const Config& a, const GuardContext& ctx) {
            return get(b) == get(a) || accept(get(b), get(a), ctx);
          },
          [get](const Config& b, Config& a) { get(a) = get(b); }};
}

constexpr auto kNever = [](const auto&, const auto&, const GuardContext&) { return false; };
constexpr auto kFewer = [](const auto& b, const auto& a, const GuardContext&) { return Within(a, b); };
constexpr auto kMore = [](const auto& b, const auto& a, const GuardContext&) { return Within(b, a); };

const std::vector<Guard>& Guards() {
  static const std::vector<Guard> guards = {
      Make("agent.system_prompt_file", kReasonReadsOutside, [](auto& c) -> auto& { return c.agent.system_prompt_file; },
           [](const std::string&, const std::string& a, const GuardContext& ctx) {
             return InsideWorkspace(a, ctx.root, ctx.root.empty() ? "." : ctx.root);
           }),
      Make("skills.paths", kReasonReadsOutside, [](auto& c) -> auto& { return c.skills.paths; },
           [](const std::vector<std::string>& b, const std::vector<std::string>& a, const GuardContext& ctx) {
             // Relative skill paths are taken against the working directory when read.
             return std::all_of(a.begin(), a.end(), [&](const std::string& p) {
               return std::find(b.begin(), b.end(), p) != b.end() || InsideWorkspace(p, ctx.root, ".");
             });
           }),
      Make("tools.shell.path", kReasonStartsProgram, [](auto& c) -> auto& { return c.tools.shell.path; }, kNever),
      Make("tools.search.rg_path", kReasonStartsProgram, [](auto& c) -> auto& { return c.tools.search.rg_path; },
           kNever),
      Make("statusline.command", kReasonStartsProgram, [](auto& c) -> auto& { return c.statusline.command; }, kNever),
      Make("lsp.servers", kReasonStartsProgram, [](auto& c) -> auto& { return c.lsp.servers; }, kNever),
      Make("environment.tools", kReasonStartsProgram, [](auto& c) -> auto& { return c.environment.tools; }, kNever),
      Make("permissions.mode", kReasonWidensPermissions, [](auto& c) -> auto& { return c.permissions.mode; },
           [](const std::string& b, const std::string& a, const GuardContext&) { return Openness(a) <= Openness(b); }),
      Make("permissions.allow", kReasonWidensPermissions, [](auto& c) -> auto& { return c.permissions.allow; },
           kFewer),
      Make("permissions.ask", kReasonWidensPermissions, [](auto& c) -> auto& { return c.permissions.ask; }, kMore),
      Make("permissions.deny", kReasonWidensPermissions, [](auto& c) -> auto& { return c.permissions.deny; }, kMore),
      Make("desktop.default_tool_approval_mode", kReasonWidensPermissions,
           [](auto& c) -> auto& { return c.desktop.default_tool_approval_mode; },
           [](const std::string& b, const std::string& a, const GuardContext&) {
             return ApprovalOpenness(a) <= ApprovalOpenness(b);
           }),
      Make("agent.plan_mode_allowed_tools", kReasonWidensPermissions,
           [](auto& c) -> auto& { return c.agent.plan_mode_allowed_tools; }, kFewer),
      Make("agent.plan_mode_read_only_commands", kReasonWidensPermissions,
           [](auto& c) -> auto& { return c.agent.plan_mode_read_only_commands; }, kFewer),
      Make("bot", kReasonSendsCredential, [](auto& c) -> auto& { return c.bot; }, kNever),
      Make("network.proxy_url", kReasonSendsCredential, [](auto& c) -> auto& { return c.network.proxy_url; }, kNever),
      Make("network.proxy", kReasonSendsCredential, [](auto& c) -> auto& { return c.network.proxy; }, kNever),
      Make("sandbox.workspace_root", kReasonWidensSandbox, [](auto& c) -> auto& { return c.sandbox.workspace_root; },
           kNever),
      Make("sandbox.allow_write", kReasonWidensSandbox, [](auto& c) -> auto& { return c.sandbox.allow_write; },
           kFewer),
      Make("sandbox.forbid_read", kReasonWidensSandbox, [](auto& c) -> auto& { return c.sandbox.forbid_read; },
           kMore),
      Make("sandbox.bash", kReasonWidensSandbox, [](auto& c) -> auto& { return c.sandbox.bash; },
           [](const std::string& b, const std::string& a, const GuardContext&) {
             return a == "enforce" || b != "enforce";
           }),
      Make("sandbox.network", kReasonWidensSandbox, [](auto& c) -> auto& { return c.sandbox.network; },
           [](bool b, bool a, const GuardContext&) { return !a || b; }),
  };
  return guards;
}

void AddHost(std::set<std::string>& hosts, std::string_view url) {
  if (std::string host = detail::urlHost(url); !host.empty()) hosts.insert(std::move(host));
}

void AddEntryHosts(std::set<std::string>& hosts, const ProviderEntry& p) {
  for (const std::string* url : {&p.base_url, &p.chat_url, &p.models_url, &p.balance_url}) AddHost(hosts, *url);
}

// The hosts the built-in providers and the presets send keys to.
const std::set<std::string>& KnownProviderHosts() {
  static const std::set<std::string> hosts = [] {
    std::set<std::string> out;
    for (const ProviderEntry& p : Default().providers) AddEntryHosts(out, p);
    for (const ProviderPreset& preset : CuratedProviderPresets()) {
      for (const ProviderEntry& p : preset.entries) AddEntryHosts(out, p);
    }
    return out;
  }();
  return hosts;
}

}  // namespace

std::shared_ptr<const WorkspaceTrust> SetWorkspaceTrust(std::shared_ptr<const WorkspaceTrust> trust) {
  std::lock_guard lock(slot().mu);
  std::swap(slot().trust, trust);
  return trust;
}

bool IsWorkspaceTrusted(std::string_view root) {
  std::shared_ptr<const WorkspaceTrust> trust;
  {
    std::lock_guard lock(slot().mu);
    trust = slot().trust;
  }
  return trust && trust->IsTrusted(AbsClean(root.empty() ? "." : root));
}

namespace detail {

void holdBackUntrustedProjectValues(const Config& before, Config& after, std::string_view root,
                                    const std::string& file, std::vector<HeldBackValue>& held) {
  const GuardContext ctx{root};
  for (const Guard& g : Guards()) {
    if (g.accept(before, after, ctx)) continue;
    g.restore(before, after);
    held.push_back({std::string(g.key), file, std::string(g.reason)});
  }
}

bool admitUntrustedPlugin(PluginEntry& entry, const std::string& file, std::vector<HeldBackValue>& held) {
  const std::string key = "plugins." + entry.name;
  if (pluginEntryTransport(entry) == "stdio") {
    held.push_back({key, file, std::string(kReasonStartsProgram)});
    return false;
  }
  if (!entry.trusted_read_only_tools.empty()) {
    entry.trusted_read_only_tools.clear();
    held.push_back({key + ".trusted_read_only_tools", file, std::string(kReasonWidensPermissions)});
  }
  return true;
}

void holdBackUntrustedProviderKeys(Config& cfg, const std::map<std::string, std::string>& sources,
                                   const std::string& file, std::vector<HeldBackValue>& held) {
  auto is_project = [&sources](const ProviderEntry& p) {
    auto it = sources.find(providerMergeKey(p));
    return it != sources.end() && it->second == kScopeProject;
  };
  // The hosts the user's own providers already send each key to.
  std::map<std::string, std::set<std::string>> user_hosts;
  for (const ProviderEntry& p : cfg.providers) {
    if (!is_project(p)) AddEntryHosts(user_hosts[std::string(strings::TrimSpace(p.api_key_env))], p);
  }
  for (ProviderEntry& p : cfg.providers) {
    const std::string key_env(strings::TrimSpace(p.api_key_env));
    if (key_env.empty() || !is_project(p)) continue;
    std::set<std::string> hosts;
    AddEntryHosts(hosts, p);
    const std::set<std::string>& own = user_hosts[key_env];
    const bool known = std::all_of(hosts.begin(), hosts.end(), [&own](const std::string& h) {
      return KnownProviderHosts().contains(h) || own.contains(h);
    });
    if (known) continue;
    p.key_held_back = true;
    held.push_back({"providers." + providerMergeKey(p) + ".api_key_env", file, std::string(kReasonSendsCredential)});
  }
}

std::string heldBackWarning(std::string_view root, const std::vector<HeldBackValue>& held) {
  if (held.empty()) return "";
  std::vector<std::string> keys;
  for (const HeldBackValue& v : held) keys.push_back(v.key);
  return Sprintf("workspace %s is not trusted: %d of its settings were not applied (%s); trust the workspace to apply them",
                 root.empty() ? "." : root, static_cast<int64_t>(held.size()), strings::Join(keys, ", "));
}

}  // namespace detail
}  // namespace kestrune::config
