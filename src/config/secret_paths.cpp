#include "config/secret_paths.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/filepath.h"
#include "base/strings.h"
#include "config/roots.h"

namespace kestrune::config {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::pair<SecretRoot, std::string>> places;
};

// Made on first use: registrations run during static initialisation, in no order
// across source files.
Registry& registry() {
  static Registry r;
  return r;
}

bool belowItsRoot(std::string_view relative) {
  const std::string clean = filepath::Clean(relative);
  return !clean.empty() && clean != "." && clean.front() != '/' && clean != ".." &&
         !strings::HasPrefix(clean, "../");
}

}  // namespace

SecretPathRegistration::SecretPathRegistration(SecretRoot root, std::string_view relative) {
  if (!belowItsRoot(relative)) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.places.emplace_back(root, filepath::Clean(relative));
}

std::vector<std::string> AppSecretPaths() {
  auto roots = ResolveUserRoots();
  if (!roots) return {};
  std::vector<std::pair<SecretRoot, std::string>> places;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    places = r.places;
  }
  std::vector<std::string> out;
  for (const auto& [root, relative] : places) {
    const std::string& base = root == SecretRoot::kStateHome ? roots->state_home : roots->config_home;
    if (base.empty()) continue;
    if (auto abs = filepath::Abs(filepath::Join(base, relative))) out.push_back(std::move(*abs));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kestrune::config
