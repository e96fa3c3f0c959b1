// A provider entry of the configuration, with the network's proxy settings, as a
// running model provider; and the names assembly's unknown-model message lists.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "netclient/proxy.h"
#include "provider/provider.h"

namespace kestrune::boot {

// The cause of every "no provider matches this model" error, for callers to test.
inline const Error kErrUnknownModel = Error::New("unknown model");

// The variable whose value is the managed account's session, read anew per request.
inline constexpr std::string_view kManagedAccountKeyEnv = "KESTRUNE_MANAGED_ACCOUNT_SESSION";

// The client of the entry's kind, with the entry's options and the proxy settings.
// For the managed account's key the provider asks the entry for the key on every
// request; any other key is fixed when it is built. Zero time-outs keep the client's.
Result<provider::ProviderPtr> NewProviderWithProxy(const config::ProviderEntry& entry,
                                                   const netclient::ProxySettings& proxy,
                                                   const provider::Timeouts& timeouts = {});

// The client's options for the entry: every key the clients read.
provider::Config providerConfig(const config::ProviderEntry& entry, const netclient::ProxySettings& proxy,
                                const provider::Timeouts& timeouts = {});

// The configured provider names in order, joined by "/".
std::string providerNames(const config::Config& cfg);

}  // namespace kestrune::boot
