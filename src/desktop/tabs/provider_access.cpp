/*
 * Gathers the configured access names, trimmed and without blanks, into a set and checks the
 * provider against it.
 */
#include "desktop/tabs/provider_access.h"

#include <functional>
#include <set>
#include <string>

#include "base/strings.h"

namespace kestrune::desktop {

bool ModelProviderAccessAllowed(const config::Config& cfg, std::string_view provider) {
  std::set<std::string, std::less<>> added;
  for (const std::string& name : cfg.desktop.provider_access) {
    std::string_view trimmed = strings::TrimSpace(name);
    if (!trimmed.empty()) added.emplace(trimmed);
  }
  // A list holding only " " restricts nothing; otherwise the match is exact, including case.
  return added.empty() || added.contains(strings::TrimSpace(provider));
}

}  // namespace kestrune::desktop
