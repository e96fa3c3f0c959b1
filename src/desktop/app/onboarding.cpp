#include "desktop/app/onboarding.h"

#include "base/strings.h"

namespace kestrune::desktop {
namespace {

bool Usable(const config::ProviderEntry& p, const std::function<bool(std::string_view)>& stored) {
  std::string_view key_name = strings::TrimSpace(p.api_key_env);
  // A named key without a value is not usable, however complete the rest is: the
  // first request would fail on the missing key.
  if (!key_name.empty()) return stored(key_name);
  return !strings::IsBlank(p.base_url) && (!strings::IsBlank(p.model) || !p.models.empty());
}

}  // namespace

bool NeedsOnboardingFor(const config::Config& cfg, const std::function<bool(std::string_view)>& stored) {
  for (const auto& p : cfg.providers)
    if (Usable(p, stored)) return false;
  return true;
}

}  // namespace kestrune::desktop
