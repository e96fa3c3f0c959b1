// The first start: whether any model provider can be used yet, and where a DeepSeek
// key connected from the welcome page is checked before it is stored.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/vendor_hosts.h"

namespace kestrune::netclient {
class Client;
}

namespace kestrune::desktop {

inline constexpr std::string_view kOnboardingCredentialName = "DEEPSEEK_API_KEY";
inline constexpr std::chrono::seconds kKeyCheckTimeout{8};

// Where ConnectKey asks for the account balance: the API host (an https base
// address, "/user/balance" is added) and the client, the balance client's own when
// null.
struct KeyCheck {
  std::string api_host = std::string(config::kDeepSeekBaseURL);
  std::shared_ptr<const netclient::Client> client;

  std::string BalanceURL() const;
};

// True while no provider entry is usable: one whose key name has a stored value,
// or one without a key name that has a base address and a model.
// The credential name the onboarding stores a named service's key under: the name
// upper-cased, other characters than letters and digits as '_', then "_API_KEY".
std::string OnboardingKeyName(std::string_view provider);

bool NeedsOnboardingFor(const config::Config& cfg, const std::function<bool(std::string_view)>& stored);

}  // namespace kestrune::desktop
