/*
 * Maps queue items, queue files and summaries to their JSON keys and holds the rules a queue must
 * pass. Validation walks the items head first, hands each one to the helpers in the unnamed
 * namespace and stops at the first error. Submitted text is trimmed and measured here before it
 * becomes an item, and ids are made, checked and looked up by the same prefix. Nothing here opens
 * a file, takes a lock or keeps state between calls, so callers must guard the vectors they pass
 * in.
 */
#include "agent/worker/worker_queue_record.h"

#include <algorithm>

#include "agent/subagent/subagent_ref.h"
#include "base/json_table.h"
#include "base/strings.h"

namespace kestrune::agent {

using json::Field;
using enum json::Omit;

namespace {

// The blank test trims, but the size test counts the stored bytes as they are. A prompt of 65536
// bytes passes and one of 65537 fails, even if the extra byte is a space.
Error validateItemFields(const WorkerQueuedAssignment& item) {
  if (strings::TrimSpace(item.prompt).empty() || item.prompt.size() > kMaxQueuedPromptBytes) {
    return Errorf("queued assignment %q has an invalid prompt", item.id);
  }
  if (item.description.size() > kMaxQueuedDescriptionBytes) {
    return Errorf("queued assignment %q description is too large", item.id);
  }
  return {};
}

// Normalizes the id again and compares, so a stored id must already be in normal form. " s" is
// refused rather than trimmed, because the duplicate test in validateWorkerQueue compares ids byte
// for byte.
Error validateItemSubmission(const WorkerQueuedAssignment& item) {
  auto normal = normalizeWorkerSubmissionID(item.submission_id);
  if (!normal) return Errorf("queued assignment %q has invalid submission id: %w", item.id, normal.error());
  if (*normal != item.submission_id)
    return Errorf("queued assignment %q has a non-normalized submission id", item.id);
  return {};
}

// Ties the run token to the state and the state to the position. Any state but pending needs index
// 0, so a queue that passes has at most one item in a run or paused.
Error validateItemState(const WorkerQueuedAssignment& item, size_t index) {
  if (item.state == kQueuePending) {
    if (!item.run_token.empty()) return Errorf("queued assignment %q has a stale run token", item.id);
  } else if (item.state == kQueueConsuming) {
    if (index != 0) return Errorf("consuming assignment %q is not the FIFO head", item.id);
    if (strings::TrimSpace(item.run_token).empty())
      return Errorf("consuming assignment %q has no run token", item.id);
  } else if (item.state == kQueueInterrupted) {
    if (index != 0) return Errorf("interrupted assignment %q is not the FIFO head", item.id);
    if (!item.run_token.empty()) return Errorf("queued assignment %q has a stale run token", item.id);
  } else {
    return Errorf("queued assignment %q has invalid state %q", item.id, item.state);
  }
  return {};
}

}  // namespace

// Keys marked kEmpty are left out when the member is empty, so a pending item without a submission
// id writes neither submissionId nor runToken. attempts has no mark and is written even as 0.
constexpr auto kWorkerQueuedAssignmentFields = json::Fields(
    Field{"id", &WorkerQueuedAssignment::id},
    Field{"submissionId", &WorkerQueuedAssignment::submission_id, kEmpty},
    Field{"prompt", &WorkerQueuedAssignment::prompt},
    Field{"description", &WorkerQueuedAssignment::description, kEmpty},
    Field{"state", &WorkerQueuedAssignment::state}, Field{"attempts", &WorkerQueuedAssignment::attempts},
    Field{"runToken", &WorkerQueuedAssignment::run_token, kEmpty},
    Field{"createdAt", &WorkerQueuedAssignment::created_at},
    Field{"updatedAt", &WorkerQueuedAssignment::updated_at});
KESTRUNE_JSON_RECORD(WorkerQueuedAssignment, kWorkerQueuedAssignmentFields, "items")

constexpr auto kWorkerQueueFileFields =
    json::Fields(Field{"version", &workerQueueFile::version}, Field{"workerId", &workerQueueFile::worker_id},
                 Field{"items", &workerQueueFile::items});
void to_json(Json& j, const workerQueueFile& v) {
  json::Encode(j, v, kWorkerQueueFileFields);
}
Error FromJson(const Json& j, workerQueueFile* out) {
  // A null document is an empty queue, as Go leaves the value alone for it.
  if (j.is_null()) return {};
  return json::Decode(j, out, kWorkerQueueFileFields, "workerQueueFile");
}

// The counts have no omit mark: an empty queue still writes "depth":0, while headItemId and
// headState vanish.
constexpr auto kWorkerQueueSummaryFields = json::Fields(
    Field{"available", &WorkerQueueSummary::available}, Field{"depth", &WorkerQueueSummary::depth},
    Field{"pending", &WorkerQueueSummary::pending}, Field{"consuming", &WorkerQueueSummary::consuming},
    Field{"interrupted", &WorkerQueueSummary::interrupted},
    Field{"headItemId", &WorkerQueueSummary::head_item_id, kEmpty},
    Field{"headState", &WorkerQueueSummary::head_state, kEmpty});
void to_json(Json& j, const WorkerQueueSummary& v) {
  json::Encode(j, v, kWorkerQueueSummaryFields);
}

// Trims before measuring, so outer whitespace costs nothing: 65536 bytes with a space on each side
// pass. An empty description is allowed, an empty prompt is not.
Result<QueuedAssignmentText> normalizeQueuedAssignmentText(std::string_view prompt,
                                                           std::string_view description) {
  QueuedAssignmentText out{std::string(strings::TrimSpace(prompt)),
                           std::string(strings::TrimSpace(description))};
  if (out.prompt.empty()) return Fail(Error::New("queued assignment prompt is required"));
  if (out.prompt.size() > kMaxQueuedPromptBytes) {
    return Fail(Errorf("queued assignment prompt exceeds %d bytes", kMaxQueuedPromptBytes));
  }
  if (out.description.size() > kMaxQueuedDescriptionBytes) {
    return Fail(Errorf("queued assignment description exceeds %d bytes", kMaxQueuedDescriptionBytes));
  }
  return out;
}

// The first broken rule wins. The count message has no subject ("contains 17 assignments; maximum
// is 16"), so the caller has to put the name of the queue in front.
Error validateWorkerQueue(const std::vector<WorkerQueuedAssignment>& items) {
  if (items.size() > kMaxWorkerQueueItems) {
    return Errorf("contains %d assignments; maximum is %d", items.size(), kMaxWorkerQueueItems);
  }
  size_t prompt_bytes = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const WorkerQueuedAssignment& item = items[i];
    // Each item is compared with the ones before it. The count check above keeps this small: 16
    // items need at most 120 comparisons.
    auto earlier = items.begin() + static_cast<ptrdiff_t>(i);
    bool repeated_id = std::any_of(items.begin(), earlier, [&](const auto& e) { return e.id == item.id; });
    if (!validWorkerQueueID(item.id) || repeated_id)
      return Errorf("invalid or duplicate queued assignment id %q", item.id);
    TRY(validateItemFields(item));
    // Four prompts of 65536 bytes make exactly 262144 and pass; one more byte fails.
    // validateItemFields has already capped each prompt, so the sum cannot overflow.
    prompt_bytes += item.prompt.size();
    if (prompt_bytes > kMaxQueuePromptBytes)
      return Error::New("queued prompt bytes exceed the private queue limit");
    if (item.attempts < 0) return Errorf("queued assignment %q has invalid attempts", item.id);
    TRY(validateItemSubmission(item));
    // Items without a submission id are exempt, or two such items could not wait in the same
    // queue.
    if (!item.submission_id.empty() && std::any_of(items.begin(), earlier, [&](const auto& e) {
          return e.submission_id == item.submission_id;
        })) {
      return Errorf("duplicate queued submission id %q", item.submission_id);
    }
    TRY(validateItemState(item, i));
  }
  return {};
}

ptrdiff_t queuedAssignmentIndex(const std::vector<WorkerQueuedAssignment>& items, std::string_view id) {
  std::string_view trimmed = strings::TrimSpace(id);
  if (!validWorkerQueueID(trimmed)) return -1;
  // Ids are unique in a validated queue, so the first match is the only one.
  auto it = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.id == trimmed; });
  return it == items.end() ? -1 : it - items.begin();
}

size_t queuedPromptBytes(const std::vector<WorkerQueuedAssignment>& items) {
  size_t total = 0;
  for (const auto& item : items) total += item.prompt.size();
  return total;
}

// The 8 counts random bytes, which print as 16 hex digits. The prefix must stay the same as in
// validWorkerQueueID, or new ids would fail validation.
std::string newWorkerQueueID(const Clock& clock) {
  return newTimestampedID("wq_", 8, clock);
}

bool validWorkerQueueID(std::string_view id) {
  return validPrefixedID(id, "wq_");
}

WorkerQueueSummary summarizeWorkerQueue(const std::vector<WorkerQueuedAssignment>& items) {
  WorkerQueueSummary s;
  // Set even for an empty queue, which tells a computed summary from a default one.
  s.available = true;
  s.depth = static_cast<int64_t>(items.size());
  for (const auto& item : items) {
    // In a validated queue the three counts add up to depth; an unknown state would count in depth
    // alone.
    if (item.state == kQueuePending) ++s.pending;
    if (item.state == kQueueConsuming) ++s.consuming;
    if (item.state == kQueueInterrupted) ++s.interrupted;
  }
  if (!items.empty()) {
    s.head_item_id = items.front().id;
    s.head_state = items.front().state;
  }
  return s;
}

}  // namespace kestrune::agent
