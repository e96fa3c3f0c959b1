// The private first-in-first-out queue of one persistent worker as it lies in its
// file "<worker id>.queue.json": the items, their states and limits, the rules every
// loaded and written queue passes, and the results of submissions and summaries.
// The operations on queues are WorkerStore's (worker_store.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/worker/worker_record.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace kestrune::agent {

// WorkerQueueState values. Only the head may be consuming or interrupted; an
// interrupted head pauses the queue until it is retried or cancelled.
inline constexpr std::string_view kQueuePending = "pending";
inline constexpr std::string_view kQueueConsuming = "consuming";
inline constexpr std::string_view kQueueInterrupted = "interrupted";

inline constexpr size_t kMaxWorkerQueueItems = 16;
inline constexpr size_t kMaxQueuedPromptBytes = 65536;
inline constexpr size_t kMaxQueuedDescriptionBytes = 512;
inline constexpr size_t kMaxQueuePromptBytes = 262144;  // sum over one queue

struct WorkerQueuedAssignment {
  std::string id;
  std::string submission_id;
  std::string prompt;
  std::string description;
  std::string state;
  int64_t attempts = 0;
  std::string run_token;  // set exactly while consuming
  Time created_at;
  Time updated_at;

  bool operator==(const WorkerQueuedAssignment&) const = default;
};

// The content of a queue file.
struct workerQueueFile {
  int64_t version = 1;
  std::string worker_id;
  std::vector<WorkerQueuedAssignment> items;  // head first
};

struct WorkerQueueSummary {
  bool available = false;
  int64_t depth = 0;
  int64_t pending = 0;
  int64_t consuming = 0;
  int64_t interrupted = 0;
  std::string head_item_id;
  std::string head_state;

  bool operator==(const WorkerQueueSummary&) const = default;
};

// What a submission did: exactly one of a reserved direct run (run_token set), a
// queued assignment (queued), or a recognised repeat (deduplicated, and queued too
// while the repeat still waits in the queue).
struct WorkerSubmission {
  PersistentWorker worker;
  std::string run_token;
  bool queued = false;
  WorkerQueuedAssignment queue_item;
  int64_t queue_position = 0;
  bool deduplicated = false;
};

void to_json(Json& j, const WorkerQueuedAssignment& v);
void to_json(Json& j, const workerQueueFile& v);
void to_json(Json& j, const WorkerQueueSummary& v);
Error FromJson(const Json& j, WorkerQueuedAssignment* out);
// Decodes over *out, so keys missing from the file keep the defaults given.
Error FromJson(const Json& j, workerQueueFile* out);

// The trimmed prompt and description, or "queued assignment prompt is required",
// "queued assignment prompt exceeds %d bytes", "queued assignment description
// exceeds %d bytes".
struct QueuedAssignmentText {
  std::string prompt;
  std::string description;
};
Result<QueuedAssignmentText> normalizeQueuedAssignmentText(std::string_view prompt,
                                                           std::string_view description);

// The first rule the items break, or success.
Error validateWorkerQueue(const std::vector<WorkerQueuedAssignment>& items);

// Index of the item with the trimmed id, or -1 (also for ids that are not well formed).
ptrdiff_t queuedAssignmentIndex(const std::vector<WorkerQueuedAssignment>& items, std::string_view id);

// Sum of the prompt lengths in bytes.
size_t queuedPromptBytes(const std::vector<WorkerQueuedAssignment>& items);

// "wq_20260101_120000_000000000_" and 16 hex digits of secure random bytes.
std::string newWorkerQueueID(const Clock& clock);
bool validWorkerQueueID(std::string_view id);

WorkerQueueSummary summarizeWorkerQueue(const std::vector<WorkerQueuedAssignment>& items);

}  // namespace kestrune::agent
