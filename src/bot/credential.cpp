/*
 * Looks the secret up afresh on every call and keeps no copy here.
 */
#include "bot/credential.h"

#include "base/env.h"
#include "base/strings.h"
#include "config/api_key.h"

namespace kestrune::bot {

std::string CredentialValue(std::string_view name) {
  if (strings::TrimSpace(name).empty()) return {};
  // An empty stored value counts as absent, so the environment is still consulted.
  if (auto stored = config::LookupStoredCredential(name); stored && !stored->value.empty())
    return stored->value;
  return Getenv(name).value_or("");
}

}  // namespace kestrune::bot
