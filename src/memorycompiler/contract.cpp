/*
 * Turns a planner IR into the tagged text block for the agent and afterwards compares the finished
 * trace with that IR. Both directions canonicalise the IR first, so the trace is checked against
 * the same cleaned and capped lists that the contract carried. Findings are split into hard ones,
 * which set a flag, and soft ones, which are only reported.
 */
#include "memorycompiler/contract.h"

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::memorycompiler::detail {

Json compactContractIR(const PlannerIR& ir) {
  Json j = Json::object();
  PutString(j, "version", ir.version);
  PutString(j, "goal", ir.goal);
  j["source_event"] = ir.source_event;
  PutString(j, "runtime_mode", ir.runtime_mode);
  PutList(j, "constraints", ir.constraints);
  if (ir.strategy_selection) {
    Json pick = Json::object();
    pick["selected"] = ir.strategy_selection->selected;
    PutString(pick, "reason", ir.strategy_selection->reason);
    PutString(pick, "mode", ir.strategy_selection->mode);
    j["strategy_selection"] = std::move(pick);
  }
  PutList(j, "memory_references", ir.memory_references);
  PutList(j, "execution_steps", ir.execution_steps);
  PutList(j, "risk_notes", ir.risk_notes);
  return j;
}

Result<std::string> compileExecutionContract(const PlannerIR& ir) {
  Json payload = Json::object();
  payload["type"] = kContractType;
  payload["instruction"] = kContractInstruction;
  payload["planner_ir"] = compactContractIR(canonicalizeIR(ir));
  std::string encoded = TRY(Marshal(payload));
  return std::string(kContractOpenTag) + "\n" + encoded + "\n" + std::string(kContractCloseTag);
}

// Takes the raw IR, so callers need not canonicalise it. Strategy and memory mismatches are hard;
// differing steps and too many tool calls are soft.
irValidation validateIRExecution(const PlannerIR& raw_ir, const ExecutionTrace& trace) {
  PlannerIR ir = canonicalizeIR(raw_ir);
  std::vector<std::string> hard;
  std::vector<std::string> soft;
  bool hard_drift = false;
  auto addHard = [&](std::string_view finding) {
    std::string t(strings::TrimSpace(finding));
    if (t.empty()) return;
    hard.push_back(std::move(t));
    hard_drift = true;
  };
  auto addSoft = [&](std::string_view finding) {
    std::string t(strings::TrimSpace(finding));
    if (!t.empty()) soft.push_back(std::move(t));
  };

  std::string selected = selectedStrategy(ir);
  // "general" leaves the choice open and is not checked. Otherwise the first strategy in the trace
  // has to match exactly; the loop below only finds a non-blank name for the message.
  if (selected != "general" && (trace.strategy_used.empty() || trace.strategy_used.front() != selected)) {
    std::string used;
    for (const std::string& s : trace.strategy_used) {
      if (!strings::TrimSpace(s).empty()) {
        used = s;
        break;
      }
    }
    addHard("selected strategy drift: IR=" + selected + " trace=" + used);
  }
  if (!sameStepIDs(ir.execution_steps, trace.steps)) addSoft("execution steps varied from planner IR");
  if (!sameStringSet(memoryRefIDs(ir), trace.memory_used)) addHard("memory references drifted from planner IR");
  auto steps = static_cast<int64_t>(ir.execution_steps.size());
  int64_t calls = trace.cost.tool_calls;
  // Three steps allow 6 calls and the 7th is reported. With one step, 5 calls exceed 1 + 3 but
  // stay below the floor of 6.
  if (steps > 0 && calls > steps + 3 && calls >= 6) {
    addSoft(Sprintf("tool calls exceeded IR step budget: steps=%d tool_calls=%d", steps, calls));
  }

  irValidation v;
  v.hard = canonicalLimited(hard, 5);
  v.soft = canonicalLimited(soft, 5);
  // Hard and soft findings are merged, then limited to five again.
  std::vector<std::string> all = v.hard;
  all.insert(all.end(), v.soft.begin(), v.soft.end());
  v.drift = canonicalLimited(all, 5);
  v.hard_drift = hard_drift;
  return v;
}

}  // namespace kestrune::memorycompiler::detail
