// The removal of a session's files and the cleanup-pending mark that stands in for a
// removal that failed or must wait: while the mark exists the session is hidden from
// every list, and the next runtime built for its directory finishes the removal.
#include <filesystem>
#include <system_error>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/subagent/subagent_store.h"
#include "agent/worker/worker_store.h"
#include "base/format.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "store/session_files.h"

namespace kestrune::desktop {

namespace {

// Every file and folder a session owns beside its transcript.
std::vector<std::string> sessionOwnedArtifactPaths(const std::string& path) {
  return {path,
          store::SessionMeta(path),
          store::SessionGoalState(path),
          TelemetrySidecarPath(path),
          store::SessionCheckpointDir(path),
          store::SessionJobsDir(path)};
}

Error removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Errorf("remove %s: %s", path, ec.message());
  return {};
}

Error removeOwnedFiles(const std::string& path) {
  for (const std::string& p : sessionOwnedArtifactPaths(path)) {
    if (strings::TrimSpace(p).empty()) continue;
    TRY(removeTree(p));
  }
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const std::string id = agent::BranchID(path);
  TRY(agent::DeleteSubagentsByParent(dir, id));
  TRY(agent::DeleteWorkersByParent(dir, id));
  // Last, so that a removal cut short is still announced by the mark.
  return agent::ClearCleanupPending(path);
}

}  // namespace

Error App::RemoveDesktopSessionArtifacts(std::string_view session_path) {
  const std::string path(strings::TrimSpace(session_path));
  if (path.empty()) return {};
  return removeOwnedFiles(path);
}

Error App::CleanupIntentAfterMutation(const std::string& session_path, std::string_view intent,
                                      std::string_view label, const Error& err) {
  if (!err) return {};
  Error result = Errorf("%s: %w", label, err);
  if (Error mark = MarkCleanupPendingWithOverviewFence(session_path, intent))
    return Join({result, Errorf("mark %s cleanup pending: %w", intent, mark)});
  return result;
}

Error App::MarkCleanupPendingWithOverviewFence(const std::string& session_path, std::string_view intent) {
  if (session_reset_steps_.active_clear_mark_cleanup_pending)
    return session_reset_steps_.active_clear_mark_cleanup_pending(session_path, std::string(intent));
  return agent::MarkCleanupPending(session_path, intent);
}

Error App::ReconcileDesktopCleanupPending(const std::string& session_dir) {
  return agent::ReconcileCleanupPending(session_dir, [](const agent::CleanupPendingInfo& marker) -> Error {
    // Only a clear leaves its files to be removed; a mark of another intent waits for
    // the code that owns it.
    if (marker.meta.operation != "clear") return {};
    return RemoveDesktopSessionArtifacts(marker.session_path);
  });
}

}  // namespace kestrune::desktop
