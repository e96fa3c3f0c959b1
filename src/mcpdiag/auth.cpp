/*
 * Judges authentication by plain text tests: names and values are lowercased and searched for
 * telltale words, and addresses are checked by prefix. DiagnoseAuth weighs an actual refusal
 * before any guess from the server's state, while HasAuthConfig applies the word tests to headers,
 * address and environment.
 */
#include "mcpdiag/auth.h"

#include <initializer_list>

#include "base/strings.h"

namespace kestrune::mcpdiag {
namespace {

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::string lowerTrimmed(std::string_view s) {
  return strings::ToLower(strings::TrimSpace(s));
}

// The whole word must match after trimming and lowercasing: " HTTP " is remote, "stdio" is not.
bool isRemoteTransport(std::string_view type) {
  const std::string t = lowerTrimmed(type);
  return t == "sse" || t == "http" || t == "streamable-http";
}

std::string remoteAuthURL(std::string_view type, std::string_view url) {
  if (!isRemoteTransport(type) || !looksLikeHTTPURL(url)) return "";
  return std::string(strings::TrimSpace(url));
}

bool filled(std::string_view s) {
  return !strings::TrimSpace(s).empty();
}

}  // namespace

bool looksLikeHTTPURL(std::string_view text) {
  const std::string t = lowerTrimmed(text);
  return t.starts_with("https://") || t.starts_with("http://");
}

bool IsAuthRefusal(const AuthRefusal& refused) {
  return refused.status == 401 || refused.status == 403 || filled(refused.challenge);
}

// Lowercased but not trimmed, as "bearer " ends in a space: "Bearer abc" matches, the lone word
// "bearer" does not.
bool containsExplicitAuthMaterial(std::string_view value) {
  return containsAny(strings::ToLower(value), {"access_token", "id_token", "refresh_token", "api_key",
                                               "api-key", "apikey", "bearer "});
}

// Broader than the explicit test: "${HOME}" counts here, whatever the variable is called.
bool containsAuthMaterial(std::string_view value) {
  return value.find("${") != std::string_view::npos || containsExplicitAuthMaterial(value);
}

bool isAuthish(std::string_view name) {
  return containsAny(lowerTrimmed(name),
                     {"auth", "token", "secret", "credential", "cookie", "api_key", "api-key", "apikey"});
}

// "key" must be the entire name, so "monkey" does not match on that account.
bool isAuthQueryKey(std::string_view name) {
  return lowerTrimmed(name) == "key" || isAuthish(name);
}

Diagnosis DiagnoseAuth(std::string_view type, std::string_view status, const AuthRefusal& refused,
                       std::string_view error, std::string_view url, bool auth_configured) {
  // Comes first, so a refusal gives "required" even when authentication is configured or an error
  // is present; the url is empty unless the transport is remote and the address is HTTP.
  if (IsAuthRefusal(refused)) return {"required", remoteAuthURL(type, url)};
  const std::string s = lowerTrimmed(status);
  if (!auth_configured && isRemoteTransport(type) && looksLikeHTTPURL(url) && !filled(error) &&
      (s == "deferred" || s == "disabled" || s == "initializing"))
    return {"possible", std::string(strings::TrimSpace(url))};
  return {"none", ""};
}

bool HasAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url) {
  for (const auto& [name, value] : headers) {
    // A reference is judged by its header's name: "${X}" counts under "Authorization" but not
    // under "X-Team". In the environment loop below, it counts under any name.
    if (filled(name) && filled(value) && (isAuthish(name) || containsExplicitAuthMaterial(value)))
      return true;
  }
  if (containsAuthMaterial(url)) return true;
  for (const auto& [name, value] : env) {
    if (filled(value) && (isAuthish(name) || containsAuthMaterial(value))) return true;
  }
  return false;
}

}  // namespace kestrune::mcpdiag
