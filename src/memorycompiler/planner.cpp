/*
 * Turns a goal and the loaded state into a canonical plan, and turns a plan into citations.
 * buildIRWithPolicy drives everything: drift control yields a corrected copy of the state, and
 * policy, nodes, strategies and constraints are all read from that copy. The add* helpers then
 * append to one shared PlannerIR, so their order matters: addSteps looks at what the earlier ones
 * left there. Text recognised by isCompilerFeedbackNoise is kept out of constraints, memory
 * references and noisy-pattern notes.
 */
#include "memorycompiler/planner.h"

#include <algorithm>

#include "base/strings.h"
#include "memorycompiler/analysis.h"
#include "memorycompiler/drift.h"
#include "memorycompiler/graph.h"
#include "memorycompiler/ranking.h"
#include "memorycompiler/strategies.h"
#include "memorycompiler/text.h"

namespace kestrune::memorycompiler::detail {
namespace {

constexpr size_t kMaxMemoryRefs = 5;
constexpr size_t kMaxAvailableStrategies = 3;

// Maps a mutation's change to the type of constraint it leaves in the plan. A change not named
// here, such as "change_decay", falls through to "reference".
std::string constraintTypeForChange(std::string_view change) {
  if (change == "decrease_k" || change == "decrease_weight" || change == "quarantine_pattern") return "avoid";
  if (change == "add_constraint" || change == "increase_weight") return "must_use";
  return "reference";
}

std::vector<Step> defaultPlan() {
  return {{"analyze", "Inspect the current task and verify the relevant source of truth."},
          {"execute", "Apply the highest-signal compatible strategy while respecting constraints."},
          {"validate", "Validate the outcome with direct evidence before finalizing."}};
}

// Constraints and memory references from the usable memory subgraph; stops once five
// references are listed.
void addMemoryNodes(PlannerIR& ir, const State& state, const Time& now) {
  for (const MemoryNode& node : usableSubgraphNodes(state.nodes, state.edges, now)) {
    // The constraint is taken before the reference test, so a node of lower quality can still
    // constrain the plan.
    if (node.constraint && !isCompilerFeedbackNoise(node.constraint->text)) {
      appendConstraint(ir.constraints, node.constraint->type, node.constraint->text, node.constraint->source);
    }
    // Tool results qualify whatever their quality label; other nodes must be high signal.
    bool referable = node.quality == kQualityHighSignal || node.type == "tool_result";
    if (referable && !isCompilerFeedbackNoise(node.content)) {
      ir.memory_references.push_back({node.id, node.content, node.quality, influenceForNode(node)});
      // Returning here also skips the constraints of the remaining nodes. With five referable
      // nodes ahead of it, a sixth node's constraint does not reach the plan from here.
      if (ir.memory_references.size() >= kMaxMemoryRefs) return;
    }
  }
}

void addRiskNotes(PlannerIR& ir, const State& state, const DriftReport& drift) {
  for (const std::string& failed : state.execution_state.failed_strategies) {
    if (!strings::TrimSpace(failed).empty()) ir.risk_notes.push_back("avoid previously failed strategy " + failed);
  }
  for (const noisyRefCount& n : sortedNoisyRefs(state.noisy_refs)) {
    // A pattern seen once is not reported; the second sighting makes it a risk note.
    if (n.count >= 2 && !isCompilerFeedbackNoise(n.ref)) {
      ir.risk_notes.push_back("quarantined noisy memory pattern " + n.ref);
    }
  }
  for (std::string& note : driftRiskNotes(drift)) ir.risk_notes.push_back(std::move(note));
}

// Walks the ranking from the top and lists up to three strategies. One with low success becomes a
// risk note and does not use up a slot, so a weak leader followed by three others still gives
// three entries. The walk ends at the third entry, so weak strategies ranked below it get no note.
void addAvailableStrategies(PlannerIR& ir, const std::vector<scoredStrategy>& ranked) {
  size_t listed = 0;
  for (const scoredStrategy& s : ranked) {
    if (lowSuccessStrategy(s.strategy)) {
      ir.risk_notes.push_back("avoid low-success strategy " + s.strategy.id);
      continue;
    }
    ir.available_strategies.push_back(
        {s.strategy.id, s.strategy.SuccessRate(), s.strategy.Samples(), s.score, s.reason});
    if (++listed >= kMaxAvailableStrategies) break;
  }
}

// Finds steps in three stages, each tried only while the list is empty: the selected strategy's
// plan, then the plan of the best scorer for the goal, then the generic plan. Call it after
// constraints, risk notes and available strategies are filled in, because they decide whether a
// plan is worth having.
void addSteps(PlannerIR& ir, std::string_view goal, const std::vector<Strategy>& strategies) {
  if (ir.strategy_selection) ir.execution_steps = strategyPlan(strategies, ir.strategy_selection->selected);
  if (ir.execution_steps.empty() && hasUsefulIR(ir)) {
    ir.execution_steps = strategyPlan(strategies, bestStrategyID(goal, strategies));
  }
  bool worth_planning = !ir.constraints.empty() || !ir.available_strategies.empty() || !ir.risk_notes.empty();
  if (ir.execution_steps.empty() && worth_planning) ir.execution_steps = defaultPlan();
}

}  // namespace

PlannedIR buildIRWithPolicy(std::string_view goal, std::string_view source_event, const State& loaded,
                            const Time& now) {
  DriftResult drift = applyDriftControl(now, "", loaded);
  // Everything below uses the drift-controlled state, not the loaded one. This is a reference into
  // drift, which therefore has to outlive it.
  const State& state = drift.state;
  PlannedIR out;
  out.policy = controlPolicyForState(state, drift.report);
  for (const MemoryNode& n : state.nodes) out.high_signal_nodes += n.quality == kQualityHighSignal ? 1 : 0;

  PlannerIR& ir = out.ir;
  ir.version = std::string(kIRVersion);
  ir.goal = std::string(goal);
  ir.source_event = std::string(source_event);
  ir.runtime_mode = "control";
  // The built-ins are added before ranking, so a state without learned strategies still has
  // candidates to select from.
  std::vector<Strategy> strategies = ensureBuiltInStrategies(state.strategies);
  std::vector<scoredStrategy> ranked = rankStrategies(goal, strategies);
  // The exploration percentage comes from the policy, so the policy must be computed before the
  // selection.
  ir.strategy_selection = selectStrategy(goal, ranked, out.policy.exploration_rate_percent);
  if (ir.strategy_selection->mode == "explore") ir.runtime_mode = "explore";

  for (const Constraint& c : state.execution_state.active_constraints) {
    if (!isCompilerFeedbackNoise(c.text)) appendConstraint(ir.constraints, c.type, c.text, c.source);
  }
  addRiskNotes(ir, state, drift.report);
  addMemoryNodes(ir, state, now);
  for (const CompilerMutation& m : state.mutations) {
    if (m.applied && !isCompilerFeedbackNoise(m.reason)) {
      appendConstraint(ir.constraints, constraintTypeForChange(m.change), m.reason, m.target);
    }
  }
  addAvailableStrategies(ir, ranked);
  addSteps(ir, goal, strategies);
  // Canonicalizing comes last because it reorders what the helpers appended: a low-success note
  // added after the failed-strategy notes can end up ahead of them.
  out.ir = canonicalizeIR(std::move(out.ir));
  return out;
}

std::string influenceForNode(const MemoryNode& node) {
  // An attached constraint takes precedence over the node type, so a tool result carrying an
  // "avoid" constraint is marked "avoid" and not "evidence", the value memoryCitationsForIR leaves
  // out.
  if (node.constraint) return node.constraint->type;
  if (node.type == "decision") return "decision_history";
  if (node.type == "tool_result") return "evidence";
  return "reference";
}

// The first strategy with a matching id wins. An unknown id and a strategy without steps both give
// an empty list, which addSteps treats alike as a reason to fall back.
std::vector<Step> strategyPlan(const std::vector<Strategy>& strategies, std::string_view id) {
  for (const Strategy& s : strategies) {
    if (s.id == id) return s.execution_plan;
  }
  return {};
}

std::vector<noisyRefCount> sortedNoisyRefs(const std::map<std::string, int64_t>& refs) {
  std::vector<noisyRefCount> out;
  for (const auto& [ref, count] : refs) out.push_back({ref, count});
  // Map keys are unique, so comparing the text settles every tie: {a:2, b:5, c:2} becomes b, a, c.
  std::stable_sort(out.begin(), out.end(), [](const noisyRefCount& a, const noisyRefCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.ref < b.ref;
  });
  return out;
}

std::vector<provider::MemoryCitation> memoryCitationsForIR(const PlannerIR& raw_ir) {
  constexpr size_t kMaxCitations = 5;
  // Works on a canonical copy, so the caller's IR is left as it was and may be passed in raw.
  PlannerIR ir = canonicalizeIR(raw_ir);
  std::vector<provider::MemoryCitation> out;
  auto add = [&](std::string_view id, std::string_view note, std::string_view kind) {
    provider::MemoryCitation c{.id = std::string(strings::TrimSpace(id)),
                               .source = "Memory v5",
                               .line_start = 0,
                               .line_end = 0,
                               .note = summarizeText(note, 180),
                               .kind = std::string(strings::TrimSpace(kind))};
    // The cap is shared and filled in call order: memory references first, then constraints, then
    // risk notes. Five references leave no room for the other two kinds.
    if (c.note.empty() || out.size() >= kMaxCitations) return;
    // A duplicate must match in every field; the same note under another id or kind is kept.
    if (std::find(out.begin(), out.end(), c) != out.end()) return;
    out.push_back(std::move(c));
  };
  for (const MemoryRef& r : ir.memory_references) {
    if (r.influence == "evidence") continue;
    std::string note = r.influence.empty() ? r.content : r.influence + ": " + r.content;
    if (!r.quality.empty()) note += " (" + r.quality + ")";
    add(r.id, note, "compiler_reference");
  }
  for (const Constraint& c : ir.constraints) {
    std::string note = c.type + ": " + c.text;
    if (!c.source.empty()) note += " [" + c.source + "]";
    add(c.source, note, "constraint");
  }
  for (const std::string& risk : ir.risk_notes) add("", "risk: " + risk, "risk_note");
  return out;
}

}  // namespace kestrune::memorycompiler::detail
