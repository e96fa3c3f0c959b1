// Which command shell runs the agent's shell commands: resolved once from the
// [tools.shell] settings, bash by default and by last resort.
//
//   sandbox::Shell shell = sandbox::ResolveShell(cfg.tools.shell.prefer, cfg.tools.shell.path, &warnings);
//   std::vector<std::string> argv = shell.Argv("ls 2> nul");   // bash -c "ls 2>/dev/null"
#pragma once

#include <string>
#include <string_view>

#include "sandbox/settings.h"

namespace kestrune::sandbox {

// preference is "auto" (or empty), "bash", "powershell" or "pwsh", in any case and
// with blanks around it; path an explicit executable for that shell. Never fails:
// a shell that is not found, or an unknown preference, appends a warning line to
// warnings (when given) and falls back to automatic detection, whose last resort is
// bash by the bare name.
Shell ResolveShell(std::string_view preference, std::string_view path, std::string* warnings = nullptr);

// True when path can be examined and is not a directory.
bool fileExists(const std::string& path);

}  // namespace kestrune::sandbox
