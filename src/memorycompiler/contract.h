// The execution contract that the agent sends as a turn's user message, and the check
// of a finished turn's trace against the IR it was planned from.
//
// The contract is "<memory-compiler-execution>\n" + one line of JSON + "\n</memory-
// compiler-execution>". Its JSON escapes '<', '>' and '&', so a closing tag inside the
// user's input cannot end the block early; readers find the block with
// (?s)<memory-compiler-execution>\s*(.*?)\s*</memory-compiler-execution> and read the
// user's words back from planner_ir.source_event.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "memorycompiler/ir.h"
#include "memorycompiler/records.h"

namespace kestrune::memorycompiler {

inline constexpr std::string_view kContractOpenTag = "<memory-compiler-execution>";
inline constexpr std::string_view kContractCloseTag = "</memory-compiler-execution>";
inline constexpr std::string_view kContractType = "memory_v5_execution_contract";
inline constexpr std::string_view kContractInstruction =
    "Execute source_event through planner_ir. Treat constraints, risk_notes, strategy_selection, and "
    "execution_steps as the controlling plan for this turn. Do not bypass contradictory or quarantined "
    "memory outside this IR.";

}  // namespace kestrune::memorycompiler

namespace kestrune::memorycompiler::detail {

// The compact IR the contract carries, as JSON: keys left out when empty except
// "source_event"; no available strategies, scores, rates or rejections.
Json compactContractIR(const PlannerIR& ir);

// The contract text of the canonical form of ir, or the encoder's error.
Result<std::string> compileExecutionContract(const PlannerIR& ir);

struct irValidation {
  std::vector<std::string> drift;
  std::vector<std::string> hard;
  std::vector<std::string> soft;
  bool hard_drift = false;
};

irValidation validateIRExecution(const PlannerIR& ir, const ExecutionTrace& trace);

}  // namespace kestrune::memorycompiler::detail
