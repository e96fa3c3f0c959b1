// The sessions service interface's own answers over the session files
// (core/services.h): whether a topic's sessions in a directory hold anything, and
// the removal of everything a session owns.
#include <unistd.h>

#include <cerrno>

#include "agent/store/session_store.h"
#include "base/strings.h"
#include "control/session_destroy.h"
#include "desktop/core/services.h"
#include "desktop/sessions/topic_session_index.h"
#include "desktop/telemetry/sidecar.h"
#include "fileutil/os_error.h"
#include "store/session_files.h"

namespace kestrune::desktop {

namespace {

Error RemoveFileIfPresent(const std::string& path) {
  if (path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fileutil::PathError("remove", path, errno);
}

}  // namespace

Result<bool> SessionsService::TopicHasContentInDir(std::string_view dir, std::string_view topic_id) {
  TopicSessionDirIndexPtr index = TRY(TopicSessionIndexForDir(dir));
  return TopicSessionIndexHasContentTopic(*index, topic_id);
}

Error SessionsService::RemoveDesktopSessionArtifacts(std::string_view session_path) {
  std::string path(strings::TrimSpace(session_path));
  if (path.empty()) return {};
  TRY(control::RemoveSessionArtifacts(path));
  // What the desktop and the session's locks leave beside it.
  std::string meta = store::SessionMeta(path);
  for (const std::string& file : {path + ".lock", path + ".lease.lock", meta + ".lock",
                                  telemetry::TelemetrySidecarPath(path), store::SessionGoalState(path)})
    TRY(RemoveFileIfPresent(file));
  return {};
}

}  // namespace kestrune::desktop
