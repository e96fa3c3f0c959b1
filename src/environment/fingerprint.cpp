/*
 * Builds a string that stays equal when a run is merely written differently: probes are trimmed,
 * blank override names skipped and deny roots normalized. Probe order still counts.
 */
#include "environment/fingerprint.h"

#include "base/strings.h"
#include "environment/paths.h"

namespace kestrune::environment::detail {

std::string probeFingerprint(const std::vector<std::string>& probes, const ProbeOptions& options) {
  std::string fp = "v1";
  for (const auto& probe : probes) {
    // The NUL keeps "a" and "b" distinct from "ab".
    fp += '\0';
    fp += strings::TrimSpace(probe);
  }
  for (const auto& [name, path] : options.overrides) {  // the map keeps names ascending
    if (strings::TrimSpace(name).empty()) continue;
    fp += '\0';
    fp += name + "=" + expandHome(path);
  }
  for (const auto& root : normalizedDenyRoots(options.deny_roots)) {
    fp += '\0';
    fp += "deny=" + root;
  }
  return fp;
}

}  // namespace kestrune::environment::detail
