// The planner IR of one turn and its canonical form: every IR that leaves the compiler
// is trimmed, defaulted, ordered, deduplicated and capped the same way, so the same
// plan always gives the same contract bytes. canonicalStrings and roundScore are the
// normal form of every list of texts and every score the compiler stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "memorycompiler/records.h"

namespace kestrune::memorycompiler {

inline constexpr std::string_view kIRVersion = "v5.9";

struct RejectedStrategy {
  std::string id;
  std::string reason;
  double score = 0;

  bool operator==(const RejectedStrategy&) const = default;
};

// The strategy selection of an IR.
struct StrategyPick {
  std::string selected;
  std::string reason;
  double score = 0;
  std::string mode;  // "control" or "explore"
  double exploration_rate = 0;
  std::vector<RejectedStrategy> rejected;

  bool operator==(const StrategyPick&) const = default;
};

struct StrategyRef {
  std::string id;
  double success_rate = 0;
  int64_t samples = 0;
  double score = 0;
  std::string reason;

  bool operator==(const StrategyRef&) const = default;
};

struct MemoryRef {
  std::string id;
  std::string content;
  std::string quality;
  std::string influence;

  bool operator==(const MemoryRef&) const = default;
};

struct PlannerIR {
  std::string version;
  std::string goal;
  std::string source_event;
  std::string runtime_mode;
  std::vector<Constraint> constraints;
  std::optional<StrategyPick> strategy_selection;  // always present once canonical
  std::vector<StrategyRef> available_strategies;
  std::vector<MemoryRef> memory_references;
  std::vector<Step> execution_steps;
  std::vector<std::string> risk_notes;

  bool operator==(const PlannerIR&) const = default;
};

void to_json(Json& j, const RejectedStrategy& v);
void to_json(Json& j, const StrategyPick& v);
void to_json(Json& j, const StrategyRef& v);
void to_json(Json& j, const MemoryRef& v);
void to_json(Json& j, const PlannerIR& v);

}  // namespace kestrune::memorycompiler

namespace kestrune::memorycompiler::detail {

PlannerIR canonicalizeIR(PlannerIR ir);
std::vector<Constraint> canonicalConstraints(const std::vector<Constraint>& in);
std::vector<StrategyRef> canonicalStrategyRefs(const std::vector<StrategyRef>& in);
std::vector<RejectedStrategy> canonicalRejectedStrategies(const std::vector<RejectedStrategy>& in);
std::vector<MemoryRef> canonicalMemoryRefs(const std::vector<MemoryRef>& in);
std::vector<Step> canonicalSteps(const std::vector<Step>& in);

// Trimmed, without empty texts and later repeats, sorted in byte order.
std::vector<std::string> canonicalStrings(const std::vector<std::string>& in);
// Four decimals, halves away from zero; magnitudes below 0.00005 become 0.
double roundScore(double x);
std::vector<std::string> limitStrings(std::vector<std::string> in, size_t n);
// canonicalStrings then limitStrings.
std::vector<std::string> canonicalLimited(const std::vector<std::string>& in, size_t n);

int64_t clampExplorationRatePercent(int64_t percent);
std::string selectedStrategy(const PlannerIR& ir);
// The identifiers of the IR's memory references, in order, leaving out blank ones.
std::vector<std::string> memoryRefIDs(const PlannerIR& ir);
// Whether the IR holds a constraint, a memory reference or a risk note.
bool hasUsefulIR(const PlannerIR& ir);

bool sameStepIDs(const std::vector<Step>& a, const std::vector<Step>& b);
bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace kestrune::memorycompiler::detail
