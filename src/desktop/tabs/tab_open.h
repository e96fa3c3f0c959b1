// The parts of opening tabs that need no registry: whether a tab shows a topic
// target or lies in a workspace, and the empty session file a new tab is bound to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::desktop {

struct WorkspaceTab;

// Same scope and topic id, and for a project the same normalised root.
bool TabMatchesTopicTarget(const WorkspaceTab* tab, std::string_view scope, std::string_view root,
                           std::string_view topic_id);
// A project tab whose normalised root is root's.
bool TabInWorkspace(const WorkspaceTab* tab, std::string_view root);
// A new, empty session file in dir (made with its parents); a name already taken is
// drawn again, at most three times.
Result<std::string> CreateEmptySessionFile(std::string_view dir, std::string_view name);

}  // namespace kestrune::desktop
