// The research task store: every long-running research task of one workspace as a
// directory of JSON and JSON-lines files under ".kestrune/autoresearch", named by the
// task identifier. Whole files are replaced atomically, so readers take no lock and
// still never see half a file; writers of one task are serialised by that task's lock
// inside this Store and, across processes, by a file lock on the task's folder. A symbolic link planted in
// the workspace's ".kestrune" tree never leads a read or a write out of the store directory (store_dir.h).
// Every operation fails with an error that names the file or the identifier; nothing is retried.
//
//   auto store = NewStore(workspace_root);
//   CreateOptions opts;
//   opts.success_criteria = criteria;
//   Task task = TRY(store->CreateTask(goal, opts));
//   TRY(store->AppendHeartbeat(task.id, {"starting_turn", iteration, "", now}));
//   TRY(store->RecordEvidence(task.id, "verification", finding));
//   Progress p = TRY(store->RecordDirection(task.id, {"tried the cache", accepted_ids, now}));
//   ReadinessReport ready = TRY(store->Readiness(task.id));
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autoresearch/records.h"
#include "autoresearch/summary.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace kestrune::autoresearch {

struct Task {
  std::string id;
  std::string root;  // the task directory's full path
  TaskDefinition definition;
};

struct CreateOptions {
  const Clock* now = nullptr;  // the store's clock when absent
  OptionalStrings scope;
  OptionalStrings non_goals;
  AllowedOperations allowed_operations;
  std::vector<SuccessCriterion> success_criteria;
};

struct Direction {
  std::string summary;
  // Findings accepted during the iteration.
  std::vector<std::string> accepted_evidence_ids;
  Time now;  // zero means the store's clock
};

// An absent field leaves its value unchanged; present ones are trimmed.
struct ProgressPatch {
  std::optional<std::string> status;
  std::optional<std::string> current_direction;
  std::optional<std::string> blocked_reason;
};

// What a goal text names: task is set only when the named task loaded and validated.
struct ResumeResult {
  std::optional<Task> task;
  bool named = false;
  Error err;
};

class Store {
 public:
  // Creates nothing on disk; the workspace path is resolved through symbolic links
  // (kept as given when that fails). clock gives "now" where a caller gives no time.
  explicit Store(std::string_view workspace_root, const Clock& clock = SystemClock());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& workspace_root() const { return workspace_root_; }
  // The store directory: the workspace joined with ".kestrune" and "autoresearch".
  const std::string& root() const { return root_; }

  // A new task for the trimmed goal under a fresh identifier "YYYYMMDD-HHMMSS-slug"
  // (with "-2", "-3", ... when taken), reserved by making its directory exclusively.
  // A failure after the reservation leaves a partial task that ValidateTask reports.
  Result<Task> CreateTask(std::string_view goal, const CreateOptions& options = {});
  Result<Task> LoadTask(std::string_view id) const;
  // The task a goal text names by a ".kestrune/autoresearch/<id>" path in it.
  ResumeResult ResumeFromGoalText(std::string_view goal_text) const;
  // Collects the problems of the task's files; fails only for a bad identifier or
  // when the store directory cannot be opened.
  Result<ValidationReport> ValidateTask(std::string_view id) const;

  Error AppendFinding(std::string_view id, const Finding& finding);
  // Links the finding to the criterion (once) and appends it to the findings log.
  Error RecordEvidence(std::string_view id, std::string_view criterion_id, const Finding& finding);
  // Newest first; limit <= 0 means all.
  Result<std::vector<Finding>> Findings(std::string_view id, int limit) const;

  Error AppendHeartbeat(std::string_view id, const Heartbeat& heartbeat);
  // Oldest first, the last limit ones; limit <= 0 means all.
  Result<std::vector<Heartbeat>> Heartbeats(std::string_view id, int limit) const;
  // nullopt when the log is empty.
  Result<std::optional<Heartbeat>> LastHeartbeat(std::string_view id) const;

  // Starts a new iteration: counts the direction, tracks staleness and pivots.
  Result<Progress> RecordDirection(std::string_view id, const Direction& direction);
  // Refuses a patch whose result does not validate, writing nothing.
  Result<Progress> UpdateProgress(std::string_view id, const ProgressPatch& patch);

  // Whether the task may be declared complete (summary.cpp).
  Result<ReadinessReport> Readiness(std::string_view id) const;
  Result<autoresearch::Summary> Summary(std::string_view id) const;
  // Every task of the workspace, newest identifier first; an empty list without a store.
  Result<std::vector<autoresearch::Summary>> ListSummaries() const;

 private:
  std::unique_lock<std::mutex> lockTask(std::string_view id);
  // Validates id, takes its lock, opens the store directory and takes the file lock of
  // the task's folder (made first when appending), for the writers.
  struct LockedTask;
  Result<LockedTask> openLocked(std::string_view id, bool appending);
  std::string taskRoot(std::string_view id) const;

  std::string workspace_root_;
  std::string root_;
  const Clock& clock_;
  std::mutex mu_;  // guards task_locks_ only
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> task_locks_;
};

std::unique_ptr<Store> NewStore(std::string_view workspace_root, const Clock& clock = SystemClock());

}  // namespace kestrune::autoresearch
