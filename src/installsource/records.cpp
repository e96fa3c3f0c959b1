/*
 * Writes actions and responses as JSON through field tables, and boils a list of actions down to
 * single values for the response. A table row ties a JSON key to a member and says when the key is
 * left out; json::Encode walks the table for the to_json overloads. responseText relies on those
 * overloads to turn a whole response, nested actions and tally included, into text. publicActions
 * strips a copy of the actions of members that have no row in the table.
 */
#include "installsource/records.h"

#include <set>

#include "base/json_table.h"

namespace kestrune::installsource {
namespace {

Json writeStringMap(const StringMap& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;  // std::map: ascending keys, as Go writes maps
  return j;
}

using json::Omit;

// A member without a row does not reach the JSON, so a new member of Action needs one to be seen.
// The first four rows have no Omit and are written even when empty. Maps of texts name
// writeStringMap as their writer.
constexpr auto kActionFields = json::Fields(
    json::Field{"kind", &Action::kind}, json::Field{"action", &Action::action},
    json::Field{"status", &Action::status}, json::Field{"riskLevel", &Action::risk_level},
    json::Field{"riskReasons", &Action::risk_reasons, Omit::kEmpty},
    json::Field{"name", &Action::name, Omit::kEmpty}, json::Field{"source", &Action::source, Omit::kEmpty},
    json::Field{"target", &Action::target, Omit::kEmpty},
    json::Field{"configPath", &Action::config_path, Omit::kEmpty},
    json::Field{"scope", &Action::scope, Omit::kEmpty}, json::Field{"mode", &Action::mode, Omit::kEmpty},
    json::Field{"profile", &Action::profile, Omit::kEmpty},
    json::Field{"transport", &Action::transport, Omit::kEmpty},
    json::Field{"url", &Action::url, Omit::kEmpty}, json::Field{"command", &Action::command, Omit::kEmpty},
    json::Field{"args", &Action::args, Omit::kEmpty},
    json::Field{"env", &Action::env, Omit::kEmpty, writeStringMap},
    json::Field{"headers", &Action::headers, Omit::kEmpty, writeStringMap},
    json::Field{"skills", &Action::skills, Omit::kEmpty},
    json::Field{"skillCount", &Action::skill_count, Omit::kZero},
    json::Field{"layout", &Action::layout, Omit::kEmpty},
    json::Field{"installRoot", &Action::install_root, Omit::kEmpty},
    json::Field{"canonicalPath", &Action::canonical_path, Omit::kEmpty},
    json::Field{"discoverable", &Action::discoverable, Omit::kZero},
    json::Field{"indexed", &Action::indexed, Omit::kZero},
    json::Field{"toolCount", &Action::tool_count, Omit::kZero},
    json::Field{"hookCount", &Action::hook_count, Omit::kZero},
    json::Field{"manifestKind", &Action::manifest_kind, Omit::kEmpty},
    json::Field{"version", &Action::version, Omit::kEmpty},
    json::Field{"warnings", &Action::warnings, Omit::kEmpty},
    json::Field{"error", &Action::error, Omit::kEmpty},
    json::Field{"errorForms", &Action::error_forms, Omit::kEmpty, writeStringMap},
    json::Field{"next", &Action::next, Omit::kEmpty});

// No row has an Omit, so zero counts are written too: two skills alone give skill 2, mcp 0 and
// plugin 0.
constexpr auto kTallyFields =
    json::Fields(json::Field{"skill", &KindTally::skill}, json::Field{"mcp", &KindTally::mcp},
                 json::Field{"plugin", &KindTally::plugin});

// Rows without an Omit keep their key in each response, so a reader finds "ok" or "applied" even
// when false.
constexpr auto kResponseFields =
    json::Fields(json::Field{"ok", &Response::ok}, json::Field{"status", &Response::status},
                 json::Field{"op", &Response::op}, json::Field{"applied", &Response::applied},
                 json::Field{"source", &Response::source}, json::Field{"name", &Response::name, Omit::kEmpty},
                 json::Field{"kind", &Response::kind}, json::Field{"kinds", &Response::kinds},
                 json::Field{"scope", &Response::scope}, json::Field{"mode", &Response::mode},
                 json::Field{"planId", &Response::plan_id, Omit::kEmpty},
                 json::Field{"actions", &Response::actions, Omit::kNull},
                 json::Field{"warnings", &Response::warnings, Omit::kEmpty},
                 json::Field{"warningForms", &Response::warning_forms, Omit::kEmpty},
                 json::Field{"next", &Response::next, Omit::kEmpty});

}  // namespace

void to_json(Json& j, const Action& a) {
  json::Encode(j, a, kActionFields);
}
void to_json(Json& j, const KindTally& t) {
  json::Encode(j, t, kTallyFields);
}
// Json(r) finds this overload through the namespace of its argument, so it has to stay in the same
// namespace as Response.
void to_json(Json& j, const Response& r) {
  json::Encode(j, r, kResponseFields);
}

std::string responseText(const Response& r) {
  return MustMarshal(Json(r));
}

// Works on a copy, so the caller's own actions keep the cleared members. The table already leaves
// these out of the JSON; clearing them also keeps them from code that reads the returned actions
// directly.
std::vector<Action> publicActions(const std::vector<Action>& actions) {
  std::vector<Action> out = actions;
  for (Action& a : out) {
    a.entry.reset();
    a.skill.reset();
    a.disconnect = nullptr;
    a.content_digests.clear();
    a.secrets.clear();
    a.branch.clear();
  }
  return out;
}

// The set drops duplicates: skill, skill gives "skill", while skill, mcp gives "mixed". An empty
// list gives "".
std::string summarizeKind(const std::vector<Action>& actions) {
  std::set<std::string> kinds;
  for (const Action& a : actions) kinds.insert(a.kind);
  if (kinds.empty()) return "";
  return kinds.size() == 1 ? *kinds.begin() : "mixed";
}

// An action of another kind is counted nowhere, so the three counts can add up to less than the
// length of the list.
KindTally kindCounts(const std::vector<Action>& actions) {
  KindTally t;
  for (const Action& a : actions) {
    if (a.kind == "skill") ++t.skill;
    if (a.kind == "mcp") ++t.mcp;
    if (a.kind == "plugin") ++t.plugin;
  }
  return t;
}

// Each scope is compared with the first one. An empty scope counts as a value of its own: "global"
// and "" give "mixed", and a list whose scopes are all empty gives "", the same as an empty list.
std::string commonActionScope(const std::vector<Action>& actions) {
  if (actions.empty()) return "";
  for (const Action& a : actions) {
    if (a.scope != actions.front().scope) return "mixed";
  }
  return actions.front().scope;
}

}  // namespace kestrune::installsource
