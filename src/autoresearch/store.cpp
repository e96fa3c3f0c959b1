/*
 * Creates research tasks on disk and loads, resumes and validates them. Creation trims the goal,
 * makes and opens the store directory, reserves a name in it, then writes the definition, the
 * first progress record and four empty files. Loading and validation open the store directory
 * again for each call and reach files by names relative to it. Resuming from a goal text chains
 * the two: a task is handed out only once it has loaded and its report holds no errors.
 */
#include "autoresearch/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "autoresearch/task_files.h"
#include "autoresearch/task_id.h"
#include "autoresearch/validate.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/os_error.h"

namespace kestrune::autoresearch {
namespace {

using detail::StoreDir;

// A workspace that does not exist yet cannot be resolved. Its path is kept because CreateTask can
// still make the directory later.
std::string ResolveWorkspace(std::string_view workspace_root) {
  auto resolved = filepath::EvalSymlinks(workspace_root);
  return resolved ? *resolved : std::string(workspace_root);
}

// Reserves the first free name of base, base-2, base-3, ... by making its directory:
// mkdir fails on any existing name, so two creations never share a task directory.
Result<std::string> reserveTaskID(const StoreDir& dir, const Time& now, std::string_view goal) {
  // The loop ends when a mkdir succeeds or fails for a reason other than a taken name. With base
  // and base-2 taken, n goes from 2 to 3 and base-3 is the third name tried.
  const std::string base = detail::taskIDBase(now, goal);
  std::string candidate = base;
  for (int n = 2;; ++n) {
    std::string rel = TRY(detail::taskRel(candidate));
    Error err = dir.Mkdir(rel, detail::kDirMode);
    if (!err) return candidate;
    if (!fileutil::IsExist(err)) return Fail(Errorf("autoresearch: reserve task id %s: %w", candidate, err));
    candidate = Sprintf("%s-%d", base, n);
  }
}

// Fills the directory that reserveTaskID has just made. The two folders come first because the
// files below are created inside them.
Error initializeTaskFiles(const StoreDir& dir, const std::string& id, const TaskDefinition& definition, const Time& now) {
  if (Error err = dir.MkdirAll(TRY(detail::taskRel(id, {"state"})), detail::kDirMode)) {
    return Errorf("autoresearch: create state dir: %w", err);
  }
  if (Error err = dir.MkdirAll(TRY(detail::taskRel(id, {"logs"})), detail::kDirMode)) {
    return Errorf("autoresearch: create logs dir: %w", err);
  }
  TRY(detail::writeJSONFile(dir, TRY(detail::taskRel(id, {detail::kTaskDefinitionFile})), definition));
  Progress progress;
  progress.status = kStatusRunning;
  progress.updated_at = now;
  TRY(detail::writeJSONFile(dir, TRY(detail::taskRel(id, {detail::kProgressFile})), progress));
  for (std::string_view file : {detail::kDirectionsFile, detail::kFindingsFile, detail::kIterationLogFile,
                                detail::kHeartbeatFile}) {
    std::string rel = TRY(detail::taskRel(id, {file}));
    // Creates the file at zero bytes, with no JSON in it, not even an empty list. O_NONBLOCK makes
    // the open fail on a FIFO without a reader, where it would otherwise wait.
    auto created = dir.OpenFile(rel, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, detail::kFileMode);
    Error err = created ? created->Close() : created.error();
    if (err) return Errorf("autoresearch: initialize %s: %w", rel, err);
  }
  return {};
}

}  // namespace

// root_ is built from workspace_root_, so workspace_root_ must stay declared before it in the
// class. The clock is held by reference and must outlive the store.
Store::Store(std::string_view workspace_root, const Clock& clock)
    : workspace_root_(ResolveWorkspace(workspace_root)),
      root_(filepath::Join(workspace_root_, ".kestrune", "autoresearch")),
      clock_(clock) {}

std::unique_ptr<Store> NewStore(std::string_view workspace_root, const Clock& clock) {
  return std::make_unique<Store>(workspace_root, clock);
}

// mu_ is released before the wait on the task's own mutex, so a writer waiting for one task does
// not hold up writers of another. The raw pointer stays good because inserting into the map does
// not move the mutex; erasing an entry while it is in use would leave the pointer dangling.
std::unique_lock<std::mutex> Store::lockTask(std::string_view id) {
  std::mutex* task_mu;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = task_locks_.find(id);
    if (it == task_locks_.end()) it = task_locks_.emplace(std::string(id), std::make_unique<std::mutex>()).first;
    task_mu = it->second.get();
  }
  return std::unique_lock<std::mutex>(*task_mu);
}

std::string Store::taskRoot(std::string_view id) const {
  return filepath::Join(root_, id);
}

Result<Task> Store::CreateTask(std::string_view goal, const CreateOptions& options) {
  std::string trimmed(strings::TrimSpace(goal));
  if (trimmed.empty()) return Fail(Error::New("autoresearch: goal is required"));
  // One reading of the clock serves both the identifier and updated_at, so the two agree.
  Time now = (options.now ? options.now->Now() : clock_.Now()).UTC();
  // Open only walks existing directories, so Make has to run first.
  if (Error err = StoreDir::Make(workspace_root_)) return Fail(Errorf("autoresearch: create root dir: %w", err));
  auto dir = StoreDir::Open(workspace_root_);
  if (!dir) return Fail(Errorf("autoresearch: open root dir: %w", dir.error()));
  std::string id = TRY(reserveTaskID(*dir, now, trimmed));
  // The definition carries the reserved identifier, suffix included, since validation compares it
  // with the directory name.
  TaskDefinition definition{.task_id = id,
                .goal = trimmed,
                .scope = options.scope,
                .non_goals = options.non_goals,
                .allowed_operations = options.allowed_operations,
                .success_criteria = options.success_criteria};
  TRY(initializeTaskFiles(*dir, id, definition, now));
  return Task{id, taskRoot(id), std::move(definition)};
}

// Parses the definition only: a task with a damaged progress record or a missing log still loads,
// and ValidateTask is what reports it.
Result<Task> Store::LoadTask(std::string_view id) const {
  StoreDir dir = TRY(detail::openTaskRoot(workspace_root_, id));
  std::string rel = TRY(detail::taskRel(id));
  auto st = dir.Lstat(rel);
  if (!st && fileutil::IsNotExist(st.error())) return Fail(Errorf("autoresearch: task %s not found", id));
  if (!st) return Fail(Errorf("autoresearch: stat task %s: %w", id, st.error()));
  if (S_ISLNK(st->st_mode)) return Fail(Errorf("autoresearch: task %s is a symlink", id));
  if (!S_ISDIR(st->st_mode)) return Fail(Errorf("autoresearch: task %s is not a directory", id));
  TaskDefinition definition = TRY(detail::readTaskDefinition(dir, id));
  return Task{std::string(id), taskRoot(id), std::move(definition)};
}

// named stays true on failure, which lets a caller tell a text without a task path from one whose
// task cannot be used.
ResumeResult Store::ResumeFromGoalText(std::string_view goal_text) const {
  std::optional<std::string> id = detail::goalTextTaskID(goal_text);
  if (!id) return {};
  auto task = LoadTask(*id);
  if (!task) return {std::nullopt, true, task.error()};
  auto report = ValidateTask(*id);
  if (!report) return {std::nullopt, true, report.error()};
  if (!report->valid) {
    return {std::nullopt, true,
            Errorf("autoresearch: task %s is invalid: %s", *id, FormatValidationErrors(report->errors))};
  }
  return {std::move(*task), true, {}};
}

Result<ValidationReport> Store::ValidateTask(std::string_view id) const {
  StoreDir dir = TRY(detail::openTaskRoot(workspace_root_, id));
  ValidationReport report;
  report.valid = true;
  // Leaves the field empty, for problems that concern a whole file or the task directory.
  auto add = [&](std::string file, std::string error) {
    report.errors.push_back({std::move(file), "", std::move(error)});
  };
  auto st = dir.Lstat(TRY(detail::taskRel(id)));
  if (!st) {
    add("task", st.error().Text());
  } else if (S_ISLNK(st->st_mode)) {
    add("task", "task directory must not be a symlink");
  } else if (!S_ISDIR(st->st_mode)) {
    add("task", "task path is not a directory");
  }
  // Without a real directory the file checks below would fail for the same cause: a missing task
  // gives one error here, not seven.
  if (!report.errors.empty()) {
    report.valid = false;
    return report;
  }
  if (auto definition = detail::readTaskDefinition(dir, id); !definition) {
    add("task_spec.json", definition.error().Text());
  } else {
    detail::validateTaskDefinition(*definition, id, &report.errors);
  }
  if (auto progress = detail::readProgress(dir, id); !progress) {
    add("progress.json", progress.error().Text());
  } else {
    detail::validateProgress(*progress, &report.errors);
  }
  // Checks presence only, so a zero-byte file passes. Stat refuses a symbolic link at the name,
  // which is then reported as an error too.
  for (std::string_view file : {detail::kDirectionsFile, detail::kFindingsFile, detail::kIterationLogFile,
                                detail::kHeartbeatFile}) {
    if (auto present = dir.Stat(TRY(detail::taskRel(id, {file}))); !present) {
      add(filepath::Base(file), present.error().Text());
    }
  }
  report.valid = report.errors.empty();
  return report;
}

}  // namespace kestrune::autoresearch
