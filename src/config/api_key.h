// Which providers need an API key, and where the key comes from. The key of an entry
// is, in order: the managed account's current token (for api_key_env
// KESTRUNE_MANAGED_ACCOUNT_SESSION, read anew on every call so a refresh takes effect
// at once), the key resolved into the entry by loading, or the stored credential
// named by api_key_env. The credentials store installs its lookup once at start:
//
//   SetStoredCredentialLookup([&store](std::string_view name) { return store.Find(name); });
//   if (!entry.Configured()) ...            // a key is required and none is found
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/provider_entry.h"

namespace kestrune::config {

inline constexpr std::string_view kManagedAccountKeyEnv = "KESTRUNE_MANAGED_ACCOUNT_SESSION";

// A credential as the credentials store holds it.
struct StoredCredential {
  std::string value;
  CredentialSource source;
};
// The stored credential of a name with a non-empty value, or nullopt.
using StoredCredentialLookup = std::function<std::optional<StoredCredential>(std::string_view name)>;

// Installs the lookup that APIKey and APIKeySourceLabel consult (an empty function:
// nothing is stored). Safe to call while other threads resolve keys.
void SetStoredCredentialLookup(StoredCredentialLookup lookup);
std::optional<StoredCredential> LookupStoredCredential(std::string_view name);

// The managed account's access token, process-wide: set (trimmed) on sign-in and
// refresh, cleared on sign-out.
void SetManagedAccountAccessToken(std::string_view token);
void ClearManagedAccountAccessToken();
std::string ManagedAccountAccessToken();

namespace detail {

// label when not blank, else the usual label of the source kind ("" for unknown).
std::string credentialSourceLabel(std::string_view kind, std::string_view path, std::string_view label);

}  // namespace detail
}  // namespace kestrune::config
