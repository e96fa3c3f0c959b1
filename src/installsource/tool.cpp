/*
 * Serves one JSON tool call that plans, installs or removes a capability, and answers with a JSON
 * text. Execute decodes and normalizes the arguments, then hands them to uninstall or to install.
 * Install plans on each call and derives an id from the actions; only a request with apply set and
 * that same id goes on to applyPlan, so a caller plans first and applies second. Approval,
 * connecting and disconnecting are callbacks taken at construction. The shown flag, fixed by the
 * factory used, decides whether errors and warnings also carry their forms in each language.
 */
#include <unistd.h>

#include <optional>
#include <utility>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "config/paths.h"
#include "config/roots.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "installsource/errors.h"
#include "installsource/install_tool.h"

namespace kestrune::installsource {
namespace detail {
namespace {

constexpr std::string_view kDescription =
    "Plan, install, or uninstall a Kestrune skill, MCP server, or plugin package from a URL, local "
    "file/folder, "
    ".mcp.json, executable, or package name. Two-phase: with apply=false (default) returns a deterministic "
    "plan "
    "with per-action risk level; with apply=true copies/registers skills, connects/persists MCP servers, or "
    "installs plugin packages after validation. op='uninstall' removes a previously installed skill, MCP "
    "server, "
    "or plugin package by name.";

// An empty values list leaves "enum" out altogether, since an empty enum would admit no value.
Json prop(std::string_view type, std::string_view description, std::vector<std::string> values = {}) {
  Json p = {{"type", type}};
  if (!values.empty()) p["enum"] = values;
  p["description"] = description;
  return p;
}

// Describes an object with free keys whose values must be strings, as env and headers need.
Json stringMapProp(std::string_view description) {
  return {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"description", description}};
}

std::string schemaText() {
  Json props = Json::object();
  props["op"] = prop("string", "Whether to install (default) or uninstall.", {"install", "uninstall"});
  props["source"] =
      prop("string",
           "URL, local file/folder path, .mcp.json path, or package name to install from. Ignored "
           "when op=uninstall (use name instead).");
  props["kind"] = prop("string", "Capability kind. Defaults to auto.", {"auto", "skill", "mcp", "plugin"});
  props["apply"] =
      prop("boolean",
           "false (default) only returns an install plan; true performs the planned writes/connects. "
           "Ignored for op=uninstall.");
  props["scope"] =
      prop("string",
           "Where to persist config or copy skills. MCP installs default to global so every project "
           "can use them; project-root .mcp.json imports default to project; skills default to "
           "project when a workspace exists, otherwise global.",
           {"project", "global"});
  props["mode"] =
      prop("string",
           "Skill install mode. auto registers multi-skill roots and copies single skills into the "
           "canonical <skill-name>/SKILL.md layout; copy copies skill files/folders; link creates "
           "symlinks; register adds a skill root to [skills].paths.",
           {"auto", "copy", "link", "register"});
  props["name"] = prop("string",
                       "Optional override for the installed MCP server or single skill name. Required for "
                       "op=uninstall when removing by name.");
  props["transport"] = prop("string",
                            "MCP transport override. URL sources default to http unless --sse-like; package "
                            "sources default to stdio.",
                            {"auto", "stdio", "http", "sse"});
  props["command"] =
      prop("string", "Optional stdio MCP command override for package/local executable installs.");
  props["args"] = {{"type", "array"},
                   {"items", {{"type", "string"}}},
                   {"description", "Optional stdio MCP args override."}};
  props["env"] = stringMapProp("Environment variables for stdio MCP servers.");
  props["headers"] =
      stringMapProp("HTTP headers for remote MCP servers. Prefer ${VAR} placeholders for secrets.");
  props["tier"] =
      prop("string", "Persisted MCP startup tier. Defaults to background.", {"background", "eager"});
  props["replace"] =
      prop("boolean",
           "Allow replacing an existing MCP config entry with the same name. Skills still refuse to "
           "overwrite existing files.");
  props["strict"] =
      prop("boolean",
           "Skill install strictness. true (default) requires name+description frontmatter; false "
           "copies the file as-is (use only for files you trust).");
  props["planId"] =
      prop("string",
           "Optional. Echoed from a previous planned response to confirm the host is approving the "
           "same plan.");
  // Nothing is marked required: which fields a call needs depends on op, and the descriptions tell
  // that, so an argument object of {} still fits the schema.
  return MustMarshal(Json{{"type", "object"}, {"properties", props}, {"required", Json::array()}});
}

// Gives an empty string when getcwd fails, for instance because the directory was removed or its
// path does not fit in the buffer; the constructor then leaves the root empty.
std::string workingDir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

// Takes over the dependencies, then fills in the paths that were left empty. The order of the body
// matters: later steps read what earlier ones settle.
installSourceTool::installSourceTool(Deps deps)
    : root_(std::move(deps.root)),
      home_(std::move(deps.home)),
      connect_mcp_(std::move(deps.connect_mcp)),
      on_disconnect_(std::move(deps.on_disconnect)),
      approval_(std::move(deps.approval)),
      profile_(std::move(deps.profile)),
      plan_seam_(std::move(deps.plan)),
      apply_seam_(std::move(deps.apply)),
      github_(std::move(deps.github)),
      shown_(deps.shown) {
  if (root_.empty()) root_ = workingDir();
  if (!root_.empty()) {
    // If no absolute form can be had, the root stays as it was given.
    if (auto abs = filepath::Abs(root_)) root_ = *abs;
  }
  // Must be noted before home_ gets its default, or the next line could not tell a given home from
  // a found one. A given "/h" serves as both home_ and kestrune_home_; with none given, the two
  // are looked up separately.
  const bool home_given = !home_.empty();
  if (!home_given) home_ = config::UserHomeDir();
  kestrune_home_ = home_given ? home_ : config::KestruneHomeDir();
  // The caller's client, or a default one, is wrapped together with the resolver, so http_ holds
  // the guarded client and not the bare one.
  http_ = netclient::GuardedClient(deps.http ? *deps.http : netclient::Client(), std::move(deps.resolve));
  // Stays last, because as a member function it may read any field set above.
  recoverInterrupted();
}

std::string installSourceTool::Description() const {
  return std::string(kDescription);
}

std::string installSourceTool::Schema() const {
  // Built at the first call and shared by all instances; the language makes this initialization
  // safe across threads. Callers get a copy.
  static const std::string schema = schemaText();
  return schema;
}

// Bad arguments, a failed plan and a wrong plan id come back as errors. Actions that fail while
// being applied do not: they are told inside a normal response text, through its status and its
// actions.
tool::ExecuteResult installSourceTool::Execute(const Context& ctx, std::string_view args) const {
  auto req = decodeRequest(args);
  if (!req) return {"", Errorf("install_source: invalid args: %w", req.error())};
  if (Error err = normalizeRequest(*req)) return {"", err};
  // Taken before any planning, so apply and planId play no part in a removal: it is carried out in
  // the first call.
  if (req->op == "uninstall") return {responseText(uninstall(*req)), {}};
  auto text = install(ctx, *req);
  if (!text) return {"", text.error()};
  return {*text, {}};
}

// Marks an action failed and words its error. Without shown, the error's own text is all; with it,
// the text is reworded for a person and the language forms are added when there are any. Both
// applyPlan and uninstall use it.
void FailAction(Action& a, const Error& err, bool shown) {
  a.status = "failed";
  a.error = err.Text();
  if (!shown) return;
  const Error said = i18n::SaidForPerson(err);
  a.error = said.Text();
  std::optional<i18n::SaidForms> forms = i18n::KeptForms(said, a.error);
  if (!forms) {
    // No words of the program's own, but a cause the system gave by its errno (a
    // folder that cannot be read or written) still reads in each language.
    const i18n::KeptWords causes{[err] { return i18n::SayAgain(err); }};
    // Replaces the wording set above, so that the text and the forms compared next come from the
    // same source.
    a.error = causes.say();
    // Forms count only if at least one Chinese text differs from the English; three equal texts
    // would tell the page nothing, and error_forms is then left alone.
    if (i18n::SaidForms f = i18n::FormsOf(causes); f.en != f.zh || f.en != f.tw) forms = f;
  }
  if (forms) a.error_forms = {{"en", forms->en}, {"zh", forms->zh}, {"zh-TW", forms->tw}};
}

namespace {

// For a window's page, each warning's forms beside it where the plan has them, so the
// page turns them with a later change of language; none at all when no warning has any.
void sayWarnings(Response& r, const Plan& planned, bool shown) {
  // Appends one entry per warning, so it must run once per response and after the last warning was
  // added.
  if (!shown || planned.warning_forms.empty()) return;
  for (const std::string& w : r.warnings) {
    auto it = planned.warning_forms.find(w);
    // A warning without forms gets an empty map to keep both lists in step: for warnings A and B
    // with forms for B alone, the result is an empty map, then B's forms, and index 1 still means
    // B in both.
    r.warning_forms.push_back(it == planned.warning_forms.end() ? std::map<std::string, std::string>{}
                                                                : it->second);
  }
}

}  // namespace

// Plans, then answers with the plan or applies it. The plan is made anew in each call, even when
// applying, and nothing is kept between the two calls but the id the caller sends back.
Result<std::string> installSourceTool::install(const Context& ctx, const Request& req) const {
  Plan planned = TRY(plan_seam_ ? plan_seam_(ctx, req) : plan(ctx, req));
  // Clears what planning may have left in status, so the id is computed from the same blank value
  // in both calls.
  for (Action& a : planned.actions) a.status.clear();
  const std::string plan_id = computePlanID(planned.actions, req);
  Response r;
  r.op = req.op;
  r.source = req.source;
  r.mode = req.mode;
  r.plan_id = plan_id;
  // Returns before the apply branch, so applyPlan never sees an empty list. There, zero done out
  // of zero actions would count as "done".
  if (planned.actions.empty()) {
    r.status = "blocked";
    r.scope = req.scope;
    r.warnings = planned.warnings;
    sayWarnings(r, planned, shown_);
    r.next =
        "No installable Kestrune skill, MCP server, or plugin package was detected. Ask the user for a "
        "direct "
        "SKILL.md, skill root, .mcp.json, plugin manifest, MCP endpoint, or package name.";
    return responseText(r);
  }
  // Only a plan the caller has seen is applied: without its identity the answer is
  // the plan itself, so what the user approved is what gets installed.
  if (req.apply && !req.plan_id.empty()) {
    // The id belongs to the plan just made. If the request or the things it names changed so that
    // the id differs, the call ends here, before approval and before any action.
    if (req.plan_id != plan_id) {
      return Fail(newErr(kErrHostDenied, i18n::KeptEnglishError(i18n::text::kInstallPlanIDMismatchFmt,
                                                                req.plan_id, plan_id)));
    }
    return responseText(applyPlan(ctx, req, std::move(planned), plan_id));
  }
  // Set only after the id was computed and before publicActions reads the actions for the answer.
  for (Action& a : planned.actions) a.status = "planned";
  r.ok = true;
  r.status = "planned";
  r.kind = summarizeKind(planned.actions);
  r.kinds = kindCounts(planned.actions);
  r.scope = commonActionScope(planned.actions);
  r.actions = publicActions(planned.actions);
  r.warnings = planned.warnings;
  sayWarnings(r, planned, shown_);
  r.next =
      "Review the plan (especially each action's riskLevel). Call install_source again with apply=true and "
      "the "
      "same planId to install.";
  return responseText(r);
}

// Runs an approved plan and reports on it. The caller has checked that plan_id fits and that there
// is at least one action; planned is taken by value because the loop writes results into its
// actions.
Response installSourceTool::applyPlan(const Context& ctx, const Request& req, Plan planned,
                                      const std::string& plan_id) const {
  Response r;
  r.op = req.op;
  r.source = req.source;
  r.mode = req.mode;
  r.plan_id = plan_id;
  r.kind = summarizeKind(planned.actions);
  r.kinds = kindCounts(planned.actions);
  r.warnings = planned.warnings;
  // Asked once for the whole plan, ahead of the loop, so a denial means that no action ran. The
  // actions in that answer keep the blank status install gave them.
  if (approval_) {
    if (Error err = approval_(publicActions(planned.actions))) {
      r.status = "denied";
      r.scope = req.scope;
      r.actions = publicActions(planned.actions);
      AddWarning(r.warnings, planned.warning_forms,
                 i18n::KeptEnglishError(i18n::text::kInstallHostApprovalDeniedFmt, err));
      sayWarnings(r, planned, shown_);
      r.next = "Ask the user to confirm, or run with a less risky plan (e.g. lower scope, fewer actions).";
      return r;
    }
  }
  size_t done = 0;
  // A failure does not stop the loop, and this loop does not undo earlier successes; each action
  // carries its own result.
  for (Action& a : planned.actions) {
    Error err = apply_seam_ ? apply_seam_(ctx, a, req) : apply(ctx, a, req);
    if (err) {
      FailAction(a, err, shown_);
      // A hint already set on the action while applying is kept; the general one only fills a gap.
      if (a.next.empty()) a.next = nextForError(err);
      continue;
    }
    a.status = "done";
    ++done;
    // Reached only on success: the warnings of a failed action stay with that action and are not
    // copied to the response.
    r.warnings.insert(r.warnings.end(), a.warnings.begin(), a.warnings.end());
    // Merged before sayWarnings looks the texts up, or warnings added while applying would find no
    // forms.
    planned.warning_forms.insert(a.warning_forms.begin(), a.warning_forms.end());
  }
  // The applied answer's warnings turn on the page as the plan's did: those planning
  // gave (a package's, again as staged) and those applying added.
  sayWarnings(r, planned, shown_);
  // Says that applying was attempted, not that it worked: it is set even if every action failed.
  r.applied = true;
  // With three actions, 3 done gives "done", 0 gives "failed", and 1 or 2 give "partial"; ok is
  // set only for the first.
  if (done == planned.actions.size()) {
    r.ok = true;
    r.status = "done";
    r.next = "Installed and verified.";
  } else if (done == 0) {
    r.status = "failed";
    r.next =
        "No action succeeded. Fix the first failed action[] entry and retry install_source with apply=true.";
  } else {
    r.status = "partial";
    r.next =
        "Some actions succeeded; the failed ones are listed in actions[].status=failed. Re-plan those and "
        "retry.";
  }
  r.scope = commonActionScope(planned.actions);
  r.actions = publicActions(planned.actions);
  return r;
}

}  // namespace detail

namespace {

// Shared by both factories, which differ only in shown. The plan and apply seams are not set here,
// so they keep the defaults of Deps.
tool::ToolPtr newTool(std::string root, std::string home, std::optional<netclient::Client> http,
                      MCPConnector connect_mcp, OnDisconnectFunc on_disconnect, ApprovalFunc approval,
                      std::optional<skill::RuntimeProfile> profile, bool shown) {
  detail::Deps deps;
  deps.shown = shown;
  deps.root = std::move(root);
  deps.home = std::move(home);
  deps.http = std::move(http);
  deps.connect_mcp = std::move(connect_mcp);
  deps.on_disconnect = std::move(on_disconnect);
  deps.approval = std::move(approval);
  deps.profile = std::move(profile);
  return std::make_shared<detail::installSourceTool>(std::move(deps));
}

}  // namespace

// For callers that want plain texts: errors keep their own wording and no language forms are
// added.
tool::ToolPtr NewTool(std::string root, std::string home, std::optional<netclient::Client> http,
                      MCPConnector connect_mcp, OnDisconnectFunc on_disconnect, ApprovalFunc approval,
                      std::optional<skill::RuntimeProfile> profile) {
  return newTool(std::move(root), std::move(home), std::move(http), std::move(connect_mcp),
                 std::move(on_disconnect), std::move(approval), std::move(profile), false);
}

// For a window that can change its language: failed actions and warnings carry their forms where
// these exist.
tool::ToolPtr NewShownTool(std::string root, std::string home, std::optional<netclient::Client> http,
                           MCPConnector connect_mcp, OnDisconnectFunc on_disconnect, ApprovalFunc approval,
                           std::optional<skill::RuntimeProfile> profile) {
  return newTool(std::move(root), std::move(home), std::move(http), std::move(connect_mcp),
                 std::move(on_disconnect), std::move(approval), std::move(profile), true);
}

}  // namespace kestrune::installsource
