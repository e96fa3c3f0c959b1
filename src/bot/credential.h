// Secrets of the chat connections. The settings name a secret only by the name of
// its variable; the value is what the credentials store holds under that name (where
// the desktop keeps what a person entered), else the process environment (a value
// exported before start). Nothing here sets either.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::bot {

// The stored credential called name, else the environment variable of that name;
// "" when neither holds a value (or name is blank).
std::string CredentialValue(std::string_view name);

}  // namespace kestrune::bot
