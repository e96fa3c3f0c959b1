/*
 * Picks the sandbox and shell settings out of the configuration; ShellFromConfig resolves the
 * shell, and ConfinementForRoot copies the shell it is handed without resolving it again.
 */
#include "sandbox/from_config.h"

#include "config/accessors.h"
#include "sandbox/shell.h"

namespace kestrune::sandbox {

Confinement ConfinementForRoot(const config::Config& cfg, std::string_view root, const Shell& shell) {
  return Confinement{.mode = config::BashMode(cfg),
              .write_roots = config::WriteRootsForRoot(cfg, root),
              .forbid_read_roots = config::ForbidReadRootsForRoot(cfg, root),
              .network = cfg.sandbox.network,
              .shell = shell};
}

Shell ShellFromConfig(const config::Config& cfg, std::string* warnings) {
  return ResolveShell(cfg.tools.shell.prefer, cfg.tools.shell.path, warnings);
}

}  // namespace kestrune::sandbox
