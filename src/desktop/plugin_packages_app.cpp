// The plugin packages page's methods. Installs and removals pass through the
// installer tool as an agent would call it, with the user's click as the approval:
// an install applies only the plan the page was shown (its plan identity), and only
// after the device owner has read the package's commands in the window's dialog.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/roots.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/confirm_action.h"
#include "desktop/plugin_packages.h"
#include "installsource/install_source.h"
#include "pluginpkg/config_source.h"
#include "pluginpkg/installed.h"

namespace kestrune::desktop {

void InstallExtensionConfigSources() {
  pluginpkg::InstallConfigSource();
}

// Null options are accepted and leave the caller's defaults as they are, and keys other than the
// five read here are ignored. Fields are stored one by one, so a failure leaves the earlier ones
// set: {"dryRun":true,"link":"yes"} sets dry_run and then fails with "link must be true or false".
Error FromJson(const Json& j, PluginInstallOptions* out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return Error::New("plugin install options must be an object");
  // A missing or null key keeps the default. Anything else must already be a boolean, so 1 or
  // "true" is refused rather than converted.
  auto flag = [&](const char* key, bool* v) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_boolean()) return Errorf("%s must be true or false", key);
    *v = it->get<bool>();
    return Error();
  };
  auto text = [&](const char* key, std::string* v) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_string()) return Errorf("%s must be a text", key);
    *v = it->get<std::string>();
    return Error();
  };
  TRY(flag("dryRun", &out->dry_run));
  TRY(flag("link", &out->link));
  TRY(flag("replace", &out->replace));
  TRY(text("name", &out->name));
  TRY(text("planId", &out->plan_id));
  return Error();
}

namespace {

// Empty when the user's roots cannot be resolved, which Plugins reports as an error row.
std::string pluginHome() {
  auto roots = config::ResolveUserRoots();
  return roots ? roots->config_home : std::string();
}

// Replaces the zero counts that pluginRow set with those of the parsed package. The detail lists
// and the warnings are added only when they hold something, so a reader has to accept their
// absence.
void applyPluginPackageDetails(Json& v, const std::vector<std::string>& warnings,
                               const pluginpkg::Package& pkg) {
  pluginpkg::CapabilityCount c = pluginpkg::CapabilityCounts(pkg);
  v["skills"] = c.skills;
  v["hooks"] = c.hooks;
  v["mcpServers"] = c.mcp_servers;
  pluginpkg::Inventory inv = pluginpkg::PackageInventory(pkg);
  auto put = [](Json& o, const char* k, const std::string& s) {
    if (!s.empty()) o[k] = s;
  };
  Json skills = Json::array(), hooks = Json::array(), servers = Json::array();
  for (const auto& s : inv.skills) {
    Json o{{"name", s.name}};
    put(o, "description", s.description), put(o, "path", s.path), put(o, "invocation", s.invocation);
    put(o, "runAs", s.run_as);
    skills.push_back(std::move(o));
  }
  for (const auto& h : inv.hooks) {
    Json o{{"event", h.event}};
    put(o, "match", h.match), put(o, "command", h.command), put(o, "contextFile", h.context_file);
    put(o, "description", h.description);
    hooks.push_back(std::move(o));
  }
  for (const auto& m : inv.mcp_servers) {
    Json o{{"name", m.name}};
    put(o, "transport", m.transport), put(o, "command", m.command), put(o, "url", m.url);
    servers.push_back(std::move(o));
  }
  if (!skills.empty()) v["skillDetails"] = std::move(skills);
  if (!hooks.empty()) v["hookDetails"] = std::move(hooks);
  if (!servers.empty()) v["mcpServerDetails"] = std::move(servers);
  if (!warnings.empty()) v["warnings"] = warnings;
}

// Built from the recorded state alone, without reading the package's directory. A package that
// cannot be parsed therefore still has a full row, with its counts at zero.
Json pluginRow(const pluginpkg::InstalledPlugin& p, const std::string& home) {
  Json v{{"name", p.name}};
  if (!p.version.empty()) v["version"] = p.version;
  if (!p.description.empty()) v["description"] = p.description;
  if (!p.source.empty()) v["source"] = p.source;
  // The recorded root is resolved against the configuration home here, and both the parsing in
  // Plugins and the check in PluginDoctor use this resolved path.
  v["root"] = pluginpkg::ResolveRoot(home, p.root);
  if (!p.manifest_kind.empty()) v["manifestKind"] = p.manifest_kind;
  v["enabled"] = p.enabled;
  v["skills"] = 0;
  v["hooks"] = 0;
  v["mcpServers"] = 0;
  return v;
}

// Moves "error" last, where the page's record has it.
Json withError(Json v, const std::string& err) {
  // Assigning to a key that is already present would leave it where it stands, so it is taken out
  // first. The row was passed by value, so the caller's copy keeps its own.
  v.erase("error");
  v["error"] = err;
  return v;
}

// What the dialog shows of a plan: each action's name, source, mode and every
// reason it carries, the package's hook and MCP commands among them, each quoted.
std::string planSummary(const std::vector<installsource::Action>& actions) {
  std::string out;
  for (const auto& a : actions) {
    out += a.action + " " + Quote(a.name) + " from " + Quote(a.source) + " (" + a.mode + ")\n";
    for (const std::string& r : a.risk_reasons) out += "  - " + Quote(r) + "\n";
    if (!a.command.empty()) out += "  command: " + Quote(a.command) + "\n";
  }
  return out;
}

}  // namespace

// Answers with an array even on failure: when the state cannot be used, it holds a single row with
// an empty name and the error. A package that fails to parse gets an error in its own row, and the
// others are still listed.
Json App::Plugins() {
  Json out = Json::array();
  const std::string home = pluginHome();
  auto state = pluginpkg::LoadState(home);
  if (!state || home.empty()) {
    Json v{{"name", ""}, {"root", ""}, {"enabled", false}, {"skills", 0}, {"hooks", 0}, {"mcpServers", 0}};
    // The home may be empty although the state loaded, and then there is no error to quote, so a
    // fixed text stands in.
    v["error"] =
        state ? std::string("Kestrune configuration directory is unavailable") : state.error().Text();
    out.push_back(std::move(v));
    return out;
  }
  for (const pluginpkg::InstalledPlugin& p : state->plugins) {
    Json v = pluginRow(p, home);
    auto parsed = pluginpkg::ParseDir(v["root"].get<std::string>());
    if (!parsed)
      v["error"] = parsed.error().Text();
    else
      applyPluginPackageDetails(v, parsed->warnings, parsed->package);
    out.push_back(std::move(v));
  }
  return out;
}

// The returned function keeps a pointer to this App, so it must not be called after the App is
// gone. It answers an empty error only when the user confirms.
installsource::ApprovalFunc App::PluginInstallApproval() {
  return [this](const std::vector<installsource::Action>& actions) -> Error {
    NativeConfirmRequest req;
    req.title = "Install plugin package";
    req.message = "Install what this plan lists? Its hooks and MCP servers run commands in your sessions.";
    req.detail = planSummary(actions);
    req.confirm_label = "Install";
    req.cancel_label = "Cancel";
    req.destructive = true;
    // A dialog that fails returns its own error, and one that is declined gets the error below.
    // Neither counts as consent.
    bool yes = TRY(desktop::ConfirmAction(window(), req));
    if (!yes) return Error::New("plugin install was not confirmed");
    return Error();
  };
}

// Shared by planning and installing. With apply false, the tool gets neither a plan id nor an
// approval function, so a plan never opens the dialog. The name is sent only when one was given.
tool::ExecuteResult App::RunPluginInstallSource(std::string_view source, const PluginInstallOptions& o,
                                                bool apply) {
  Json args = Json::object();
  args["apply"] = apply;
  args["kind"] = "plugin";
  args["mode"] = o.link ? "link" : "copy";
  if (std::string name(strings::TrimSpace(o.name)); !name.empty()) args["name"] = name;
  if (apply && !strings::TrimSpace(o.plan_id).empty())
    args["planId"] = std::string(strings::TrimSpace(o.plan_id));
  args["replace"] = o.replace;
  args["source"] = std::string(strings::TrimSpace(source));
  // The approval is asked only when the plan applies, which takes the plan id.
  tool::ToolPtr t = installsource::NewTool(ActiveWorkspaceRoot(), "", std::nullopt, nullptr, nullptr,
                                           apply ? PluginInstallApproval() : nullptr, std::nullopt);
  return t->Execute(Context::Background(), MustMarshal(args));
}

// Passes apply as false whatever the options say, so a plan id in them is not sent. Nothing is
// rebuilt, and so the active tab is not checked either.
Result<std::string> App::PlanPluginInstall(std::string_view source, const PluginInstallOptions& o) {
  tool::ExecuteResult r = RunPluginInstallSource(source, o, false);
  if (!r.err.ok()) return Fail(r.err);
  return r.text;
}

Result<std::string> App::InstallPlugin(std::string_view source, const PluginInstallOptions& o) {
  // Asked before the tool runs, since a refusal after the install would leave the package in place
  // with sessions that cannot be rebuilt around it.
  TRY(EnsureActiveTabRebuildAllowed("plugins"));
  // Without the plan id the page was shown the tool only plans again: nothing the
  // user did not see can be applied.
  const bool apply = !o.dry_run && !strings::TrimSpace(o.plan_id).empty();
  tool::ExecuteResult r = RunPluginInstallSource(source, o, apply);
  if (!r.err.ok()) return Fail(r.err);
  if (!apply && !o.dry_run) return r.text;
  // A declined confirmation comes back as the tool's "denied" answer: nothing was
  // installed and nothing is rebuilt.
  if (auto answer = ParseJson(r.text);
      answer && answer->is_object() && answer->value("status", "") == "denied")
    return Fail(Error::New("plugin install was not confirmed"));
  // Dropped before the rebuild, which could otherwise pick up the skill folders from before the
  // install.
  InvalidateSkillRootsCache();
  // The package may already be installed when the rebuild fails, so the error carries the tool's
  // answer as well as the cause.
  if (Error err = Rebuild(); !err.ok()) return Fail(Errorf("%s\n%w", r.text, err));
  return r.text;
}

Error App::RemovePlugin(std::string_view name) {
  TRY(EnsureActiveTabRebuildAllowed("plugins"));
  Json args{{"op", "uninstall"},
            {"kind", "plugin"},
            {"name", std::string(strings::TrimSpace(name))},
            {"scope", "global"}};
  // Only the running server stops; no configuration file of any project is edited
  // on the package's behalf.
  installsource::OnDisconnectFunc disconnect = [this](const std::string& server) {
    auto [tab, ctrl] = TabAndCtrlByID("");
    // Without a controller there is no server to stop, and the tool is told that nothing was
    // disconnected.
    return ctrl ? ctrl->DisconnectMCPServer(server) : false;
  };
  tool::ToolPtr t = installsource::NewTool(ActiveWorkspaceRoot(), "", std::nullopt, nullptr, disconnect,
                                           nullptr, std::nullopt);
  tool::ExecuteResult r = t->Execute(Context::Background(), MustMarshal(args));
  // On a tool error the cache and the running sessions are left as they were.
  if (!r.err.ok()) return r.err;
  InvalidateSkillRootsCache();
  return Rebuild();
}

Error App::SetPluginEnabled(std::string_view name, bool enabled) {
  TRY(EnsureActiveTabRebuildAllowed("plugins"));
  // The setting is stored before the rebuild and is not taken back if that fails, so an error from
  // here can mean that the new state is already saved.
  TRY(pluginpkg::SetEnabled(pluginHome(), strings::TrimSpace(name), enabled));
  InvalidateSkillRootsCache();
  return Rebuild();
}

// Loads and parses every package anew on each call. The comparison is exact, so callers trim the
// name first. An empty name never matches, which keeps the nameless error row of Plugins from
// being taken for a package. No match gives JSON null.
Json App::PluginByName(std::string_view name) {
  for (const Json& v : Plugins())
    if (v.value("name", "") == name && !name.empty()) return v;
  return nullptr;
}

// An update is an install from the recorded source with replace set. It takes two calls: with an
// empty plan id InstallPlugin only returns a plan, and a second call with that plan's id applies
// it.
Result<std::string> App::UpdatePlugin(std::string_view name_in, std::string_view plan_id) {
  std::string name(strings::TrimSpace(name_in));
  Json v = PluginByName(name);
  if (v.is_null()) return Fail(Errorf("plugin %q is not installed", name));
  std::string source(strings::TrimSpace(v.value("source", "")));
  if (source.empty()) return Fail(Errorf("plugin %q has no recorded source", name));
  PluginInstallOptions o;
  o.replace = true;
  o.name = name;
  o.plan_id = std::string(plan_id);
  return InstallPlugin(source, o);
}

// Problems come back in the row's "error", not as a failed call. An error found while listing is
// returned as it is, and only then is the root checked on disk.
Json App::PluginDoctor(std::string_view name_in) {
  std::string name(strings::TrimSpace(name_in));
  Json v = PluginByName(name);
  if (v.is_null()) return Json{{"name", name}, {"error", "plugin is not installed"}};
  if (!v.value("error", "").empty()) return v;
  std::string root = v.value("root", "");
  if (root.empty()) return withError(v, "missing plugin root");
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0)
    return withError(v, Errorf("stat %s: %s", root, std::strerror(errno)).Text());
  return v;
}

}  // namespace kestrune::desktop
