// The first start: whether any model provider can be used yet, and the welcome
// page's two roads to one, a DeepSeek key checked against the account balance or any
// OpenAI-compatible service checked by listing its models; what passes is stored and
// the active tab built again so that it uses it.
//
//   Onboarding onboarding(registry, {.runtime_context = ..., .save_credential = ...,
//                                    .rebuild_tabs = ...});
//   if (onboarding.NeedsOnboarding()) (void)onboarding.ConnectKey(key_from_the_page);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/vendor_hosts.h"
#include "platform/shell/bridge.h"

namespace kestrune::netclient {
class Client;
}

namespace kestrune::desktop {

class TabRegistry;

inline constexpr std::string_view kOnboardingCredentialName = "DEEPSEEK_API_KEY";
inline constexpr std::chrono::seconds kKeyCheckTimeout{8};
// The kind of the refusal of a model the service does not list (the error reply's
// kind); its values name the "model", the "service" and the "models" it lists, one a
// line, which the page offers to pick from.
inline constexpr std::string_view kModelNotOfferedReply = "model-not-offered";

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

class Onboarding {
 public:
  // What a connection needs of the App.
  struct Options {
    // The context the tabs' runtimes run under, which a check of a key ends with;
    // none before the runtime starts.
    std::function<std::optional<Context>()> runtime_context;
    // Stores one credential (SettingsWrites::SaveProviderCredential).
    std::function<Result<std::string>(std::string_view name, std::string_view value)> save_credential;
    // Builds the active tab's controller again, so that it reads the key just stored,
    // and every other open tab on the connected provider (connected tells) or on one
    // that cannot be used, which moves to the model just connected; a failure is the
    // tab's to show, since the key itself was connected.
    std::function<void(const std::function<bool(const config::ProviderEntry&)>& connected)> rebuild_tabs;
  };
  Onboarding(TabRegistry& registry, Options options);
  Onboarding(const Onboarding&) = delete;
  Onboarding& operator=(const Onboarding&) = delete;

  bool NeedsOnboarding();
  // Checks the key against the account balance, stores it as the DeepSeek
  // credential and rebuilds the active tab; refused while that tab is busy. The key
  // appears in no error, log record or event.
  Result<std::string> ConnectKey(std::string_view api_key);
  // Any OpenAI-compatible service: the key (none for a service that takes none) is
  // checked by listing that service's models, stored as NAME_API_KEY, and the entry
  // written to the user's configuration as its default model; refused while the
  // active tab is busy (onboarding_connect.cpp).
  Result<std::string> ConnectProvider(std::string_view name, std::string_view base_url,
                                      std::string_view model, std::string_view api_key);
  void SetKeyCheck(KeyCheck check);

  // The bound methods above by name, added to m.
  void AddMethods(shell::Methods& m);

 private:
  Error CheckProviderKey(std::string_view key);

  TabRegistry& registry_;
  Options options_;
  std::mutex key_check_mu_;
  KeyCheck key_check_;  // under key_check_mu_
};

}  // namespace kestrune::desktop
