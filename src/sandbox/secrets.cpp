/*
 * Forwards to the config registry, so the sandbox keeps no list.
 */
#include "sandbox/secrets.h"

#include "config/secret_paths.h"

namespace kestrune::sandbox {

std::vector<std::string> AppSecretPaths() {
  return config::AppSecretPaths();
}

}  // namespace kestrune::sandbox
