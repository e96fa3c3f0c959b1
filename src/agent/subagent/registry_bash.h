// The two forms of "bash" a sub-agent gets instead of its parent's shell tool. Both
// offer only the five Tool operations (none of the wrapped tool's optional faces) and
// pass the arguments through unchanged when they let a command run.
//   - foreground-only (writer sub-agents): refuses "run_in_background" and
//     "preserve_background_processes", so no process outlives its sub-agent.
//   - read-only (read-only sub-agents): runs only what the plan-mode shell policy
//     judges safe; a refusal is the call's result, not an error, so the model can
//     adjust the command. Commands whose answer depends on the workspace (git reads
//     the repository's configuration, npm a project .npmrc) are judged against
//     workspace_root, and refused where it is empty.
#pragma once

#include <string_view>

#include "tool/tool.h"

namespace kestrune::agent {

tool::ToolPtr ForegroundOnlyBash(tool::ToolPtr inner);
tool::ToolPtr ReadOnlyBash(tool::ToolPtr inner, std::string_view workspace_root = {});

}  // namespace kestrune::agent
