// What makes a text in a settings file a literal secret, whatever setting holds it:
// a name with one of the secret words, user information in an address, a value
// shaped like a known key format, a bearer token. Project-file writers use these to
// keep credentials out of the files a workspace shares; texts that name their secret
// only through ${NAME} references hold none.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"

namespace kestrune::config::detail {

// The name (a header, variable, query key or JSON key) contains, in any case, one of
// key, token, secret, password, passwd, credential, auth, session or cookie.
bool isSecretName(std::string_view name);

// A value that holds a secret on its own: an address with literal user information,
// a word shaped like a known key format, or a literal bearer token.
bool valueHoldsSecret(std::string_view value);
// The same, or a literal value under a secret name.
bool namedValueHoldsSecret(std::string_view name, std::string_view value);
// An address as valueHoldsSecret, or with a literal query parameter of a secret name.
bool urlHoldsSecret(std::string_view url);
// Program arguments: a literal after (or "=" in) a flag of a secret name
// ("--api-key sk-1", "--token=x"), or an argument that holds a secret on its own.
bool argsHoldSecret(const std::vector<std::string>& args);
// A command line, split into words as argsHoldSecret reads them.
bool commandHoldsSecret(std::string_view command);
// A JSON value with a literal string under a secret name at any depth, or a string
// that holds a secret on its own.
bool jsonHoldsSecret(const Json& value);

}  // namespace kestrune::config::detail
