// bash: runs one shell command for the model and returns its combined output. The
// command runs in the work directory under the resolved shell, confined by the
// sandbox when it is enforced (and refused when confinement is unavailable), in the
// environment of shell_env.h. Confined commands of one bound tool share a temporary
// folder at /tmp, removed when the tool and its last job are gone. In the foreground
// it is bounded by the time-out and streams progress; with run_in_background it
// becomes a job of the session's job manager. What a foreground command leaves in
// its process group is killed when the shell exits, unless the command detaches on
// purpose (a background statement with nohup, disown or setsid) or the call asks to
// keep it.
//
//   BashBinding b{.sandbox = ws.SandboxForTools(), .work_dir = root, .timeout = 120s};
//   registry.Add(NewBash(b));
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/settings.h"
#include "tool/builtin/bash_capture.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kBashName = "bash";

// How long the output of a shell that has exited is still waited for while a
// process it left behind holds it open.
inline constexpr std::chrono::nanoseconds kBashWaitDelay = std::chrono::seconds(5);
// How long a cancelled command is waited for after its tree was killed.
inline constexpr std::chrono::nanoseconds kBashCancelGrace = std::chrono::seconds(6);

// Above 64 MiB an existing artifact cannot enter a recovery point.
inline constexpr int64_t kMaxArtifactBytes = 64 << 20;

struct BashBinding {
  sandbox::Confinement sandbox{};             // given whole; Shell.path is the configured shell
  sandbox::Shell shell{};              // fixed at binding; an empty path resolves per call
  std::string work_dir{};              // empty: the process's current directory
  std::chrono::nanoseconds timeout{};  // foreground cap; zero or less: none
  std::chrono::nanoseconds wait_delay{kBashWaitDelay};
  size_t output_head{kBashOutputHead};
  size_t output_tail{kBashOutputTail};
};

ToolPtr NewBash(BashBinding binding);

// bash without a work directory: the confinement's shell when it has a path, else the one
// found by automatic resolution, and the time-out when one is given.
ToolPtr ConfineBash(const sandbox::Confinement& confinement,
                    std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

}  // namespace kestrune::tool::builtin
