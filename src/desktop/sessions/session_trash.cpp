#include "desktop/sessions/session_trash.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "agent/subagent/subagent_store.h"
#include "agent/worker/worker_store.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/session_side_files.h"
#include "fileutil/atomic_write.h"
#include "fileutil/dir_lock.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "pathaudit/pathaudit.h"
#include "store/session_files.h"

namespace kestrune::desktop {

namespace {

constexpr std::string_view kTrashMetaFile = ".trash-meta.json";
constexpr std::string_view kTrashSubagentsDir = "subagents";
constexpr std::string_view kTrashWorkersDir = "workers";

std::string TrashStem(std::string_view s) {
  if (strings::HasSuffix(s, ".jsonl")) s.remove_suffix(6);
  return std::string(s);
}

std::string TrashEntryDir(std::string_view dir, std::string_view key) {
  return filepath::Join(filepath::Join(std::string(dir), std::string(kSessionTrashDirName)), std::string(key));
}

// 0 when the path exists, else its errno (ENOENT when it is missing).
int TrashLstat(const std::string& path, struct stat* st) {
  return ::lstat(path.c_str(), st) == 0 ? 0 : errno;
}

Error RemoveTreeForTrash(const std::string& path) {
  return DefaultSessionMoveOps().remove_all(path);
}

// The session's sub-agents and worker folder beside its six artifacts.
Error MoveSessionOwnedExtras(const std::string& dir, const std::string& path, const std::string& entry) {
  const std::string id = agent::BranchID(path);
  std::string subagents = filepath::Join(entry, std::string(kTrashSubagentsDir));
  for (const agent::SubagentArtifact& a : TRY(agent::ListSubagentsByParent(dir, id))) {
    TRY(MovePathIfExists(a.session_path, filepath::Join(subagents, filepath::Base(a.session_path))));
    for (const std::string& side : a.side_paths)
      TRY(MovePathIfExists(side, filepath::Join(subagents, filepath::Base(side))));
    // Last: while it stays, a listing still finds what is left of the artifact.
    TRY(MovePathIfExists(a.meta_path, filepath::Join(subagents, filepath::Base(a.meta_path))));
  }
  std::string workers = agent::WorkerArtifactsDir(dir, id);
  if (!workers.empty()) TRY(MovePathIfExists(workers, filepath::Join(entry, std::string(kTrashWorkersDir))));
  return {};
}

Error WriteTrashMeta(const std::string& entry, std::string_view key) {
  Json doc = Json::object();
  doc["key"] = std::string(key);
  doc["deletedAt"] = SystemClock().Now().UnixMilli();
  std::string bytes = TRY(MarshalIndent(doc, "", "  "));
  return fileutil::AtomicWriteFile(filepath::Join(entry, std::string(kTrashMetaFile)), bytes, 0644);
}

// Everything still live goes into the entry, then the stamp, then the marker.
Error MoveLiveSessionIntoEntry(const std::string& dir, const std::string& path, std::string_view key,
                               const std::string& entry) {
  for (const SessionTrashArtifact& a : SessionTrashArtifacts(path, key)) {
    if (a.source.empty()) continue;
    TRY(MovePathIfExists(a.source, filepath::Join(entry, a.name)));
  }
  TRY(MoveSessionOwnedExtras(dir, path, entry));
  TRY(WriteTrashMeta(entry, key));
  return agent::ClearCleanupPending(path);
}

// The lock every move between a directory's live sessions and its trash holds, in
// every process: one move runs at a time, so a trash and a restore of one session
// never interleave, and a "delete" marker seen under it is a dead mover's to finish.
// An flock of the session directory itself, so no lock file joins the sessions.
Result<fileutil::DirLock> LockSessionTrash(const std::string& dir) {
  TRY(fileutil::MkdirAllPath(dir, 0755));
  return fileutil::DirLock::Acquire(TRY(fileutil::File::Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

// Under the trash lock, for a live session whose transcript is gone: a trash of it
// that a dead process began (its "delete" marker stands and its transcript, which
// moves first, is in the entry) is finished, as the directory's reconciliation would.
Result<bool> FinishInterruptedTrash(const std::string& dir, const std::string& path, std::string_view key) {
  auto marker = TRY(agent::ReadCleanupPending(path));
  if (!marker || strings::TrimSpace(marker->operation) != "delete") return false;
  std::string entry = TrashEntryDir(dir, key);
  struct stat st {};
  if (TrashLstat(filepath::Join(entry, std::string(key)), &st) != 0) return false;
  TRY(MoveLiveSessionIntoEntry(dir, path, key, entry));
  return true;
}

enum class TrashPlan { kProceed, kNothing, kDiscard };

// The target tests of a trash, shared by the validation and the move.
Result<TrashPlan> PlanSessionTrash(const std::string& dir, const std::string& path, std::string_view key) {
  struct stat st {};
  if (int e = TrashLstat(path, &st); e != 0) {
    if (e == ENOENT) return TrashPlan::kNothing;
    return Fail(fileutil::PathError("lstat", path, e));
  }
  std::string entry = TrashEntryDir(dir, key);
  if (int e = TrashLstat(entry, &st); e != 0) {
    if (e == ENOENT) return TrashPlan::kProceed;
    return Fail(fileutil::PathError("lstat", entry, e));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("session trash target is not a directory: %s", std::string(key)));
  std::string trashed = filepath::Join(entry, std::string(key));
  int e = TrashLstat(trashed, &st);
  if (e == 0 && !S_ISDIR(st.st_mode)) {
    if (TRY(LiveSessionDiscardable(path))) return TrashPlan::kDiscard;
    return Fail(Errorf("session already exists in trash: %s", std::string(key)));
  }
  if (e != 0 && e != ENOENT) return Fail(fileutil::PathError("lstat", trashed, e));
  return TrashPlan::kProceed;
}

// The names of the files (not folders) in the entry's "subagents", in byte order; none
// when it has no such folder.
Result<std::vector<std::string>> TrashedSubagentFiles(const std::string& entry) {
  std::string from = filepath::Join(entry, std::string(kTrashSubagentsDir));
  auto listed = pathaudit::ReadDir(from);
  if (!listed) {
    if (fileutil::IsNotExist(listed.error())) return std::vector<std::string>{};
    return Fail(listed.error());
  }
  std::vector<std::string> names;
  for (const pathaudit::DirEntry& e : *listed) {
    struct stat st {};
    if (TrashLstat(filepath::Join(from, e.name), &st) == 0 && !S_ISDIR(st.st_mode)) names.push_back(e.name);
  }
  return names;
}

Error CheckRestoreSubagentConflicts(const std::string& dir, const std::string& entry) {
  std::string live_dir = filepath::Join(dir, std::string(kTrashSubagentsDir));
  for (const std::string& name : TRY(TrashedSubagentFiles(entry))) {
    struct stat st {};
    int e = TrashLstat(filepath::Join(live_dir, name), &st);
    if (e == 0) return Errorf("subagent artifact already exists: %s", name);
    if (e != ENOENT) return fileutil::PathError("lstat", filepath::Join(live_dir, name), e);
  }
  return {};
}

Error CheckRestoreWorkerConflicts(const std::string& dir, const std::string& live, const std::string& entry) {
  struct stat st {};
  std::string trashed = filepath::Join(entry, std::string(kTrashWorkersDir));
  if (int e = TrashLstat(trashed, &st); e != 0) {
    if (e == ENOENT) return {};
    return fileutil::PathError("lstat", trashed, e);
  }
  std::string workers = agent::WorkerArtifactsDir(dir, agent::BranchID(live));
  if (workers.empty()) return {};
  int e = TrashLstat(workers, &st);
  if (e == 0) return Error::New("Worker artifacts already exist for restored conversation");
  if (e != ENOENT) return fileutil::PathError("lstat", workers, e);
  return {};
}

// The entry's sub-agent files back into the directory's "subagents"; metadata files
// first, so a restore cut short leaves what moved findable by the next trash.
Error RestoreSubagentFiles(const std::string& dir, const std::string& entry) {
  std::vector<std::string> names = TRY(TrashedSubagentFiles(entry));
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string& n) { return strings::HasSuffix(n, ".meta.json"); });
  std::string from = filepath::Join(entry, std::string(kTrashSubagentsDir));
  std::string to = filepath::Join(dir, std::string(kTrashSubagentsDir));
  for (const std::string& name : names) {
    TRY(MovePathIfExists(filepath::Join(from, name), filepath::Join(to, name)));
  }
  return {};
}

}  // namespace

std::vector<SessionTrashArtifact> SessionTrashArtifacts(std::string_view session_path, std::string_view name) {
  std::string path(session_path), n(name), stem = TrashStem(name);
  std::string source_stem = TrashStem(session_path);
  bool empty = path.empty();
  return {{path, n},
          {store::SessionMeta(path), n + ".meta"},
          {empty ? "" : source_stem + ".goal-state.json", stem + ".goal-state.json"},
          {TelemetrySidecarPath(path), n + ".telemetry.json"},
          {empty ? "" : source_stem + ".ckpt", stem + ".ckpt"},
          {store::SessionJobsDir(path), stem + ".jobs"}};
}

std::vector<std::string> SessionOwnedArtifactPaths(std::string_view session_path) {
  std::vector<std::string> out;
  for (SessionTrashArtifact& a : SessionTrashArtifacts(session_path, filepath::Base(std::string(session_path))))
    if (!strings::IsBlank(a.source)) out.push_back(std::move(a.source));
  return out;
}

Error RemoveDesktopSessionArtifacts(std::string_view session_path) {
  const std::string path(strings::TrimSpace(session_path));
  if (path.empty()) return {};
  for (const std::string& p : SessionOwnedArtifactPaths(path)) TRY(RemoveTreeForTrash(p));
  const std::string dir = filepath::Dir(path);
  const std::string id = agent::BranchID(path);
  TRY(agent::DeleteSubagentsByParent(dir, id));
  TRY(agent::DeleteWorkersByParent(dir, id));
  return agent::ClearCleanupPending(path);
}

Error ValidateSessionTrashTarget(std::string_view dir, std::string_view session_path, std::string_view key) {
  auto plan = PlanSessionTrash(std::string(dir), std::string(session_path), key);
  return plan ? Error() : plan.error();
}

Error TrashSessionArtifactsBeforeMove(std::string_view dir_in, std::string_view session_path, std::string_view key,
                                      const std::function<void()>& hook) {
  const std::string dir(dir_in), path(session_path);
  fileutil::DirLock lock = TRY(LockSessionTrash(dir));
  TrashPlan plan = TRY(PlanSessionTrash(dir, path, key));
  // A move another process began and did not live to finish is this one's to end.
  if (plan == TrashPlan::kNothing) return ErrorOf(FinishInterruptedTrash(dir, path, key));
  if (plan == TrashPlan::kDiscard) {
    if (hook) hook();
    return RemoveDesktopSessionArtifacts(path);
  }
  std::string entry = TrashEntryDir(dir, key);
  // A leftover entry without its session file only holds remains of an old move.
  struct stat st {};
  if (TrashLstat(entry, &st) == 0) TRY(RemoveTreeForTrash(entry));
  // From here until the last move the marker says where the session is headed.
  TRY(agent::MarkCleanupPending(path, "delete"));
  TRY(fileutil::MkdirAllPath(entry, 0755));
  if (hook) hook();
  return MoveLiveSessionIntoEntry(dir, path, key, entry);
}

Result<std::vector<std::string>> ListTrashedSessionFiles(std::string_view dir_in) {
  std::string dir(dir_in);
  std::string trash = filepath::Join(dir, std::string(kSessionTrashDirName));
  std::vector<std::string> out;
  auto listed = pathaudit::ReadDir(trash);
  if (!listed) {
    if (fileutil::IsNotExist(listed.error())) return out;
    return Fail(listed.error());
  }
  for (const pathaudit::DirEntry& e : *listed) {
    const std::string& name = e.name;
    if (filepath::Ext(name) != ".jsonl") continue;
    struct stat st {};
    std::string entry = filepath::Join(trash, name);
    if (TrashLstat(entry, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto valid = ValidateTrashedSessionPath(dir, filepath::Join(entry, name));
    if (!valid) continue;
    if (::stat(valid->path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back(valid->path);
  }
  return out;
}

int64_t TrashedSessionDeletedAt(std::string_view trashed_path) {
  auto data = pathaudit::ReadFile(filepath::Join(filepath::Dir(std::string(trashed_path)), std::string(kTrashMetaFile)));
  if (!data) return 0;
  auto doc = ParseJson(*data);
  if (!doc || !doc->is_object()) return 0;
  int64_t at = 0;
  if (GetInt(*doc, "deletedAt", &at)) return 0;
  return at;
}

Error RestoreTrashedSessionFile(std::string_view dir_in, std::string_view trashed_path) {
  const std::string dir(dir_in);
  ValidatedTrashedSessionPath valid = TRY(ValidateTrashedSessionPath(dir, trashed_path));
  const std::string live = filepath::Join(dir, valid.base);
  fileutil::DirLock lock = TRY(LockSessionTrash(dir));
  struct stat st {};
  if (int e = TrashLstat(live, &st); e == 0) {
    if (!TRY(LiveSessionDiscardable(live))) return Errorf("session already exists: %s", valid.base);
    TRY(RemoveDesktopSessionArtifacts(live));
  } else if (e != ENOENT) {
    return fileutil::PathError("lstat", live, e);
  }
  TRY(fileutil::MkdirAllPath(dir, 0755));
  TRY(CheckRestoreSubagentConflicts(dir, valid.entry_dir));
  TRY(CheckRestoreWorkerConflicts(dir, live, valid.entry_dir));
  // Until the entry is gone an interrupted restore is finished back into the trash.
  TRY(agent::MarkCleanupPending(live, "delete"));
  for (const SessionTrashArtifact& a : SessionTrashArtifacts(live, valid.base)) {
    if (a.source.empty()) continue;
    TRY(MovePathIfExists(filepath::Join(valid.entry_dir, a.name), a.source));
  }
  TRY(RestoreSubagentFiles(dir, valid.entry_dir));
  std::string workers = agent::WorkerArtifactsDir(dir, agent::BranchID(live));
  if (!workers.empty())
    TRY(MovePathIfExists(filepath::Join(valid.entry_dir, std::string(kTrashWorkersDir)), workers));
  TRY(RemoveTreeForTrash(valid.entry_dir));
  // Also a marker left by an older failed move: the session is live and whole now.
  return agent::ClearCleanupPending(live);
}

Error PurgeTrashedSessionFile(std::string_view dir, std::string_view trashed_path) {
  ValidatedTrashedSessionPath valid = TRY(ValidateTrashedSessionPath(dir, trashed_path));
  fileutil::DirLock lock = TRY(LockSessionTrash(std::string(dir)));
  TRY(RemoveTreeForTrash(valid.entry_dir));
  return PurgeSessionSideFileEntries(dir, valid.base);
}

Error ReconcileDesktopCleanupPending(std::string_view dir_in) {
  const std::string dir(dir_in);
  struct stat st {};
  if (TrashLstat(dir, &st) == ENOENT) return {};
  fileutil::DirLock lock = TRY(LockSessionTrash(dir));
  return agent::ReconcileCleanupPending(dir, [&dir](const agent::CleanupPendingInfo& marker) -> Error {
    if (strings::TrimSpace(marker.meta.operation) != "delete")
      return RemoveDesktopSessionArtifacts(marker.session_path);
    ValidatedSessionPath valid = TRY(ValidateSessionPath(dir, marker.session_path));
    std::string entry = TrashEntryDir(dir, valid.base);
    TRY(fileutil::MkdirAllPath(entry, 0755));
    return MoveLiveSessionIntoEntry(dir, valid.path, valid.base, entry);
  });
}

Result<bool> LiveSessionDiscardable(std::string_view session_path) {
  const std::string path(session_path);
  // A session marked for a clean-up that removes it outright was asked away already. A
  // deletion's mark asks for the trash instead: its content stays wanted, and the
  // deletion itself marks the session before it moves it.
  if (auto marker = TRY(agent::ReadCleanupPending(path)); marker && strings::TrimSpace(marker->operation) != "delete")
    return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return Fail(fileutil::PathError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  auto session = agent::LoadSession(path);
  if (!session || !*session) return false;
  return !(*session)->HasContent();
}

bool SessionFileHasConversationContent(std::string_view session_path) {
  const std::string path(strings::TrimSpace(session_path));
  if (path.empty() || agent::IsCleanupPending(path)) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size == 0) return false;
  auto session = agent::LoadSession(path);
  if (!session || !*session) return false;
  return (*session)->HasContent();
}

}  // namespace kestrune::desktop
