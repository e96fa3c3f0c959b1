// Topic targets of tabs and the empty session file of a new tab.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/store/session_list.h"
#include "base/strings.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_open.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

bool TabMatchesTopicTarget(const WorkspaceTab* tab, std::string_view scope, std::string_view root,
                           std::string_view topic_id) {
  // A null tab matches nothing. Scope and topic id are compared exactly as given, without
  // trimming.
  if (tab == nullptr || tab->place.scope != scope || tab->place.topic_id != topic_id) return false;
  // A global tab is told apart by its topic alone, so root plays no part.
  if (scope == "global") return true;
  // Both sides are normalised, so a root given with a trailing slash still finds its tab.
  return NormalizeProjectRoot(tab->place.workspace_root) == NormalizeProjectRoot(root);
}

bool TabInWorkspace(const WorkspaceTab* tab, std::string_view root) {
  return tab != nullptr && tab->place.scope == "project" &&
         NormalizeProjectRoot(tab->place.workspace_root) == NormalizeProjectRoot(root);
}

Result<std::string> CreateEmptySessionFile(std::string_view dir, std::string_view name) {
  std::string d(strings::TrimSpace(dir));
  if (d.empty()) return Fail(i18n::SayError(i18n::text::kErrSessionDirRequired));
  if (Error err = fileutil::MkdirAllPath(d, 0755)) return Fail(err);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string path = agent::NewSessionPath(d, name);
    // O_EXCL makes the open fail on a name that exists, so another session's file is never taken
    // over as the new one.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name is worth another draw; errors such as a missing permission would meet
      // the next name as well.
      if (errno == EEXIST) continue;
      return Fail(fileutil::PathError("open", path, errno));
    }
    if (::close(fd) != 0) return Fail(fileutil::PathError("close", path, errno));
    return path;
  }
  return Fail(Error::New("create empty session file: exhausted filename retries"));
}

}  // namespace kestrune::desktop
