// The model's handles on background jobs: bash_output reads a job's new output (a
// regular expression may keep only matching lines), kill_shell stops a job, and
// wait blocks until jobs finish and gives their whole output. Each finds the job
// manager and the session in the call's context (jobs/job_context.h), so a call sees
// only its own session's jobs; none is bound to a workspace.
#pragma once

#include <string_view>

#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kBashOutputName = "bash_output";
inline constexpr std::string_view kKillShellName = "kill_shell";
inline constexpr std::string_view kWaitName = "wait";

ToolPtr NewBashOutput();
ToolPtr NewKillShell();
ToolPtr NewWait();

}  // namespace kestrune::tool::builtin
