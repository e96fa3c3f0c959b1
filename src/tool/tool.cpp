/*
 * Answers plan-mode questions through the run-time cast in As; a tool without the classifier stays
 * distinct from one that declares itself unsafe.
 */
#include "tool/tool.h"

namespace kestrune::tool {

PlanModeClass ClassifyPlanMode(const Tool& t) {
  const auto* classifier = As<PlanModeClassifier>(t);
  if (!classifier) return PlanModeClass::kNotDeclared;
  return classifier->PlanModeSafe() ? PlanModeClass::kSafe : PlanModeClass::kUnsafe;
}

bool UntrustedReadOnly(const Tool& t) {
  const auto* declarer = As<PlanModeUntrustedReadOnlyDeclarer>(t);
  return declarer && declarer->PlanModeUntrustedReadOnly();
}

}  // namespace kestrune::tool
