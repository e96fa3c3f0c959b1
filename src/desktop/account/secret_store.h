// Where the account's refresh token is kept between runs: one keychain item of the
// product's service name with the account "refresh-token". There is no file fallback;
// a keychain that cannot take the token leaves it in memory (the client's business).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::keychain {
class SecretStore;
}

namespace kestrune::desktop::account {

// No stored refresh token: the user is not signed in.
inline const Error kErrSessionNotFound = Error::New("Kestrune account session not found");

class AccountSecretStore {
 public:
  virtual ~AccountSecretStore() = default;
  // The token, kErrSessionNotFound when none is stored; other errors pass through.
  virtual Result<std::string> Get(const Context& ctx) = 0;
  virtual Error Set(const Context& ctx, std::string_view token) = 0;
  // A missing item is success.
  virtual Error Delete(const Context& ctx) = 0;
};

inline constexpr std::string_view kRefreshTokenAccount = "refresh-token";

// The keychain service name this build keeps the token under.
std::string_view KeychainServiceName();

// The item (service_name, "refresh-token") of keychain.
std::shared_ptr<AccountSecretStore> NewKeychainAccountSecretStore(
    std::shared_ptr<keychain::SecretStore> keychain, std::string service_name);
// That item in the session bus's Secret Service under KeychainServiceName().
std::shared_ptr<AccountSecretStore> NewDefaultAccountSecretStore();

}  // namespace kestrune::desktop::account
