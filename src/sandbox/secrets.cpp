#include "sandbox/secrets.h"

#include <algorithm>

#include "base/filepath.h"
#include "config/roots.h"

namespace kestrune::sandbox {

std::vector<std::string> AppSecretPaths() {
  auto roots = config::ResolveUserRoots();
  if (!roots) return {};
  std::vector<std::string> out;
  for (std::string path :
       {filepath::Join(roots->state_home, ".env"), filepath::Join(roots->config_home, ".env"),
        filepath::Join(roots->state_home, "protected-v1")}) {
    auto abs = filepath::Abs(path);
    if (abs && std::find(out.begin(), out.end(), *abs) == out.end()) out.push_back(*std::move(abs));
  }
  return out;
}

}  // namespace kestrune::sandbox
