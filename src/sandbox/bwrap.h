// The confinement on Linux: bubblewrap ("bwrap") runs the command in new mount,
// process, IPC and (where the kernel allows) user namespaces over a read-only view
// of the system, with the write roots bound writable, a temporary folder of its own
// at /tmp, the host session's runtime folders hidden, the forbidden read paths and
// the application's secrets hidden behind empty read-only ones and, unless the
// network is allowed, a network namespace of its own. The process tree ends with
// the command.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "sandbox/settings.h"

namespace kestrune::sandbox {

// The absolute path of a bwrap that runs confined commands on this machine: resolved
// as a trusted executable on the process's search path, never inside
// protected_roots (the directories a confined command can write, where one could be
// planted), and whose probe run, a trivial command under the same confinement,
// succeeded. The probe runs once per path and its answer is kept.
Result<std::string> FindLauncher(const std::vector<std::string>& protected_roots);

// The bwrap options for settings, between the launcher path and "--"; the write
// roots' refusal (write_roots.h) when one resolves through a planted link.
Result<std::vector<std::string>> BwrapOptions(const Confinement& settings);

}  // namespace kestrune::sandbox
