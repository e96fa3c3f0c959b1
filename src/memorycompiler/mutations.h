// Compiler mutations: small named changes proposed from a learning, in force at once
// in "testing" status, then accepted or rolled back by the quality of the next two
// traces that did not propose them. Merging drops duplicates, invalid targets and
// changes, and proposals inside the cool-down of an undecided one, and keeps 50.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "memorycompiler/policy.h"
#include "memorycompiler/records.h"

namespace kestrune::memorycompiler::detail {

std::vector<CompilerMutation> mutationsFromLearning(double baseline, const SystemLearning& learning, const Time& now);

struct MutationEvaluations {
  std::vector<CompilerMutation> mutations;
  std::vector<MutationEvaluation> evaluations;
};
MutationEvaluations evaluateMutations(std::vector<CompilerMutation> mutations, const ExecutionTrace& trace,
                                      const Time& now);

std::vector<CompilerMutation> mergeMutationsWithPolicy(const std::vector<CompilerMutation>& existing,
                                                       const std::vector<CompilerMutation>& proposed,
                                                       const controlPolicy& policy);

bool mutationFeedbackInCooldown(const std::vector<CompilerMutation>& list, std::chrono::nanoseconds cooldown,
                                const CompilerMutation& candidate);

bool validMutation(const CompilerMutation& m);

}  // namespace kestrune::memorycompiler::detail
