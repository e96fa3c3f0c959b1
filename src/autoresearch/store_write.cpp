// The writers of a task's files. Each runs under the task's lock and the file lock of
// its folder, so two writers of one task, in this process or in two, never interleave
// their read-change-write steps.
#include <fcntl.h>

#include <algorithm>

#include "autoresearch/store.h"
#include "autoresearch/task_files.h"
#include "autoresearch/task_id.h"
#include "autoresearch/validate.h"
#include "base/strings.h"
#include "fileutil/dir_lock.h"
#include "fileutil/os_error.h"

namespace kestrune::autoresearch {
namespace {

using detail::StoreDir;

// An empty or blank file is a task that has not recorded a direction yet.
Result<std::vector<DirectionTried>> loadDirections(const StoreDir& dir, const std::string& rel) {
  auto bytes = dir.ReadFile(rel);
  if (!bytes) return Fail(Errorf("read %s: %w", rel, bytes.error()));
  std::vector<DirectionTried> out;
  if (strings::TrimSpace(*bytes).empty()) return out;
  auto parsed = ParseJson(*bytes);
  if (!parsed) return Fail(Errorf("parse %s: %w", rel, parsed.error()));
  if (Error err = FromJson(*parsed, &out)) return Fail(Errorf("parse %s: %w", rel, err));
  return out;
}

// Counts a direction; whether it was seen before.
bool countDirection(std::vector<DirectionTried>& directions, const std::string& summary, int64_t iteration) {
  std::string fingerprint = detail::slugify(summary);
  for (DirectionTried& d : directions) {
    if (d.fingerprint != fingerprint) continue;
    d.count++;
    d.last_seen_iteration = iteration;
    return true;
  }
  directions.push_back({fingerprint, summary, iteration, iteration, 1});
  return false;
}

}  // namespace

struct Store::LockedTask {
  std::unique_lock<std::mutex> lock;
  StoreDir dir;
  fileutil::DirLock folder;
};

namespace {

// The file lock of the task's folder. An append makes the folder first (it would make
// it anyway); the other writers find nothing to lock in a missing one, and then fail
// reading the file they would change.
Result<fileutil::DirLock> lockTaskFolder(const StoreDir& dir, std::string_view id, bool make) {
  std::string rel = TRY(detail::taskRel(id));
  if (make) {
    if (Error err = dir.MkdirAll(rel, detail::kDirMode))
      return Fail(Errorf("autoresearch: create task dir: %w", err));
  }
  auto folder = dir.OpenFile(rel, O_RDONLY | O_DIRECTORY);
  if (!folder && fileutil::IsNotExist(folder.error())) return fileutil::DirLock();
  if (!folder) return Fail(Errorf("autoresearch: lock task %s: %w", id, folder.error()));
  auto lock = fileutil::DirLock::Acquire(std::move(*folder));
  if (!lock) return Fail(Errorf("autoresearch: lock task %s: %w", id, lock.error()));
  return lock;
}

}  // namespace

Result<Store::LockedTask> Store::openLocked(std::string_view id, bool appending) {
  TRY(detail::validateTaskID(id));
  auto lock = lockTask(id);
  StoreDir dir = TRY(detail::openTaskRoot(workspace_root_, id));
  fileutil::DirLock folder = TRY(lockTaskFolder(dir, id, appending));
  return LockedTask{std::move(lock), std::move(dir), std::move(folder)};
}

Error Store::AppendFinding(std::string_view id, const Finding& finding) {
  LockedTask task = TRY(openLocked(id, true));
  const StoreDir& dir = task.dir;
  TRY(detail::validateFinding(finding));
  return detail::appendJSONL(dir, TRY(detail::taskRel(id, {detail::kFindingsFile})), finding);
}

Error Store::RecordEvidence(std::string_view id, std::string_view criterion_id, const Finding& finding) {
  TRY(detail::validateTaskID(id));
  std::string_view criterion = strings::TrimSpace(criterion_id);
  if (criterion.empty()) return Error::New("autoresearch: criterion id is required");
  LockedTask task = TRY(openLocked(id, false));
  const StoreDir& dir = task.dir;
  TRY(detail::validateFinding(finding));
  TaskDefinition definition = TRY(detail::readTaskDefinition(dir, id));
  auto it = std::find_if(definition.success_criteria.begin(), definition.success_criteria.end(),
                         [&](const SuccessCriterion& c) { return c.id == criterion; });
  if (it == definition.success_criteria.end())
    return Errorf("autoresearch: criterion %q not found", criterion);
  if (!it->evidence_ids) it->evidence_ids.emplace();
  std::vector<std::string>& linked = *it->evidence_ids;
  if (std::find(linked.begin(), linked.end(), finding.id) == linked.end()) linked.push_back(finding.id);
  TRY(detail::writeJSONFile(dir, TRY(detail::taskRel(id, {detail::kTaskDefinitionFile})), definition));
  return detail::appendJSONL(dir, TRY(detail::taskRel(id, {detail::kFindingsFile})), finding);
}

Error Store::AppendHeartbeat(std::string_view id, const Heartbeat& heartbeat) {
  LockedTask task = TRY(openLocked(id, true));
  const StoreDir& dir = task.dir;
  TRY(detail::validateHeartbeat(heartbeat));
  return detail::appendJSONL(dir, TRY(detail::taskRel(id, {detail::kHeartbeatFile})), heartbeat);
}

Result<Progress> Store::RecordDirection(std::string_view id, const Direction& direction) {
  LockedTask task = TRY(openLocked(id, false));
  const StoreDir& dir = task.dir;
  std::string summary(strings::TrimSpace(direction.summary));
  if (summary.empty()) return Fail(Error::New("autoresearch: direction summary is required"));
  Time now = (direction.now.IsZero() ? clock_.Now() : direction.now).UTC();

  Progress progress = TRY(detail::readProgress(dir, id));
  progress.iteration++;
  progress.current_direction = summary;
  progress.updated_at = now;

  std::string directions_rel = TRY(detail::taskRel(id, {detail::kDirectionsFile}));
  std::vector<DirectionTried> directions = TRY(loadDirections(dir, directions_rel));
  bool seen = countDirection(directions, summary, progress.iteration);
  // Only a new direction that produced accepted evidence counts as progress; the
  // second stale iteration in a row asks for a pivot, once per stale run.
  if (!seen && !direction.accepted_evidence_ids.empty()) {
    progress.stale_count = 0;
  } else if (++progress.stale_count == 2) {
    progress.pivot_count++;
  }

  TRY(detail::writeJSONFile(dir, directions_rel, directions));
  TRY(detail::writeJSONFile(dir, TRY(detail::taskRel(id, {detail::kProgressFile})), progress));
  return progress;
}

Result<Progress> Store::UpdateProgress(std::string_view id, const ProgressPatch& patch) {
  LockedTask task = TRY(openLocked(id, false));
  const StoreDir& dir = task.dir;
  Progress progress = TRY(detail::readProgress(dir, id));
  if (patch.status) progress.status = strings::TrimSpace(*patch.status);
  if (patch.current_direction) progress.current_direction = strings::TrimSpace(*patch.current_direction);
  if (patch.blocked_reason) progress.blocked_reason = strings::TrimSpace(*patch.blocked_reason);
  progress.updated_at = clock_.Now().UTC();
  std::vector<ValidationError> errors;
  detail::validateProgress(progress, &errors);
  if (!errors.empty()) {
    return Fail(Errorf("autoresearch: invalid progress patch: %s", FormatValidationErrors(errors)));
  }
  TRY(detail::writeJSONFile(dir, TRY(detail::taskRel(id, {detail::kProgressFile})), progress));
  return progress;
}

}  // namespace kestrune::autoresearch
