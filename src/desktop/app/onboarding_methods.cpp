// The onboarding methods as the page calls them.
#include "desktop/app/onboarding.h"
#include "desktop/core/page_bind.h"

namespace kestrune::desktop {

// Each bound function captures a bare this, so the Onboarding must outlive the entries added here.
void Onboarding::AddMethods(shell::Methods& m) {
  page::Bind<"NeedsOnboarding">(m, [this]() -> Result<Json> { return NeedsOnboarding(); });
  page::Bind<"ConnectKey">(m, [this](std::string api_key) { return ConnectKey(api_key); });
  page::Bind<"ConnectProvider">(
      m, [this](std::string name, std::string base_url, std::string model, std::string api_key) {
        // All four are strings, so a swapped pair would still compile: keep the order of
        // ConnectProvider's parameters.
        return ConnectProvider(name, base_url, model, api_key);
      });
}

}  // namespace kestrune::desktop
