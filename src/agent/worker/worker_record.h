// The record of one persistent worker as it lies in its JSON file: its fields and
// keys, statuses, access levels, identifier forms, the normalisation of capability
// profiles and submission ids, and the rules every record passes before it is read
// or written. Where the files lie and how statuses change is worker_store.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/subagent/run_owner.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace kestrune::agent {

// WorkerStatus values.
inline constexpr std::string_view kWorkerIdle = "idle";
inline constexpr std::string_view kWorkerRunning = "running";
inline constexpr std::string_view kWorkerDone = "done";
inline constexpr std::string_view kWorkerFailed = "failed";
inline constexpr std::string_view kWorkerInterrupted = "interrupted";
inline constexpr std::string_view kWorkerArchived = "archived";

// WorkerAccess values; read-only is the default.
inline constexpr std::string_view kWorkerReadOnly = "read_only";
inline constexpr std::string_view kWorkerWriter = "writer";

inline constexpr size_t kMaxWorkerSubmissionIDBytes = 128;
inline constexpr size_t kMaxRecentWorkerSubmissions = 32;

struct WorkerCapabilityProfile {
  std::string access;
  std::vector<std::string> tools;
  int64_t max_steps = 0;  // step limit of one run; 0 = not set
  std::string model;
  std::string effort;

  bool operator==(const WorkerCapabilityProfile&) const = default;
};

struct PersistentWorker {
  int64_t version = 0;
  std::string id;
  std::string owner_session;
  std::string label;
  std::string role;
  std::string workspace_root;
  std::string status;
  WorkerCapabilityProfile capability;
  std::string transcript_ref;
  std::string active_job_id;
  std::string active_run_token;
  std::string active_submission_id;
  // The process that began the run in progress, so that the start-up repair
  // interrupts only runs whose process has ended.
  RunOwner active_run_owner;
  std::vector<std::string> recent_submission_ids;  // oldest first
  std::string last_task_description;
  Time created_at;
  Time updated_at;

  bool operator==(const PersistentWorker&) const = default;
};

// What creating a worker takes.
struct WorkerCreateRequest {
  std::string owner_session;
  std::string label;
  std::string role;
  std::string workspace_root;
  WorkerCapabilityProfile capability;
};

void to_json(Json& j, const WorkerCapabilityProfile& v);
void to_json(Json& j, const PersistentWorker& v);
// Go's decoding into the record: keys matched case-insensitively, unknown keys
// ignored, absent keys leave the field as it was.
Error FromJson(const Json& j, WorkerCapabilityProfile* out);
Error FromJson(const Json& j, PersistentWorker* out);

// Empty access becomes read-only; tools are trimmed, blanks and repeats dropped and
// sorted; model and effort trimmed. Errors: "unsupported worker access %q",
// "worker max steps cannot be negative".
Result<WorkerCapabilityProfile> normalizeWorkerCapability(std::string_view access,
                                                          const std::vector<std::string>& tools,
                                                          int64_t max_steps, std::string_view model,
                                                          std::string_view effort);

// The trimmed id (empty means none), or "worker submission id exceeds %d bytes" /
// "worker submission id contains control characters".
Result<std::string> normalizeWorkerSubmissionID(std::string_view id);

// Moves id to the end of the record's recent list, keeping the newest 32; an id that
// is empty or does not normalise changes nothing.
void rememberWorkerSubmission(PersistentWorker& worker, std::string_view id);

// The first rule the record breaks, or success.
Error validatePersistentWorker(const PersistentWorker& worker);

// "wk_20260101_120000_000000000_" and 16 hex digits of secure random bytes.
std::string newWorkerID(const Clock& clock);
// 32 hex digits of 16 secure random bytes.
std::string newWorkerRunToken();
bool validWorkerID(std::string_view id);

// prefix followed by at least one ASCII letter, digit, '_' or '-'.
bool validPrefixedID(std::string_view id, std::string_view prefix);

}  // namespace kestrune::agent
