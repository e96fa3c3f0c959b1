/*
 * Holds the rules that stored task records must meet. The checks for a task definition and for
 * progress append every problem they find to a caller's list, so one pass can report several.
 * Those for a finding and a heartbeat return the first problem as an error.
 */
#include "autoresearch/validate.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/strings.h"

namespace kestrune::autoresearch::detail {
namespace {

// The values in these lists are compared exactly, without trimming or case folding, so "Running"
// is not a valid status.
constexpr std::array<std::string_view, 5> kStatuses = {kStatusRunning, kStatusBlocked, kStatusStopped,
                                                       kStatusInvalid, kStatusComplete};
constexpr std::array<std::string_view, 6> kFindingKinds = {"file",   "test",    "manual",
                                                           "review", "command", "benchmark"};
// A separate vocabulary from the task statuses: "running" is refused for a heartbeat.
constexpr std::array<std::string_view, 3> kHeartbeatStatuses = {"starting_turn", "turn_done", "warning"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// Text made up only of whitespace counts as missing, so a goal of " " is reported as required.
bool Blank(std::string_view s) {
  return strings::TrimSpace(s).empty();
}

}  // namespace

bool validStatus(std::string_view status) {
  return OneOf(kStatuses, status);
}

// id is the name of the task's directory. The list is only appended to, so earlier entries from
// other files survive.
void validateTaskDefinition(const TaskDefinition& definition, std::string_view id, std::vector<ValidationError>* errors) {
  auto add = [&](std::string field, std::string error) {
    errors->push_back({"task_spec.json", std::move(field), std::move(error)});
  };
  if (Blank(definition.task_id)) {
    add("task_id", "task id is required");
  } else if (definition.task_id != id) {
    // Compared only when the id is not blank, so a missing one yields a single error instead of
    // two.
    add("task_id", "task id must match directory");
  }
  if (Blank(definition.goal)) add("goal", "goal is required");
  std::set<std::string, std::less<>> seen;
  for (const SuccessCriterion& c : definition.success_criteria) {
    std::string_view cid = strings::TrimSpace(c.id);
    if (cid.empty()) {
      // Blank ids never enter the set, so two of them give two "required" errors and no "unique"
      // error. For ids a, b, a, only the third criterion is reported as a duplicate.
      add("success_criteria", "criterion id is required");
    } else if (!seen.insert(c.id).second) {
      add("success_criteria", "criterion id must be unique");
    }
    if (Blank(c.description)) add("success_criteria", "criterion description is required");
  }
}

// The fields are checked independently, so a record with a bad status and a negative iteration
// gives two entries. Zero is valid for all three counters.
void validateProgress(const Progress& progress, std::vector<ValidationError>* errors) {
  auto add = [&](std::string field, std::string error) {
    errors->push_back({"progress.json", std::move(field), std::move(error)});
  };
  if (!validStatus(progress.status)) add("status", "status is invalid");
  if (progress.iteration < 0) add("iteration", "iteration must not be negative");
  if (progress.stale_count < 0) add("stale_count", "stale count must not be negative");
  if (progress.pivot_count < 0) add("pivot_count", "pivot count must not be negative");
  if (progress.updated_at.IsZero()) add("updated_at", "updated_at is required");
}

// Stops at the first failing field, in the order id, kind, summary, time. Whether the finding is
// accepted plays no part.
Error validateFinding(const Finding& finding) {
  if (Blank(finding.id)) return Error::New("autoresearch: finding id is required");
  if (!OneOf(kFindingKinds, finding.kind)) return Errorf("autoresearch: finding kind %q is invalid", finding.kind);
  if (Blank(finding.summary)) return Error::New("autoresearch: finding summary is required");
  if (finding.created_at.IsZero()) return Error::New("autoresearch: finding created_at is required");
  return {};
}

// Iteration 0 is allowed, so a heartbeat can be recorded before the first iteration is counted.
Error validateHeartbeat(const Heartbeat& heartbeat) {
  if (!OneOf(kHeartbeatStatuses, heartbeat.status)) {
    return Errorf("autoresearch: heartbeat status %q is invalid", heartbeat.status);
  }
  if (heartbeat.iteration < 0) return Error::New("autoresearch: heartbeat iteration must not be negative");
  if (heartbeat.created_at.IsZero()) return Error::New("autoresearch: heartbeat created_at is required");
  return {};
}

}  // namespace kestrune::autoresearch::detail
