// The records of a research task as its files hold them: the task's goal and success
// criteria, its progress counters, the directions tried, the findings and the
// heartbeats, plus the report of a validation. Each record is written with its keys
// in a fixed order and read as Go reads JSON into a struct: keys matched without
// regard to case, unknown keys ignored, missing keys left at their zero values, a
// value of the wrong type an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace kestrune::autoresearch {

// A list that was never filled is written as null, so these tell it from an empty one.
using OptionalStrings = std::optional<std::vector<std::string>>;

struct AllowedOperations {
  bool write = false;
  bool network = false;
  bool publish = false;

  bool operator==(const AllowedOperations&) const = default;
};

struct SuccessCriterion {
  std::string id;
  std::string description;
  bool required = false;
  // Finding identifiers linked to the criterion, in the order they were recorded.
  OptionalStrings evidence_ids;

  bool operator==(const SuccessCriterion&) const = default;
};

// "state/task_spec.json".
struct TaskDefinition {
  std::string task_id;
  std::string goal;
  OptionalStrings scope;
  OptionalStrings non_goals;
  AllowedOperations allowed_operations;
  std::vector<SuccessCriterion> success_criteria;

  bool operator==(const TaskDefinition&) const = default;
};

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusBlocked = "blocked";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusInvalid = "invalid";
inline constexpr std::string_view kStatusComplete = "complete";

// "state/progress.json".
struct Progress {
  std::string status;
  int64_t iteration = 0;
  std::string current_direction;
  int64_t stale_count = 0;
  int64_t pivot_count = 0;
  std::string blocked_reason;
  Time updated_at;

  bool operator==(const Progress&) const = default;
};

// An element of "state/directions_tried.json".
struct DirectionTried {
  std::string fingerprint;
  std::string summary;
  int64_t first_seen_iteration = 0;
  int64_t last_seen_iteration = 0;
  int64_t count = 0;

  bool operator==(const DirectionTried&) const = default;
};

// A line of "state/findings.jsonl". kind is one of "file", "test", "manual", "review",
// "command", "benchmark".
struct Finding {
  std::string id;
  std::string kind;
  std::string summary;
  std::string source;
  std::string command;             // left out when empty
  std::vector<std::string> paths;  // left out when empty
  bool accepted = false;
  Time created_at;

  bool operator==(const Finding&) const = default;
};

// A line of "logs/heartbeat.jsonl". status is one of "starting_turn", "turn_done",
// "warning".
struct Heartbeat {
  std::string status;
  int64_t iteration = 0;
  std::string message;  // left out when empty
  Time created_at;

  bool operator==(const Heartbeat&) const = default;
};

struct ValidationError {
  std::string file;
  std::string field;
  std::string error;

  bool operator==(const ValidationError&) const = default;
};

struct ValidationReport {
  bool valid = false;
  std::vector<ValidationError> errors;
};

void to_json(Json& j, const AllowedOperations& v);
void to_json(Json& j, const SuccessCriterion& v);
void to_json(Json& j, const TaskDefinition& v);
void to_json(Json& j, const Progress& v);
void to_json(Json& j, const DirectionTried& v);
void to_json(Json& j, const Finding& v);
void to_json(Json& j, const Heartbeat& v);
void to_json(Json& j, const ValidationError& v);
void to_json(Json& j, const ValidationReport& v);

// Decoders into a zero record.
Error FromJson(const Json& j, AllowedOperations* out);
Error FromJson(const Json& j, SuccessCriterion* out);
Error FromJson(const Json& j, TaskDefinition* out);
Error FromJson(const Json& j, Progress* out);
Error FromJson(const Json& j, DirectionTried* out);
Error FromJson(const Json& j, std::vector<DirectionTried>* out);
Error FromJson(const Json& j, Finding* out);
Error FromJson(const Json& j, Heartbeat* out);

// The errors as Go's %v prints a list of them: "[{file field error} {...}]".
std::string FormatValidationErrors(const std::vector<ValidationError>& errors);

}  // namespace kestrune::autoresearch
