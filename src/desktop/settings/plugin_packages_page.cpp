// The plugin packages page's methods. Installs and removals pass through the
// installer tool as an agent would call it, with the user's click as the approval:
// an install applies only the plan the page was shown (its plan identity), and only
// after the device owner has read the package's commands in the window's dialog.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/roots.h"
#include "control/session_api.h"
#include "desktop/confirm_action.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/plugin_packages.h"
#include "desktop/tabs/tab_registry.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "installsource/install_source.h"
#include "platform/shell/bridge.h"
#include "pluginpkg/config_source.h"
#include "pluginpkg/installed.h"

namespace kestrune::desktop {

void InstallExtensionConfigSources() {
  pluginpkg::InstallConfigSource();
}

namespace {

// The options are refused by the member's name; keys match exactly.
inline constexpr char kOption[] = "";
constexpr auto* optionText = &json::ExactText<kOption>;
constexpr auto* optionFlag = &json::ExactFlag<kOption>;

constexpr auto kInstallOptionsFields = json::Fields(
    json::Field{"dryRun", &PluginInstallOptions::dry_run, json::Omit::kNever, nullptr, optionFlag},
    json::Field{"link", &PluginInstallOptions::link, json::Omit::kNever, nullptr, optionFlag},
    json::Field{"replace", &PluginInstallOptions::replace, json::Omit::kNever, nullptr, optionFlag},
    json::Field{"name", &PluginInstallOptions::name, json::Omit::kNever, nullptr, optionText},
    json::Field{"planId", &PluginInstallOptions::plan_id, json::Omit::kNever, nullptr, optionText});

}  // namespace

KESTRUNE_WIRE_REQUEST(PluginInstallOptions, kInstallOptionsFields, "PluginInstallOptions");

Error FromJson(const Json& j, PluginInstallOptions* out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return i18n::SayError(i18n::text::kErrPluginOptionsNotObject);
  return json::Decode(j, out, kInstallOptionsFields, "PluginInstallOptions");
}

namespace {

std::string pluginHome() {
  auto roots = config::ResolveUserRoots();
  return roots ? roots->config_home : std::string();
}

// One row of the plugin page. What a row leaves out stays out of its bytes: the
// doctor's answer for a name not installed holds only the name and the error.
struct PluginSkillDetail {
  std::string name, description, path, invocation, run_as;
};
struct PluginHookDetail {
  std::string event, match, command, context_file, description;
};
struct PluginServerDetail {
  std::string name, transport, command, url;
};
struct PluginView {
  std::string name;
  std::string version, description, source;
  std::optional<std::string> root;
  std::string manifest_kind;
  std::optional<bool> enabled;
  std::optional<size_t> skills, hooks, mcp_servers;
  std::vector<PluginSkillDetail> skill_details;
  std::vector<PluginHookDetail> hook_details;
  std::vector<PluginServerDetail> mcp_server_details;
  std::vector<std::string> warnings;
  // Beside each warning its words in each language, for a page that turns them with a
  // later change of language; an empty one where a warning has none.
  std::vector<std::map<std::string, std::string>> warning_forms;
  std::string error;
  // The error in each language, for a page that turns it with a later change of language.
  std::map<std::string, std::string> error_forms;
};

using json::Field;
using json::Omit;

constexpr auto kPluginSkillDetailFields = json::Fields(
    Field{"name", &PluginSkillDetail::name}, Field{"description", &PluginSkillDetail::description, Omit::kEmpty},
    Field{"path", &PluginSkillDetail::path, Omit::kEmpty},
    Field{"invocation", &PluginSkillDetail::invocation, Omit::kEmpty},
    Field{"runAs", &PluginSkillDetail::run_as, Omit::kEmpty});
constexpr auto kPluginHookDetailFields = json::Fields(
    Field{"event", &PluginHookDetail::event}, Field{"match", &PluginHookDetail::match, Omit::kEmpty},
    Field{"command", &PluginHookDetail::command, Omit::kEmpty},
    Field{"contextFile", &PluginHookDetail::context_file, Omit::kEmpty},
    Field{"description", &PluginHookDetail::description, Omit::kEmpty});
constexpr auto kPluginServerDetailFields = json::Fields(
    Field{"name", &PluginServerDetail::name}, Field{"transport", &PluginServerDetail::transport, Omit::kEmpty},
    Field{"command", &PluginServerDetail::command, Omit::kEmpty},
    Field{"url", &PluginServerDetail::url, Omit::kEmpty});
constexpr auto kPluginViewFields = json::Fields(
    Field{"name", &PluginView::name}, Field{"version", &PluginView::version, Omit::kEmpty},
    Field{"description", &PluginView::description, Omit::kEmpty},
    Field{"source", &PluginView::source, Omit::kEmpty}, Field{"root", &PluginView::root, Omit::kAbsent},
    Field{"manifestKind", &PluginView::manifest_kind, Omit::kEmpty},
    Field{"enabled", &PluginView::enabled, Omit::kAbsent}, Field{"skills", &PluginView::skills, Omit::kAbsent},
    Field{"hooks", &PluginView::hooks, Omit::kAbsent},
    Field{"mcpServers", &PluginView::mcp_servers, Omit::kAbsent},
    Field{"skillDetails", &PluginView::skill_details, Omit::kEmpty},
    Field{"hookDetails", &PluginView::hook_details, Omit::kEmpty},
    Field{"mcpServerDetails", &PluginView::mcp_server_details, Omit::kEmpty},
    Field{"warnings", &PluginView::warnings, Omit::kEmpty},
    Field{"warningForms", &PluginView::warning_forms, Omit::kEmpty}, Field{"error", &PluginView::error, Omit::kEmpty},
    Field{"errorForms", &PluginView::error_forms, Omit::kEmpty});

void to_json(Json& j, const PluginSkillDetail& v) { json::Encode(j, v, kPluginSkillDetailFields); }
void to_json(Json& j, const PluginHookDetail& v) { json::Encode(j, v, kPluginHookDetailFields); }
void to_json(Json& j, const PluginServerDetail& v) { json::Encode(j, v, kPluginServerDetailFields); }
void to_json(Json& j, const PluginView& v) { json::Encode(j, v, kPluginViewFields); }
KESTRUNE_WIRE_RECORD(PluginView, kPluginViewFields, "PluginView");

void applyPluginPackageDetails(PluginView& v, const pluginpkg::Parsed& parsed) {
  const pluginpkg::Package& pkg = parsed.package;
  pluginpkg::CapabilityCount c = pluginpkg::CapabilityCounts(pkg);
  v.skills = c.skills;
  v.hooks = c.hooks;
  v.mcp_servers = c.mcp_servers;
  pluginpkg::Inventory inv = pluginpkg::PackageInventory(pkg);
  for (const auto& s : inv.skills)
    v.skill_details.push_back({s.name, s.description, s.path, s.invocation, s.run_as});
  for (const auto& h : inv.hooks)
    v.hook_details.push_back({h.event, h.match, h.command, h.context_file, h.description});
  for (const auto& m : inv.mcp_servers) v.mcp_server_details.push_back({m.name, m.transport, m.command, m.url});
  v.warnings = parsed.warnings;
  // Only a row with a warning of the program's own words carries the forms at all.
  if (std::ranges::any_of(parsed.warning_forms, [](const auto& f) { return !f.empty(); }))
    v.warning_forms = parsed.warning_forms;
}

PluginView pluginRow(const pluginpkg::InstalledPlugin& p, const std::string& home) {
  PluginView v;
  v.name = p.name;
  v.version = p.version;
  v.description = p.description;
  v.source = p.source;
  v.root = pluginpkg::ResolveRoot(home, p.root);
  v.manifest_kind = p.manifest_kind;
  v.enabled = p.enabled;
  v.skills = v.hooks = v.mcp_servers = 0;
  return v;
}

// Every installed package's row, in the state's order; one row holding the error
// when the state cannot be read.
// A row's error as read now, with its other forms where it has them: the page shows
// the list until it reads it again, so it turns the words itself on a change of language.
void setRowError(PluginView& v, const Error& err) {
  const Error said = i18n::SaidForPerson(err);
  v.error = said.Text();
  if (auto forms = i18n::KeptForms(said, v.error)) v.error_forms = {{"en", forms->en}, {"zh", forms->zh}, {"zh-TW", forms->tw}};
}

std::vector<PluginView> pluginViews() {
  const std::string home = pluginHome();
  auto state = pluginpkg::LoadState(home);
  if (!state || home.empty()) {
    PluginView v;
    v.root = "";
    v.enabled = false;
    v.skills = v.hooks = v.mcp_servers = 0;
    setRowError(v, state ? i18n::SayError(i18n::text::kPluginConfigHomeUnavailable) : state.error());
    return {std::move(v)};
  }
  std::vector<PluginView> out;
  for (const pluginpkg::InstalledPlugin& p : state->plugins) {
    PluginView v = pluginRow(p, home);
    auto parsed = pluginpkg::ParseDir(*v.root);
    if (!parsed)
      setRowError(v, parsed.error());
    else
      applyPluginPackageDetails(v, *parsed);
    out.push_back(std::move(v));
  }
  return out;
}

// The installer's fixed word or code in the interface's language; any other as it came.
std::string PlanWord(std::span<const i18n::Text* const> words, const std::string& said) {
  for (const i18n::Text* t : words)
    if (said == t->en) return std::string(i18n::Say(*t));
  return said;
}

// A risk the installer names, in the interface's language: its fixed reasons by their
// words, the commands it words as "hook <event> runs …" and "MCP server … runs …" or
// "… connects to …" with what they run as the installer quoted it. A reason of any
// other shape stays as it came.
std::string PlanRisk(const std::string& reason) {
  static constexpr const i18n::Text* kFixed[] = {&i18n::text::kPluginRiskAddsCapabilities, &i18n::text::kPluginRiskLinked,
                                                 &i18n::text::kPluginRiskHooks, &i18n::text::kPluginRiskMcpServers};
  // Matched on the bytes as the installer wrote them, each part meaning what it did in
  // the ECMAScript patterns these were first written as: "." any byte but "\n" and "\r",
  // "\S" any byte but ASCII white space.
  static const auto compile = [](const char* pattern) {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return std::make_unique<RE2>(pattern, o);
  };
  static const auto hook = compile(R"(hook ([^ \t\n\v\f\r]+) runs ([^\n\r]+))");
  static const auto runs = compile(R"(MCP server ([^\n\r]+?) runs ([^\n\r]+) with arguments (\[[^\n\r]*\]))");
  static const auto connects = compile(R"(MCP server ([^\n\r]+?) connects to ([^\n\r]+))");
  std::string a, b, c;
  if (RE2::FullMatch(reason, *hook, &a, &b)) return i18n::SayF(i18n::text::kPluginRiskHookRunsFmt, a, b);
  if (RE2::FullMatch(reason, *runs, &a, &b, &c)) return i18n::SayF(i18n::text::kPluginRiskMcpRunsFmt, a, b, c);
  if (RE2::FullMatch(reason, *connects, &a, &b)) return i18n::SayF(i18n::text::kPluginRiskMcpConnectsFmt, a, b);
  return PlanWord(kFixed, reason);
}

// What the dialog shows of a plan: each action's name, source, mode and every
// reason it carries, the package's hook and MCP commands among them, each quoted.
std::string planSummary(const std::vector<installsource::Action>& actions) {
  static constexpr const i18n::Text* kActions[] = {&i18n::text::kPluginPlanInstallPackage};
  static constexpr const i18n::Text* kModes[] = {&i18n::text::kPluginPlanModeCopy, &i18n::text::kPluginPlanModeLink};
  std::string out;
  for (const auto& a : actions) {
    out += i18n::SayF(i18n::text::kPluginPlanActionFmt, PlanWord(kActions, a.action), Quote(a.name), Quote(a.source),
                      PlanWord(kModes, a.mode)) +
           "\n";
    for (const std::string& r : a.risk_reasons) out += "  - " + Quote(PlanRisk(r)) + "\n";
    if (!a.command.empty()) out += i18n::SayF(i18n::text::kPluginPlanCommandFmt, Quote(a.command)) + "\n";
  }
  return out;
}

}  // namespace

PluginPackagesPage::PluginPackagesPage(TabRegistry& registry, const ExtensionsPages::Options& options,
                                       std::function<void()> invalidate_skill_roots)
    : registry_(registry), options_(options), invalidate_skill_roots_(std::move(invalidate_skill_roots)) {}

Json PluginPackagesPage::Plugins() { return Json(pluginViews()); }

installsource::ApprovalFunc PluginPackagesPage::PluginInstallApproval() {
  return [this](const std::vector<installsource::Action>& actions) -> Error {
    NativeConfirmRequest req;
    req.title = std::string(i18n::Say(i18n::text::kPluginInstallTitle));
    req.message = std::string(i18n::Say(i18n::text::kPluginInstallMessage));
    req.detail = planSummary(actions);
    req.confirm_label = std::string(i18n::Say(i18n::text::kPluginInstallConfirm));
    req.cancel_label = std::string(i18n::Say(i18n::text::kConfirmCancel));
    req.destructive = true;
    bool yes = TRY(desktop::ConfirmAction(options_.window(), req));
    if (!yes) return kErrPluginInstallNotConfirmed;
    return Error();
  };
}

tool::ExecuteResult PluginPackagesPage::RunPluginInstallSource(std::string_view source,
                                                               const PluginInstallOptions& o, bool apply) {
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
  tool::ToolPtr t =
      installsource::NewShownTool(options_.active_workspace_root(), "", std::nullopt, nullptr, nullptr,
                                  apply ? PluginInstallApproval() : nullptr, std::nullopt);
  return t->Execute(Context::Background(), MustMarshal(args));
}

Result<std::string> PluginPackagesPage::PlanPluginInstall(std::string_view source,
                                                          const PluginInstallOptions& o) {
  tool::ExecuteResult r = RunPluginInstallSource(source, o, false);
  if (!r.err.ok()) return Fail(i18n::SaidForPerson(r.err));
  return r.text;
}

Result<std::string> PluginPackagesPage::InstallPlugin(std::string_view source, const PluginInstallOptions& o) {
  TRY(options_.ensure_rebuild_allowed(i18n::text::kBusySubjectPlugins));
  // Without the plan id the page was shown the tool only plans again: nothing the
  // user did not see can be applied.
  const bool apply = !o.dry_run && !strings::TrimSpace(o.plan_id).empty();
  tool::ExecuteResult r = RunPluginInstallSource(source, o, apply);
  if (!r.err.ok()) return Fail(i18n::SaidForPerson(r.err));
  if (!apply && !o.dry_run) return r.text;
  // A declined confirmation comes back as the tool's "denied" answer: nothing was
  // installed and nothing is rebuilt.
  if (auto answer = ParseJson(r.text);
      answer && answer->is_object() && answer->value("status", "") == "denied")
    return Fail(shell::WithReplyKind(kErrPluginInstallNotConfirmed, kPluginInstallDeclinedReply));
  invalidate_skill_roots_();
  if (Error err = options_.rebuild(); !err.ok()) return Fail(Errorf("%s\n%w", r.text, err));
  return r.text;
}

Error PluginPackagesPage::RemovePlugin(std::string_view name) {
  TRY(options_.ensure_rebuild_allowed(i18n::text::kBusySubjectPlugins));
  Json args{{"op", "uninstall"},
            {"kind", "plugin"},
            {"name", std::string(strings::TrimSpace(name))},
            {"scope", "global"}};
  // Only the running server stops; no configuration file of any project is edited
  // on the package's behalf.
  installsource::OnDisconnectFunc disconnect = [this](const std::string& server) {
    auto [tab, ctrl] = registry_.TabAndCtrlByID("");
    return ctrl ? ctrl->ExtensionsGroup().DisconnectMCPServer(server) : false;
  };
  tool::ToolPtr t = installsource::NewShownTool(options_.active_workspace_root(), "", std::nullopt, nullptr,
                                                disconnect, nullptr, std::nullopt);
  tool::ExecuteResult r = t->Execute(Context::Background(), MustMarshal(args));
  if (!r.err.ok()) return i18n::SaidForPerson(r.err);
  // The tool answers in its result what it did: a name no longer installed (another
  // window removed it) or a removal that failed is no success for the person.
  const auto answer = ParseJson(r.text);
  const std::string status = answer && answer->is_object() ? answer->value("status", "") : "";
  if (status == "blocked") return i18n::SayError(i18n::text::kPluginNotInstalledFmt, args["name"].get<std::string>());
  if (status == "done") {
    invalidate_skill_roots_();
    return options_.rebuild();
  }
  std::string why;
  std::map<std::string, std::string> forms;
  if (answer && answer->is_object() && answer->contains("actions") && (*answer)["actions"].is_array())
    for (const Json& a : (*answer)["actions"])
      if (a.is_object() && a.value("status", "") == "failed") {
        why = a.value("error", "");
        forms.clear();
        if (a.contains("errorForms") && a["errorForms"].is_object())
          for (const auto& [language, form] : a["errorForms"].items())
            if (form.is_string()) forms[language] = form.get<std::string>();
      }
  // A part may have gone: the sessions are built again without it either way.
  invalidate_skill_roots_();
  (void)options_.rebuild();
  if (why.empty()) why = r.text;
  // The removal's cause in the language the refusal is read in, where the installer
  // gave its forms; as it was said otherwise.
  const i18n::SaidValue cause{[why, forms] {
    auto form = forms.find(std::string(i18n::ActiveLanguage()));
    return form == forms.end() ? why : form->second;
  }};
  return i18n::SayError(i18n::text::kPluginNotRemovedFmt, args["name"].get<std::string>(), cause);
}

Error PluginPackagesPage::SetPluginEnabled(std::string_view name, bool enabled) {
  TRY(options_.ensure_rebuild_allowed(i18n::text::kBusySubjectPlugins));
  TRY(pluginpkg::SetEnabled(pluginHome(), strings::TrimSpace(name), enabled));
  invalidate_skill_roots_();
  return options_.rebuild();
}

Json PluginPackagesPage::PluginByName(std::string_view name) {
  for (const Json& v : Plugins())
    if (v.value("name", "") == name && !name.empty()) return v;
  return nullptr;
}

Result<std::string> PluginPackagesPage::UpdatePlugin(std::string_view name_in, std::string_view plan_id) {
  std::string name(strings::TrimSpace(name_in));
  Json v = PluginByName(name);
  if (v.is_null()) return Fail(i18n::SayError(i18n::text::kPluginNotInstalledFmt, name));
  std::string source(strings::TrimSpace(v.value("source", "")));
  if (source.empty()) return Fail(i18n::SayError(i18n::text::kPluginNoRecordedSourceFmt, name));
  PluginInstallOptions o;
  o.replace = true;
  o.name = name;
  o.plan_id = std::string(plan_id);
  return InstallPlugin(source, o);
}

namespace {
// The doctor's finding in the active language, with its forms beside it so the page's
// line turns with a later change of language.
void SetDoctorError(PluginView& v, const i18n::KeptWords& words) {
  v.error = words.say();
  const i18n::SaidForms forms = i18n::FormsOf(words);
  v.error_forms = {{"en", forms.en}, {"zh", forms.zh}, {"zh-TW", forms.tw}};
}
}  // namespace

Json PluginPackagesPage::PluginDoctor(std::string_view name_in) {
  std::string name(strings::TrimSpace(name_in));
  std::vector<PluginView> rows = pluginViews();
  auto row = std::find_if(rows.begin(), rows.end(),
                          [&](const PluginView& v) { return !name.empty() && v.name == name; });
  if (row == rows.end()) {
    PluginView missing;
    missing.name = name;
    SetDoctorError(missing, {[] { return std::string(i18n::Say(i18n::text::kPluginDoctorNotInstalled)); }});
    return Json(missing);
  }
  PluginView& v = *row;
  if (!v.error.empty()) return Json(v);
  const std::string root = v.root.value_or("");
  if (root.empty()) {
    SetDoctorError(v, {[] { return std::string(i18n::Say(i18n::text::kPluginDoctorMissingRoot)); }});
  } else if (struct stat st {}; ::stat(root.c_str(), &st) != 0) {
    // The system's words as the C library gives them in English, as this line always
    // said them; in the other languages the errno's own entry.
    const int e = errno;
    SetDoctorError(v, {[root, e] {
                     const std::string cause =
                         i18n::ActiveLanguage() == "en" ? std::string(std::strerror(e)) : i18n::SaidErrno(e);
                     return i18n::SayF(i18n::text::kPluginDoctorStatFmt, root, cause);
                   }});
  }
  return Json(v);
}

}  // namespace kestrune::desktop
