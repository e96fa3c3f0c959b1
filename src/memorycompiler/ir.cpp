/*
 * Brings a planner IR into one normal form and maps its types to JSON through field tables.
 * canonicalizeIR is the centre: it passes each list to its own helper, which trims the texts and
 * drops entries lacking a required one, and the helpers that handle scores round them before
 * sorting. The remaining functions query or compare IR parts, and they trim for themselves where
 * needed, so they also accept input that has not been canonicalized. No state is shared between
 * calls.
 */
#include "memorycompiler/ir.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "base/json_table.h"
#include "base/strings.h"
#include "memorycompiler/text.h"

namespace kestrune::memorycompiler {

using json::Field;
using enum json::Omit;

constexpr auto kRejectedStrategyFields =
    json::Fields(Field{"id", &RejectedStrategy::id}, Field{"reason", &RejectedStrategy::reason},
                 Field{"score", &RejectedStrategy::score});
void to_json(Json& j, const RejectedStrategy& v) {
  json::Encode(j, v, kRejectedStrategyFields);
}

// The strings are the keys of the JSON contract, separate from the member names: renaming a member
// leaves the output alone, while changing a string changes it for readers.
constexpr auto kStrategyPickFields = json::Fields(
    Field{"selected", &StrategyPick::selected}, Field{"reason", &StrategyPick::reason},
    Field{"score", &StrategyPick::score}, Field{"mode", &StrategyPick::mode},
    Field{"exploration_rate", &StrategyPick::exploration_rate}, Field{"rejected", &StrategyPick::rejected});
void to_json(Json& j, const StrategyPick& v) {
  json::Encode(j, v, kStrategyPickFields);
}

// Just score and reason carry an omit rule here. In kRejectedStrategyFields the same two members
// have none, so the two tables are not interchangeable.
constexpr auto kStrategyRefFields =
    json::Fields(Field{"id", &StrategyRef::id}, Field{"success_rate", &StrategyRef::success_rate},
                 Field{"samples", &StrategyRef::samples}, Field{"score", &StrategyRef::score, kZero},
                 Field{"reason", &StrategyRef::reason, kEmpty});
void to_json(Json& j, const StrategyRef& v) {
  json::Encode(j, v, kStrategyRefFields);
}

constexpr auto kMemoryRefFields = json::Fields(
    Field{"id", &MemoryRef::id}, Field{"content", &MemoryRef::content},
    Field{"quality", &MemoryRef::quality, kEmpty}, Field{"influence", &MemoryRef::influence, kEmpty});
void to_json(Json& j, const MemoryRef& v) {
  json::Encode(j, v, kMemoryRefFields);
}

// A new PlannerIR member needs an entry here to reach the JSON, and a step in canonicalizeIR if
// its form can vary.
constexpr auto kPlannerIRFields = json::Fields(
    Field{"version", &PlannerIR::version}, Field{"goal", &PlannerIR::goal},
    Field{"source_event", &PlannerIR::source_event}, Field{"runtime_mode", &PlannerIR::runtime_mode},
    Field{"constraints", &PlannerIR::constraints},
    Field{"strategy_selection", &PlannerIR::strategy_selection},
    Field{"available_strategies", &PlannerIR::available_strategies},
    Field{"memory_references", &PlannerIR::memory_references},
    Field{"execution_steps", &PlannerIR::execution_steps}, Field{"risk_notes", &PlannerIR::risk_notes});
void to_json(Json& j, const PlannerIR& v) {
  json::Encode(j, v, kPlannerIRFields);
}

}  // namespace kestrune::memorycompiler

namespace kestrune::memorycompiler::detail {
namespace {

std::string orDefault(std::string_view s, std::string_view fallback) {
  std::string t = strings::Trimmed(s);
  return t.empty() ? std::string(fallback) : t;
}

double canonicalExplorationRate(double rate) {
  auto percent = static_cast<int64_t>(std::round(rate * 100));
  // Zero, negative and tiny rates mean the default of 10 percent, and this must come before the
  // clamp, which would turn them into 3. So 0.004 rounds to 0 percent and gives 0.1, while 0.01
  // gives 1 percent, is raised to 3 and returns 0.03; 0.5 is cut to 0.12.
  if (percent <= 0) percent = 10;
  return static_cast<double>(clampExplorationRatePercent(percent)) / 100;
}

// These values must already be in canonical form, since canonicalizeIR returns right after using
// them and does not normalize them.
StrategyPick defaultPick() {
  return StrategyPick{.selected = "general",
                      .reason = "default strategy",
                      .score = 0,
                      .mode = "control",
                      .exploration_rate = 0.1,
                      .rejected = {}};
}

}  // namespace

double roundScore(double x) {
  // Without this branch a small negative such as -0.00003 would round to negative zero, which
  // compares equal to 0 but can be printed with a minus sign and so change the output bytes.
  if (x > -0.00005 && x < 0.00005) return 0;
  return std::round(x * 10000) / 10000;
}

int64_t clampExplorationRatePercent(int64_t percent) {
  // Both ends are inclusive: 2 becomes 3, 12 stays and 40 becomes 12.
  return std::clamp<int64_t>(percent, 3, 12);
}

std::vector<std::string> canonicalStrings(const std::vector<std::string>& in) {
  // The set does the sorting and the removal of repeats in one go; trimming first makes "a" and "a
  // " the same entry.
  std::set<std::string> seen;
  for (const std::string& s : in) {
    std::string t = strings::Trimmed(s);
    if (!t.empty()) seen.insert(std::move(t));
  }
  return {seen.begin(), seen.end()};
}

std::vector<std::string> limitStrings(std::vector<std::string> in, size_t n) {
  if (in.size() > n) in.resize(n);
  return in;
}

std::vector<std::string> canonicalLimited(const std::vector<std::string>& in, size_t n) {
  // The cut follows the sort, so the entries first in byte order survive and not those given
  // first: b, a, b with n = 1 yields a.
  return limitStrings(canonicalStrings(in), n);
}

std::vector<Constraint> canonicalConstraints(const std::vector<Constraint>& in) {
  std::vector<Constraint> out;
  for (const Constraint& c : in) {
    Constraint t{strings::Trimmed(c.type), strings::Trimmed(c.text), strings::Trimmed(c.source)};
    if (t.type.empty() || t.text.empty()) continue;
    out.push_back(std::move(t));
  }
  // The key covers type, source and text, so equal constraints end up side by side. std::unique
  // removes just adjacent repeats and depends on this order. The same text from two sources gives
  // two different keys.
  auto key = [](const Constraint& c) { return std::tie(c.type, c.source, c.text); };
  std::stable_sort(out.begin(), out.end(),
                   [&](const Constraint& a, const Constraint& b) { return key(a) < key(b); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<StrategyRef> canonicalStrategyRefs(const std::vector<StrategyRef>& in) {
  std::vector<StrategyRef> out;
  for (const StrategyRef& r : in) {
    StrategyRef t = r;
    t.id = strings::Trimmed(r.id);
    t.reason = strings::Trimmed(r.reason);
    if (t.id.empty()) continue;
    // Rounding before the sort lets scores that differ past the fourth decimal tie and fall back
    // to the id: 0.50001 and 0.50004 both become 0.5. Sorting on raw values would leave an order
    // that the rounded output does not explain.
    t.success_rate = roundScore(r.success_rate);
    t.score = roundScore(r.score);
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(), [](const StrategyRef& a, const StrategyRef& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  });
  // Entries with the same id are not merged; if their scores tie as well, the stable sort leaves
  // them in input order.
  return out;
}

std::vector<RejectedStrategy> canonicalRejectedStrategies(const std::vector<RejectedStrategy>& in) {
  std::vector<RejectedStrategy> out;
  for (const RejectedStrategy& r : in) {
    RejectedStrategy t{strings::Trimmed(r.id), strings::Trimmed(r.reason), roundScore(r.score)};
    // An empty reason is accepted; the id alone is required.
    if (t.id.empty()) continue;
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(), [](const RejectedStrategy& a, const RejectedStrategy& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  });
  return out;
}

std::vector<MemoryRef> canonicalMemoryRefs(const std::vector<MemoryRef>& in) {
  std::vector<MemoryRef> out;
  for (const MemoryRef& r : in) {
    MemoryRef t{strings::Trimmed(r.id), strings::Trimmed(r.content), strings::Trimmed(r.quality), strings::Trimmed(r.influence)};
    if (t.id.empty() || t.content.empty()) continue;
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(), [](const MemoryRef& a, const MemoryRef& b) {
    return std::tie(a.influence, a.id) < std::tie(b.influence, b.id);
  });
  // The cap comes after the sort, so the survivors are chosen by influence text and then id, not
  // by input position. An empty influence sorts first and is thus kept ahead of the others.
  if (out.size() > 5) out.resize(5);
  return out;
}

std::vector<Step> canonicalSteps(const std::vector<Step>& in) {
  std::vector<Step> out;
  for (const Step& s : in) {
    Step t{strings::Trimmed(s.id), strings::Trimmed(s.action)};
    if (t.id.empty() || t.action.empty()) continue;
    out.push_back(std::move(t));
  }
  // Steps are a sequence, so they keep their input order, and repeats stay in.
  return out;
}

PlannerIR canonicalizeIR(PlannerIR ir) {
  ir.version = orDefault(ir.version, kIRVersion);
  ir.goal = summarizeGoal(ir.goal);
  ir.source_event = strings::Trimmed(ir.source_event);
  ir.runtime_mode = orDefault(ir.runtime_mode, "control");
  ir.constraints = canonicalConstraints(ir.constraints);
  ir.available_strategies = canonicalStrategyRefs(ir.available_strategies);
  ir.memory_references = canonicalMemoryRefs(ir.memory_references);
  ir.execution_steps = canonicalSteps(ir.execution_steps);
  ir.risk_notes = canonicalStrings(ir.risk_notes);
  // An absent selection gets the default pick and ends the work early; past this point the
  // optional holds a value, which makes the dereference below valid.
  if (!ir.strategy_selection) {
    ir.strategy_selection = defaultPick();
    return ir;
  }
  StrategyPick& pick = *ir.strategy_selection;
  pick.selected = orDefault(pick.selected, "general");
  pick.reason = strings::Trimmed(pick.reason);
  pick.score = roundScore(pick.score);
  pick.mode = orDefault(pick.mode, "control");
  // Even a selection that never set its rate leaves with a usable one, because the 0 default of
  // the field is turned into 0.1.
  pick.exploration_rate = canonicalExplorationRate(pick.exploration_rate);
  pick.rejected = canonicalRejectedStrategies(pick.rejected);
  return ir;
}

std::string selectedStrategy(const PlannerIR& ir) {
  if (ir.strategy_selection) {
    std::string s = strings::Trimmed(ir.strategy_selection->selected);
    if (!s.empty()) return s;
  }
  return "general";
}

std::vector<std::string> memoryRefIDs(const PlannerIR& ir) {
  std::vector<std::string> ids;
  for (const MemoryRef& r : ir.memory_references) {
    // Blank ids are skipped, but the others are returned untrimmed, so they match the canonical
    // ids just when the IR has been canonicalized.
    if (!strings::TrimSpace(r.id).empty()) ids.push_back(r.id);
  }
  return ids;
}

bool hasUsefulIR(const PlannerIR& ir) {
  // Goal, steps and strategies do not count. The test looks at list sizes alone, so a blank risk
  // note counts until canonicalizeIR has dropped it.
  return !ir.constraints.empty() || !ir.memory_references.empty() || !ir.risk_notes.empty();
}

// Position matters and actions are ignored: two plans with the same ids in the same order are
// equal even if a step's action text changed.
bool sameStepIDs(const std::vector<Step>& a, const std::vector<Step>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (strings::TrimSpace(a[i].id) != strings::TrimSpace(b[i].id)) return false;
  }
  return true;
}

bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Order, repeats, blanks and outer whitespace make no difference, so a list of blanks equals an
  // empty one.
  return canonicalStrings(a) == canonicalStrings(b);
}

}  // namespace kestrune::memorycompiler::detail
