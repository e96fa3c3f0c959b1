// The protected vault's master key, kept only in the user's keychain: one generic
// password item of 44 characters of padded standard base64, made with fresh random
// bytes the first time it is asked for, under the vault directory's lock so that two
// processes sharing a state directory make one key. There is no file and no
// environment fallback. A damaged item is refused for good; a keyring that is locked
// or absent may answer a later attempt.
//
//   auto provider = newPlatformProtectedMasterKeyProvider(root);
//   auto key = provider->MasterKey();          // 32 bytes; the caller wipes them
//   if (!key && key.error().Is(kErrProtectedKeyTerminal)) ...   // until restart
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "knowledge/protected.h"
#include "knowledge/vault/protected_vault.h"
#include "platform/keychain/keychain.h"

namespace kestrune::desktop {

inline const Error kErrProtectedKeyUnavailable = Error::New("protected knowledge key is unavailable");
inline const Error kErrProtectedKeyRetryable = Error::New("protected knowledge key initialization is retryable");
inline const Error kErrProtectedKeyTerminal = Error::New("protected knowledge key initialization is terminal");
// Beside the retryable error: what the keyring said, so the person can be told the one
// thing to do (unlock it, make one, start the service).
inline const Error kErrProtectedKeyringLocked = Error::New("protected knowledge key: the keyring is locked");
inline const Error kErrProtectedKeyringMissing = Error::New("protected knowledge key: there is no keyring");
inline const Error kErrProtectedKeyringNoService =
    Error::New("protected knowledge key: no secret service is running");

// The one of the three above that err (a keychain's error, or one carrying them) names,
// else none.
Error ProtectedKeyringCause(const Error& err);

inline constexpr std::string_view kProtectedMasterKeyAccount = "vault-master-v1";
inline constexpr size_t kProtectedMasterKeySize = 32;

// The keychain service of the key: the desktop's own followed by ".knowledge-protected".
std::string ProtectedMasterKeyService();

// Fills n bytes at buf with fresh random bytes, or fails.
using ProtectedRandomSource = std::function<Error(char* buf, size_t n)>;

// A provider for the vault in root (trimmed); none for store or random takes the
// Secret Service and the kernel's random source. observer sees every buffer the
// provider wipes, just before it is wiped (tests).
std::unique_ptr<knowledge::vault::MasterKeyProvider> newPlatformProtectedMasterKeyProvider(
    std::string_view root, std::shared_ptr<keychain::SecretStore> store = nullptr,
    ProtectedRandomSource random = nullptr, knowledge::ByteClearObserver observer = nullptr);

// The 32 bytes of a stored value, only when it decodes to exactly 32 bytes that encode
// back to the same text; false (and key left empty) for anything else.
bool decodeProtectedMasterKey(std::string_view text, std::string* key,
                              const knowledge::ByteClearObserver& observer = nullptr);

// Overwrites every byte with zero in a way the compiler keeps.
void clearProtectedDesktopBytes(std::string& bytes);

}  // namespace kestrune::desktop
