// Read-only views over a research task: whether it may be declared complete, the
// figures the controller puts into each prompt, and the summaries of every task of a
// workspace. The operations are members of Store (store.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"

namespace kestrune::autoresearch {

struct ReadinessReport {
  // True only when missing_criteria, blocked_reason and errors are all empty.
  bool ready = false;
  // Required criteria without accepted evidence, in criterion order.
  std::vector<std::string> missing_criteria;
  std::string blocked_reason;
  // Validation problems as "file:field: error".
  std::vector<std::string> errors;
};

inline constexpr std::string_view kCriterionOpen = "open";
inline constexpr std::string_view kCriterionSatisfied = "satisfied";

struct CriterionSummary {
  std::string id;
  std::string description;
  bool required = false;
  // How many of the criterion's evidence identifiers name an accepted finding.
  int64_t evidence_count = 0;
  std::string status;  // "open" or "satisfied"
};

struct Summary {
  std::string task_id;
  std::string goal;
  std::string status;
  int64_t iteration = 0;
  std::string current_direction;
  int64_t stale_count = 0;
  int64_t pivot_count = 0;
  bool pivot_required = false;
  Time last_heartbeat_at;  // the zero time before the first heartbeat
  int64_t finding_count = 0;
  std::vector<CriterionSummary> open_criteria;
  std::string blocker;
  std::string task_path;
  std::string next_required_action;
};

inline constexpr std::string_view kActionResolveBlocker = "resolve blocker before continuing";
inline constexpr std::string_view kActionAskForInput = "ask for the smallest external input needed";
inline constexpr std::string_view kActionPivot = "make a structural pivot before continuing";
inline constexpr std::string_view kActionContinue = "continue with the next evidence-producing step";

void to_json(Json& j, const ReadinessReport& v);
void to_json(Json& j, const CriterionSummary& v);
void to_json(Json& j, const Summary& v);

}  // namespace kestrune::autoresearch
