// The session-file side of blank conversations: whether a topic's sessions hold
// anything, whether one file does, and the removal of a session that never did.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/store/session_store.h"
#include "base/strings.h"
#include "control/session_destroy.h"
#include "desktop/core/services.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/topic_session_index.h"
#include "desktop/tabs/blank_tab.h"
#include "desktop/tabs/tab.h"
#include "fileutil/os_error.h"
#include "store/session_files.h"

namespace kestrune::desktop {

namespace {

Error RemoveFileIfPresent(const std::string& path) {
  if (path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fileutil::PathError("remove", path, errno);
}

}  // namespace

bool MessagesHaveConversationContent(const std::vector<provider::Message>& messages) {
  for (const provider::Message& m : messages)
    if (m.role != provider::kRoleSystem) return true;
  return false;
}

bool SessionFileHasContent(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (st.st_size == 0) return false;
  auto session = agent::LoadSession(p);
  return !session || !*session || (*session)->HasContent();
}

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
                                  TelemetrySidecarPath(path), store::SessionGoalState(path)})
    TRY(RemoveFileIfPresent(file));
  return {};
}

}  // namespace kestrune::desktop
