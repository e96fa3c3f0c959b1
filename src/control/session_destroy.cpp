// Ending a session for good, once its background jobs are torn down: its transcript
// and every side file that belongs to it are deleted, the cleanup-pending marker last,
// so that a deletion cut off by a crash is finished at the next start.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/subagent/subagent_store.h"
#include "agent/worker/worker_store.h"
#include "base/strings.h"
#include "control/session_destroy.h"
#include "fileutil/os_error.h"
#include "jobs/artifacts.h"
#include "store/session_files.h"

namespace kestrune::control {

namespace {

Error RemoveFileIfPresent(const std::string& path) {
  if (path.empty() || unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fileutil::PathError("remove", path, errno);
}

Error RemoveTreeIfPresent(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Errorf("remove %s: %w", path, fileutil::SystemErrnoError(ec.value()));
  return {};
}

}  // namespace

Error RemoveSessionArtifacts(std::string_view path_in) {
  std::string path(path_in);
  if (path.empty()) return {};
  std::string stem(strings::TrimSuffix(path, ".jsonl"));
  TRY(jobs::RemoveArtifacts(path));
  for (const std::string& file :
       {path, store::SessionMeta(path), stem + ".guardian.jsonl", stem + ".guardian.cursor.json"}) {
    TRY(RemoveFileIfPresent(file));
  }
  TRY(RemoveTreeIfPresent(store::SessionCheckpointDir(path)));
  std::string dir = std::filesystem::path(path).parent_path().string();
  std::string id = agent::BranchID(path);
  TRY(agent::DeleteSubagentsByParent(dir, id));
  TRY(agent::DeleteWorkersByParent(dir, id));
  return agent::ClearCleanupPending(path);
}

}  // namespace kestrune::control
