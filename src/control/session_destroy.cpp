// Ending a session for good: its background jobs are torn down, then its transcript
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
#include "base/log.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/session_destroy.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "jobs/artifacts.h"
#include "jobs/manager.h"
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
  if (ec) return Error::New("remove " + path + ": " + ec.message());
  return {};
}

}  // namespace

void Controller::SetTeardownGrace(std::chrono::nanoseconds grace) { teardown_grace_.store(grace); }

bool Controller::hasUnfinishedSessionJobs(std::string_view path) {
  std::string id = agent::BranchID(path);
  // An empty id would ask about the jobs of every session.
  return jobs_ && !id.empty() && jobs_->HasUnfinishedForSession(id);
}

bool Controller::IsDestroyingSession(std::string_view path) {
  std::string id = agent::BranchID(path);
  return jobs_ && !id.empty() && jobs_->IsDestroying(id);
}

SessionDestroyHandle Controller::BeginDestroySession(std::string_view path) {
  std::string id = agent::BranchID(path);
  if (!jobs_ || id.empty()) return {};
  auto teardown = std::make_shared<jobs::SessionTeardown>(jobs_->BeginDestroySession(id));
  std::chrono::nanoseconds grace = teardown_grace_.load();
  if (grace <= std::chrono::nanoseconds::zero()) grace = jobs_->TeardownGrace();
  SessionDestroyHandle handle;
  handle.Wait = [jobs = jobs_, teardown, grace] {
    return jobs->WaitTeardown(Context::Background(), *teardown, grace);
  };
  handle.WaitAll = [teardown] {
    for (const auto& done : teardown->DoneChannels()) done->Wait();
  };
  handle.Finish = [jobs = jobs_, id] { jobs->FinishDestroySession(id); };
  handle.Async = teardown->Async();
  return handle;
}

void Controller::startClearCleanup(SessionDestroyHandle handle, std::string old_path) {
  // Touches only the old session's files and the job manager, never the binding.
  tasks_->Go([this, handle = std::move(handle), old_path = std::move(old_path)](const Context&) {
    if (handle.Wait().HasTimedOut()) {
      if (Error err = agent::MarkCleanupPending(old_path, "clear")) {
        emitNotice(event::Level::kWarn, "mark cleanup pending failed: " + err.Text());
      }
      handle.WaitAll();
    }
    if (Error err = removeSessionArtifacts(old_path)) {
      emitNotice(event::Level::kWarn, "clear session cleanup failed: " + err.Text());
    }
    handle.Finish();
  });
}

Error Controller::removeSessionArtifacts(std::string_view path) {
  return RemoveSessionArtifacts(path);
}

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

Error Controller::ReconcileCleanupPending(std::string_view session_dir) {
  return agent::ReconcileCleanupPending(session_dir, [this](const agent::CleanupPendingInfo& marker) {
    return removeSessionArtifacts(marker.session_path);
  });
}

}  // namespace kestrune::control
