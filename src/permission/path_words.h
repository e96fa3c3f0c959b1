// How the words of a shell command reach the paths that rules of other tools name
// ("read_file(/home/u/.ssh/*)"): as bash reads them, a relative word from the
// directory the command runs in and a pattern as every path it could expand to, and
// then as the kernel walks them (kernel_path.h).
#pragma once

#include <string_view>
#include <vector>

#include "permission/policy.h"

namespace kestrune::permission::detail {

// Whether the path is, or is a directory above, a path the rule's subject names; case
// is ignored.
bool WordReachesPath(std::string_view path, const Rule& rule);

// Whether a word of the command may name a path one of the rules names, or a directory
// above one. Relative words are read from the workspace root; where that is unknown,
// or after a "cd" in the chain, a relative word (and /proc/self/cwd) may name any
// path.
bool CommandReachesRuledPath(std::string_view command, const std::vector<const Rule*>& rules,
                             std::string_view workspace_root);

}  // namespace kestrune::permission::detail
