// Secrets kept in the desktop's keychain: generic passwords addressed by a service
// name and an account, held by the freedesktop Secret Service (gnome-keyring, KWallet)
// on the session bus. Nothing here falls back to a file, and only Unlock prompts: every
// other call reports a locked collection, never unlocks it, so none waits on a person.
//
//   auto store = keychain::NewSecretServiceStore();
//   auto secret = store->Get(ctx, "com.kestrune.desktop", "refresh-token");
//   if (!secret && secret.error().Is(keychain::kErrNotFound)) ...  // nothing stored
//   if (!secret && keychain::IsRetryable(secret.error())) ...      // locked, or no service
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::keychain {

// No item for that service and account.
inline const Error kErrNotFound = Error::New("keychain: item not found");
// No secret service answers on the session bus (or there is no session bus).
inline const Error kErrUnavailable = Error::New("keychain: no secret service is available");
// The item, or the collection a new item would go to, is locked.
inline const Error kErrLocked = Error::New("keychain: the keyring is locked");
// A secret service answered but has no keyring to keep a new item in (no default
// collection): nothing changes until the person makes one, so it is not retryable.
inline const Error kErrNoKeyring = Error::New("keychain: the secret service has no keyring to keep items in");

// Whether a later attempt may succeed without anything changing here: the keyring is
// locked, or its service is not running (not kErrNoKeyring: a keyring must be made).
bool IsRetryable(const Error& err);

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret, kErrNotFound when there is no item.
  virtual Result<std::string> Get(const Context& ctx, std::string_view service, std::string_view account) = 0;
  // Creates the item in the default collection or replaces its secret.
  virtual Error Set(const Context& ctx, std::string_view service, std::string_view account,
                    std::string_view secret) = 0;
  // Removes every item of that service and account; none at all is success.
  virtual Error Delete(const Context& ctx, std::string_view service, std::string_view account) = 0;
  // Asks the keeper of the secrets to unlock the keyring new items go to, by its own
  // prompt (the person types the keyring's password there, never here), and waits
  // for their answer: nothing when it is unlocked (at once when it was), kErrLocked
  // when it stays locked (the prompt was dismissed or could not be shown),
  // kErrNoKeyring or kErrUnavailable as for Set. A store with nothing to unlock
  // answers at once.
  virtual Error Unlock(const Context& ctx) {
    (void)ctx;
    return {};
  }
};

// The Secret Service on the session bus (DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus). Each call makes its own service proxy: calls from several
// tasks share nothing but the bus connection.
std::unique_ptr<SecretStore> NewSecretServiceStore();

}  // namespace kestrune::keychain
