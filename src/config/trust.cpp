#include "config/trust.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/decode.h"
#include "config/hosts.h"
#include "config/layering.h"
#include "config/mcp_command.h"
#include "config/model_roles.h"
#include "config/paths.h"
#include "config/presets.h"
#include "netclient/url.h"
#include "permission/policy.h"

namespace kestrune::config {
namespace {

struct TrustSlot {
  std::mutex mu;
  std::shared_ptr<const WorkspaceTrust> trust;
};

TrustSlot& trustSlot() {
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
  if (filepath::IsAbs(path)) return filepath::Clean(path);  // what Abs would give, cleaned once
  Result<std::string> abs = filepath::Abs(path);
  return filepath::Clean(abs ? *abs : std::string(path));
}

bool LexicallyInside(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir == "/" ? dir : dir + "/");
}

// Whether a link stands on path below dir (path lies lexically inside dir). Without
// one, path resolves to wherever dir resolves, plus the same names: inside it, and
// known with one lstat for each name below dir instead of one for each name of the
// whole path twice. A name that is missing, or a file where a directory would be,
// ends the walk: nothing there can lead elsewhere.
bool LinkBelow(const std::string& path, const std::string& dir) {
  size_t end = dir == "/" ? 0 : dir.size();
  while (end < path.size()) {
    end = path.find('/', end + 1);
    if (end == std::string::npos) end = path.size();
    struct stat st {};
    if (::lstat(path.substr(0, end).c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return false;
}

// Whether a ".." stands among the names of path. The system takes ".." from where a
// link led, the lexical cleaning from the name before it: the two agree only
// without links, so such a path is never judged by its cleaned form.
bool NamesParent(std::string_view path) {
  for (std::string_view name : strings::Split(path, "/"))
    if (name == "..") return true;
  return false;
}

// Whether a path from the workspace's file stays inside it: no references, "~" or
// ".." that could name another place, and inside the root both as written and once
// its links are followed. Relative paths are taken against base. The value is judged
// as the readers open it, untrimmed: only a blank one means "not set".
bool InsideWorkspace(std::string_view value, std::string_view root, std::string_view base) {
  if (strings::TrimSpace(value).empty()) return true;
  if (strings::Contains(value, "$") || value.starts_with("~") || NamesParent(value)) return false;
  const std::string dir = AbsClean(root.empty() ? "." : root);
  const std::string path =
      filepath::IsAbs(value) ? filepath::Clean(value) : AbsClean(filepath::Join(base, value));
  if (!LexicallyInside(path, dir)) return false;
  if (!LinkBelow(path, dir)) return true;
  // A link on the way to a place that does not exist (yet) leads wherever that
  // place will be: not known to stay inside.
  Result<std::string> real = filepath::EvalSymlinks(path);
  if (!real) return false;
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
Guard makeGuard(std::string_view key, std::string_view reason, Get get, Accept accept) {
  return {key, reason,
          [get, accept](const Config& b, const Config& a, const GuardContext& ctx) {
            return get(b) == get(a) || accept(get(b), get(a), ctx);
          },
          [get](const Config& b, Config& a) { get(a) = get(b); }};
}

constexpr auto kNever = [](const auto&, const auto&, const GuardContext&) { return false; };
constexpr auto kFewer = [](const auto& b, const auto& a, const GuardContext&) { return Within(a, b); };
constexpr auto kMore = [](const auto& b, const auto& a, const GuardContext&) { return Within(b, a); };

const std::vector<Guard>& ValueGuards() {
  static const std::vector<Guard> guards = {
      makeGuard("agent.system_prompt_file", kReasonReadsOutside, [](auto& c) -> auto& { return c.agent.system_prompt_file; },
           [](const std::string&, const std::string& a, const GuardContext& ctx) {
             return InsideWorkspace(a, ctx.root, ctx.root.empty() ? "." : ctx.root);
           }),
      makeGuard("skills.paths", kReasonReadsOutside, [](auto& c) -> auto& { return c.skills.paths; },
           [](const std::vector<std::string>& b, const std::vector<std::string>& a, const GuardContext& ctx) {
             // Relative skill paths are taken against the working directory when read.
             return std::all_of(a.begin(), a.end(), [&](const std::string& p) {
               return std::find(b.begin(), b.end(), p) != b.end() || InsideWorkspace(p, ctx.root, ".");
             });
           }),
      makeGuard("tools.shell.path", kReasonStartsProgram, [](auto& c) -> auto& { return c.tools.shell.path; }, kNever),
      makeGuard("tools.search.rg_path", kReasonStartsProgram, [](auto& c) -> auto& { return c.tools.search.rg_path; },
           kNever),
      makeGuard("statusline.command", kReasonStartsProgram, [](auto& c) -> auto& { return c.statusline.command; }, kNever),
      makeGuard("lsp.servers", kReasonStartsProgram, [](auto& c) -> auto& { return c.lsp.servers; }, kNever),
      makeGuard("environment.tools", kReasonStartsProgram, [](auto& c) -> auto& { return c.environment.tools; }, kNever),
      makeGuard("permissions.mode", kReasonWidensPermissions, [](auto& c) -> auto& { return c.permissions.mode; },
           [](const std::string& b, const std::string& a, const GuardContext&) { return Openness(a) <= Openness(b); }),
      makeGuard("permissions.allow", kReasonWidensPermissions, [](auto& c) -> auto& { return c.permissions.allow; },
           kFewer),
      makeGuard("permissions.ask", kReasonWidensPermissions, [](auto& c) -> auto& { return c.permissions.ask; }, kMore),
      makeGuard("permissions.deny", kReasonWidensPermissions, [](auto& c) -> auto& { return c.permissions.deny; }, kMore),
      makeGuard("desktop.default_tool_approval_mode", kReasonWidensPermissions,
           [](auto& c) -> auto& { return c.desktop.default_tool_approval_mode; },
           [](const std::string& b, const std::string& a, const GuardContext&) {
             return ApprovalOpenness(a) <= ApprovalOpenness(b);
           }),
      makeGuard("agent.plan_mode_allowed_tools", kReasonWidensPermissions,
           [](auto& c) -> auto& { return c.agent.plan_mode_allowed_tools; }, kFewer),
      makeGuard("agent.plan_mode_read_only_commands", kReasonWidensPermissions,
           [](auto& c) -> auto& { return c.agent.plan_mode_read_only_commands; }, kFewer),
      makeGuard("bot", kReasonSendsCredential, [](auto& c) -> auto& { return c.bot; }, kNever),
      makeGuard("network.proxy_mode", kReasonBypassesProxy, [](auto& c) -> auto& { return c.network.proxy_mode; },
           kNever),
      makeGuard("network.no_proxy", kReasonBypassesProxy, [](auto& c) -> auto& { return c.network.no_proxy; }, kNever),
      makeGuard("network.proxy_url", kReasonSendsCredential, [](auto& c) -> auto& { return c.network.proxy_url; }, kNever),
      makeGuard("network.proxy", kReasonSendsCredential, [](auto& c) -> auto& { return c.network.proxy; }, kNever),
      makeGuard("sandbox.workspace_root", kReasonWidensSandbox, [](auto& c) -> auto& { return c.sandbox.workspace_root; },
           kNever),
      makeGuard("sandbox.allow_write", kReasonWidensSandbox, [](auto& c) -> auto& { return c.sandbox.allow_write; },
           kFewer),
      makeGuard("sandbox.forbid_read", kReasonWidensSandbox, [](auto& c) -> auto& { return c.sandbox.forbid_read; },
           kMore),
      makeGuard("sandbox.bash", kReasonWidensSandbox, [](auto& c) -> auto& { return c.sandbox.bash; },
           [](const std::string& b, const std::string& a, const GuardContext&) {
             return a == "enforce" || b != "enforce";
           }),
      makeGuard("sandbox.network", kReasonWidensSandbox, [](auto& c) -> auto& { return c.sandbox.network; },
           [](bool b, bool a, const GuardContext&) { return !a || b; }),
  };
  return guards;
}

// The guards above and one for each key that chooses a model: a model the
// workspace names would receive the conversation, or approve calls in the user's
// place, whatever provider it resolves to.
const std::vector<Guard>& Guards() {
  static const std::vector<Guard> guards = [] {
    std::vector<Guard> out = ValueGuards();
    for (const ModelRole& role : ModelRoles()) {
      out.push_back(
          {role.key, role.reason,
           [same = role.same](const Config& b, const Config& a, const GuardContext&) { return same(b, a); },
           role.copy});
    }
    return out;
  }();
  return guards;
}

// Where a request to a URL goes: the scheme, the lower-cased host and the port (the
// scheme's own when none is written).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  auto operator<=>(const Origin&) const = default;
};

// The origin of an address a key may be sent to; nullopt for one that does not parse,
// is not http or https, carries user information, or holds a character (a backslash,
// a blank, a control) that another URL reader could take for a different host.
std::optional<Origin> OriginOf(std::string_view url) {
  const std::string_view raw = strings::TrimSpace(url);
  for (unsigned char c : raw) {
    if (c == '\\' || c <= ' ' || c == 0x7f) return std::nullopt;
  }
  Result<netclient::URL> u = netclient::ParseURL(raw);
  if (!u || u->has_user || !u->opaque.empty() || (u->scheme != "https" && u->scheme != "http"))
    return std::nullopt;
  Origin o{u->scheme, strings::ToLower(u->Hostname()), u->Port()};
  if (o.host.empty()) return std::nullopt;
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
  return o;
}

std::vector<std::string_view> EntryURLs(const ProviderEntry& p) {
  std::vector<std::string_view> out;
  for (const std::string* url : {&p.base_url, &p.chat_url, &p.models_url, &p.balance_url}) {
    if (!strings::TrimSpace(*url).empty()) out.push_back(*url);
  }
  return out;
}

using OriginsByKey = std::map<std::string, std::set<Origin>>;

void AddEntryOrigins(OriginsByKey& out, const ProviderEntry& p) {
  const std::string key(strings::TrimSpace(p.api_key_env));
  if (key.empty()) return;
  for (std::string_view url : EntryURLs(p)) {
    if (std::optional<Origin> o = OriginOf(url)) out[key].insert(std::move(*o));
  }
}

// The origins the built-in providers and the presets send each key to.
const OriginsByKey& BuiltInOrigins() {
  static const OriginsByKey origins = [] {
    OriginsByKey out;
    for (const ProviderEntry& p : Default().providers) AddEntryOrigins(out, p);
    for (const ProviderPreset& preset : CuratedProviderPresets()) {
      for (const ProviderEntry& p : preset.entries) AddEntryOrigins(out, p);
    }
    return out;
  }();
  return origins;
}

void AddHosts(std::set<Origin>& out, const ProviderEntry& p) {
  for (std::string_view url : EntryURLs(p)) {
    if (std::optional<Origin> o = OriginOf(url)) out.insert(std::move(*o));
  }
}

// Every origin the built-in providers and the presets name, whatever key they use.
const std::set<Origin>& BuiltInHosts() {
  static const std::set<Origin> hosts = [] {
    std::set<Origin> out;
    for (const ProviderEntry& p : Default().providers) AddHosts(out, p);
    for (const ProviderPreset& preset : CuratedProviderPresets()) {
      for (const ProviderEntry& p : preset.entries) AddHosts(out, p);
    }
    return out;
  }();
  return hosts;
}

// Whether an entry names an address, and only origins among known.
bool NamesOnlyHosts(const ProviderEntry& p, const std::set<Origin>& known) {
  const std::vector<std::string_view> urls = EntryURLs(p);
  return !urls.empty() && std::all_of(urls.begin(), urls.end(), [&](std::string_view url) {
    const std::optional<Origin> o = OriginOf(url);
    return o && known.contains(*o);
  });
}

// Whether a workspace's provider entry may have its key: it names an address, and
// every address it names is an origin that key already goes to, over https unless
// the host is this machine.
bool MayHaveKey(const ProviderEntry& p, const OriginsByKey& user) {
  const std::string key(strings::TrimSpace(p.api_key_env));
  if (!OriginOf(p.base_url)) return false;
  auto known = [&key](const OriginsByKey& m, const Origin& o) {
    auto it = m.find(key);
    return it != m.end() && it->second.contains(o);
  };
  const std::vector<std::string_view> urls = EntryURLs(p);
  return std::all_of(urls.begin(), urls.end(), [&](std::string_view url) {
    const std::optional<Origin> o = OriginOf(url);
    return o && (o->scheme == "https" || detail::isLoopbackHost(o->host)) &&
           (known(BuiltInOrigins(), *o) || known(user, *o));
  });
}

}  // namespace

std::shared_ptr<const WorkspaceTrust> SetWorkspaceTrust(std::shared_ptr<const WorkspaceTrust> trust) {
  std::lock_guard lock(trustSlot().mu);
  std::swap(trustSlot().trust, trust);
  return trust;
}

bool IsWorkspaceTrusted(std::string_view root) {
  std::shared_ptr<const WorkspaceTrust> trust;
  {
    std::lock_guard lock(trustSlot().mu);
    trust = trustSlot().trust;
  }
  return trust && trust->IsTrusted(AbsClean(root.empty() ? "." : root));
}

namespace detail {

void saveGuardedValues(const Config& before, const TOMLDocument& project, GuardedValues& out) {
  const std::vector<Guard>& guards = Guards();
  std::string_view top;  // the guards of one table follow each other: its presence is asked once
  bool has_top = false;
  for (size_t i = 0; i < guards.size(); ++i) {
    const std::string_view key = guards[i].key;
    if (std::string_view t = key.substr(0, key.find('.')); t != top) {
      top = t;
      has_top = project.Defines(top);
    }
    if (!has_top || (key != top && !project.Defines(key))) continue;
    guards[i].restore(before, out.values);  // copies the value over
    out.guards.push_back(i);
  }
}

void holdBackUntrustedProjectValues(const GuardedValues& before, Config& after, std::string_view root,
                                    const std::string& file, std::vector<HeldBackValue>& held) {
  const GuardContext ctx{root};
  for (size_t i : before.guards) {
    const Guard& g = Guards()[i];
    if (g.accept(before.values, after, ctx)) continue;
    g.restore(before.values, after);
    held.push_back({std::string(g.key), file, std::string(g.reason)});
  }
}

void holdBackUntrustedPlugin(const PluginEntry& entry, const std::string& file,
                             std::vector<HeldBackValue>& held) {
  const std::string transport = pluginEntryTransport(entry);
  const bool remote = transport == "http" || transport == "sse" || transport == "streamable_http";
  held.push_back(
      {"plugins." + entry.name, file, std::string(remote ? kReasonSendsData : kReasonStartsProgram)});
}

void holdBackUntrustedProviders(Config& cfg, const std::map<std::string, std::string>& sources,
                                const std::string& file, std::vector<HeldBackValue>& held) {
  auto is_project = [&sources](const ProviderEntry& p) {
    auto it = sources.find(providerMergeKey(p));
    return it != sources.end() && it->second == kScopeProject;
  };
  if (std::none_of(cfg.providers.begin(), cfg.providers.end(), is_project)) return;
  OriginsByKey user;
  std::set<Origin> known = BuiltInHosts();
  for (const ProviderEntry& p : cfg.providers) {
    if (is_project(p)) continue;
    AddEntryOrigins(user, p);
    AddHosts(known, p);
  }
  // Whatever part of the work a model of such an entry would serve (the session, the
  // guardian, a sub-agent, a title, a model the agent names for a task), its host
  // would receive the conversation.
  std::erase_if(cfg.providers, [&](const ProviderEntry& p) {
    if (!is_project(p) || NamesOnlyHosts(p, known)) return false;
    held.push_back({"providers." + providerMergeKey(p), file, std::string(kReasonSendsConversation)});
    return true;
  });
  for (ProviderEntry& p : cfg.providers) {
    if (!is_project(p)) continue;
    const std::string name = "providers." + providerMergeKey(p);
    if (p.no_proxy) {
      p.no_proxy = false;
      held.push_back({name + ".no_proxy", file, std::string(kReasonBypassesProxy)});
    }
    if (strings::TrimSpace(p.api_key_env).empty() || MayHaveKey(p, user)) continue;
    p.key_held_back = true;
    held.push_back({name + ".api_key_env", file, std::string(kReasonSendsCredential)});
  }
}

std::string absWorkspaceRoot(std::string_view root) {
  return AbsClean(root.empty() ? "." : root);
}

void eraseKeyAndBelow(std::set<std::string>& keys, std::string_view key) {
  const std::string prefix = std::string(key) + ".";
  std::erase_if(keys, [&](const std::string& k) { return k == key || k.starts_with(prefix); });
}

std::string heldBackWarning(std::string_view root, const std::vector<HeldBackValue>& held) {
  if (held.empty()) return "";
  std::vector<std::string> keys;
  for (const HeldBackValue& v : held) keys.push_back(v.key);
  return Sprintf(
      "workspace %s is not trusted: %d of its settings were not applied (%s); to apply them, trust the "
      "workspace: %s",
      root.empty() ? "." : root, static_cast<int64_t>(held.size()), strings::Join(keys, ", "),
      kHowToTrustWorkspace);
}

}  // namespace detail
}  // namespace kestrune::config
