/*
 * Narrows a general keychain to the single item that holds the account's refresh token, keeping no
 * copy of the token, so that each call goes through to the keychain.
 */
#include "desktop/account/secret_store.h"

#include <utility>

#include "platform/keychain/keychain.h"

namespace kestrune::desktop::account {
namespace {

class KeychainAccountSecretStore final : public AccountSecretStore {
 public:
  KeychainAccountSecretStore(std::shared_ptr<keychain::SecretStore> keychain, std::string service)
      : keychain_(std::move(keychain)), service_(std::move(service)) {}

  Result<std::string> Get(const Context& ctx) override {
    auto got = keychain_->Get(ctx, service_, kRefreshTokenAccount);
    // Callers tell "not signed in" from a failing keychain by this one error, so only the
    // keychain's not-found is translated; a locked or unreachable keychain must not look like a
    // sign-out.
    if (!got && got.error().Is(keychain::kErrNotFound)) return Fail(kErrSessionNotFound);
    return got;
  }
  Error Set(const Context& ctx, std::string_view token) override {
    return keychain_->Set(ctx, service_, kRefreshTokenAccount, token);
  }
  Error Delete(const Context& ctx) override { return keychain_->Delete(ctx, service_, kRefreshTokenAccount); }

 private:
  std::shared_ptr<keychain::SecretStore> keychain_;
  std::string service_;
};

}  // namespace

std::string_view KeychainServiceName() {
  return KESTRUNE_KEYCHAIN_SERVICE;
}

std::shared_ptr<AccountSecretStore> NewDefaultAccountSecretStore() {
  return NewKeychainAccountSecretStore(keychain::NewSecretServiceStore(), std::string(KeychainServiceName()));
}

std::shared_ptr<AccountSecretStore> NewKeychainAccountSecretStore(
    std::shared_ptr<keychain::SecretStore> keychain, std::string service_name) {
  // The store's methods use the keychain without a check, so a null one ends here as a null store.
  if (!keychain) return nullptr;
  return std::make_shared<KeychainAccountSecretStore>(std::move(keychain), std::move(service_name));
}

}  // namespace kestrune::desktop::account
