// Whether an MCP server needs its user to authenticate, whether its settings already
// carry authentication material, and those settings with the material taken out.
// Pure functions over the configured entry's texts: no network, no files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::mcpdiag {

using StringMap = std::map<std::string, std::string>;

struct Diagnosis {
  std::string status;  // "required", "possible" or "none"
  std::string url;     // where to authenticate; may be empty

  bool operator==(const Diagnosis&) const = default;
};

// What the client learnt when a server refused it: the HTTP status (0: none) and the
// challenge it answered with (its WWW-Authenticate header).
struct AuthRefusal {
  int status = 0;
  std::string_view challenge;
};

// From the server's transport type, the status the settings page holds for it, what
// the client learnt of its refusal, whether it failed with an error, its address and
// whether authentication is configured. The error's words are in the interface's
// language and are never read: only whether there is one.
Diagnosis DiagnoseAuth(std::string_view type, std::string_view status, const AuthRefusal& refused,
                       std::string_view error, std::string_view url, bool auth_configured);
// A refusal of a server that wants its user to sign in: 401 or 403, or a challenge.
bool IsAuthRefusal(const AuthRefusal& refused);
bool HasAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url);

struct ClearedAuth {
  std::optional<StringMap> headers;  // absent when left empty
  std::optional<StringMap> env;
  std::string url;
  bool changed = false;
};
// A variable reference alone is kept unless its name says it is a credential: only
// literal material goes.
ClearedAuth ClearAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url);

// The name tests, also used where settings are checked for secrets before saving.
bool isAuthish(std::string_view name);
bool isAuthQueryKey(std::string_view name);
bool containsExplicitAuthMaterial(std::string_view value);
bool containsAuthMaterial(std::string_view value);
bool looksLikeHTTPURL(std::string_view text);

}  // namespace kestrune::mcpdiag
