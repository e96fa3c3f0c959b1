// Filing a session that came back from the trash under its topic again: the topic
// gets a manual title (the one the session remembers, else its first user message,
// else the placeholder), goes first in its folder, and the session's metadata names
// scope, root and topic once more.
//
//   TRY(RestoreSessionTopicIndex(dir, restored_path));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::agent {
struct BranchMeta;
}

namespace kestrune::desktop {

// Nothing for a blank path, a session without metadata or without a topic id; the
// metadata's, the side files' and the projects file's errors are returned. The
// metadata's update time is kept.
Error RestoreSessionTopicIndex(std::string_view session_dir, std::string_view session_path);
// The stored topic title of the session, else the first user message that makes a
// title; possibly "".
std::string RestoredSessionTopicTitle(std::string_view session_dir, std::string_view session_path,
                                      const agent::BranchMeta& meta);

}  // namespace kestrune::desktop
