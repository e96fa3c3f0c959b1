/*
 * Runs tables of server settings through the sign-in diagnosis and the helpers around it, and
 * compares whole results. DiagnoseAuth gets the answer of HasAuthConfig as its last argument, so
 * one check chains the two. The name and value predicates tested at the end are the ones
 * ClearAuthConfig uses to decide what goes. The tests share no state and can run in any order.
 */
#include "mcpdiag/auth.h"

#include <gtest/gtest.h>

namespace kestrune::mcpdiag {
namespace {

TEST(DiagnoseAuthTest, Table) {
  const std::string url = "https://mcp.example/x";
  struct Case {
    std::string type, status;
    // The status and challenge text of a refusal; an empty one stands for a failure in which no
    // refusal was learnt.
    AuthRefusal refused;
    std::string error, url;
    bool configured;
    Diagnosis want;
  };
  // A learnt 401 or 403 gives "required" even when auth is configured, and so does a 400 that
  // carries a Bearer challenge. The address is returned trimmed, and left empty for ftp or a stdio
  // server. "possible" needs a remote type and a status such as deferred or initializing, both
  // compared without regard to case or outer blanks; "streamable_http" with an underscore is not
  // such a type.
  const std::vector<Case> cases = {
      {"http", "failed", {401, ""}, "http 401: nope", " " + url + " ", false, {"required", url}},
      {"sse", "failed", {403, ""}, "forbidden", url, true, {"required", url}},
      {"http", "failed", {400, "Bearer realm=\"x\""}, "http 400", url, false, {"required", url}},
      {"http", "failed", {401, "Bearer"}, "http 401", "ftp://x", false, {"required", ""}},
      {"stdio", "failed", {401, ""}, "", url, false, {"required", ""}},
      // Words that read like a refusal of sign-in, with no such refusal learnt: the
      // diagnosis never reads them (they are in the interface's language, or a peer's).
      {"http", "failed", {500, ""}, "http 500: 401 unauthorized, login required", url, false, {"none", ""}},
      {"http", "failed", {}, "MCP 服务器 \"x\" 拒绝了 initialize（HTTP 401）：", url, false, {"none", ""}},
      {"stdio", "failed", {}, "Forbidden", url, false, {"none", ""}},
      {"http", "deferred", {}, "", url, false, {"possible", url}},
      {" Streamable-HTTP ", " Initializing ", {}, "  ", url, false, {"possible", url}},
      {"http", "disabled", {}, "", url, true, {"none", ""}},
      {"http", "connected", {}, "", url, false, {"none", ""}},
      {"http", "failed", {}, "connection refused", url, false, {"none", ""}},
      {"streamable_http", "deferred", {}, "", url, false, {"none", ""}},
      {"stdio", "deferred", {}, "", url, false, {"none", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiagnoseAuth(c.type, c.status, c.refused, c.error, c.url, c.configured), c.want)
        << c.type << " " << c.status << " " << c.refused.status << " " << c.error;
  }
  // A server with an Authorization header counts as configured.
  EXPECT_EQ(DiagnoseAuth("http", "deferred", {}, "", url, HasAuthConfig({{"Authorization", "x"}}, {}, url)),
            (Diagnosis{"none", ""}));
}

TEST(HasAuthConfigTest, Table) {
  struct Case {
    StringMap headers, env;
    std::string url;
    bool want;
  };
  // Names and values count separately: "X-Mode" is found by its value "Bearer abc", "X-Api-Key" by
  // its name, but a blank value or blank name cancels the entry. A "${VAR}" reference counts in
  // env and in the address, though not in a header.
  const std::vector<Case> cases = {
      {{{"X-Api-Key", "k"}}, {}, "", true},
      {{{"X-Api-Key", "  "}}, {}, "", false},
      {{{" ", "k"}}, {}, "", false},
      {{{"X-Mode", "Bearer abc"}}, {}, "", true},
      {{{"X-Mode", "${VAR}"}}, {}, "", false},  // a header's reference alone is not material
      {{}, {{"ANYTHING", "${VAR}"}}, "", true},
      {{}, {{"GITHUB_TOKEN", "x"}}, "", true},
      {{}, {{"GITHUB_TOKEN", ""}}, "", false},
      {{}, {{"PATH", "/bin"}}, "https://h/?page=1", false},
      {{}, {}, "https://h/?access_token=1", true},
      {{}, {}, "https://h/${KEY}", true},
  };
  // The rows have no names, so a failure prints the row's index.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(HasAuthConfig(cases[i].headers, cases[i].env, cases[i].url), cases[i].want) << i;
}

TEST(ClearAuthConfigTest, MapsAndAddresses) {
  // GITHUB_TOKEN goes by its name. REF stays, because a reference to HOME is neither an auth name
  // nor explicit material.
  ClearedAuth env = ClearAuthConfig({}, {{"GITHUB_TOKEN", "x"}, {"PATH", "/bin"}, {"REF", "${HOME}"}}, "");
  EXPECT_EQ(env.env, (StringMap{{"PATH", "/bin"}, {"REF", "${HOME}"}}));
  EXPECT_FALSE(env.headers.has_value());
  EXPECT_TRUE(env.changed);

  // One header goes by name, the other by its value. The emptied map comes back as nullopt, as an
  // empty input does, so changed is what tells the two apart.
  ClearedAuth all = ClearAuthConfig({{"Authorization", "Bearer x"}, {"X-Other", "api_key=1"}}, {}, "");
  EXPECT_FALSE(all.headers.has_value());
  EXPECT_TRUE(all.changed);

  struct Case {
    std::string url, want;
    bool changed;
  };
  // The second row shows the rebuild: Api_Key goes, the rest is sorted by key, both "a" values
  // keep their order, and the fragment stays. Rows with changed false must return the input
  // exactly, outer blanks included.
  const std::vector<Case> urls = {
      {" https://h.example/mcp?key=abc&page=2 ", "https://h.example/mcp?page=2", true},
      {"https://h/p?z=1&Api_Key=s&a=x+y&a=%2F&b=%C3%A9#frag", "https://h/p?a=x+y&a=%2F&b=%C3%A9&z=1#frag",
       true},
      {"http://h/?token=1", "http://h/", true},
      {" https://h/?page=2 ", " https://h/?page=2 ", false},
      {" ftp://h/?key=1 ", " ftp://h/?key=1 ", false},
      {"https://h/%zz?key=1", "https://h/%zz?key=1", false},
      {"", "", false},
  };
  for (const Case& c : urls) {
    ClearedAuth got = ClearAuthConfig({}, {}, c.url);
    EXPECT_EQ(got.url, c.want) << c.url;
    EXPECT_EQ(got.changed, c.changed) << c.url;
  }
}

TEST(AuthNamesTest, Table) {
  for (const char* name : {"Authorization", " X-Auth ", "gh_TOKEN", "client_secret", "Credentials", "Cookie",
                           "X-Api-Key", "api_key", "APIKEY"})
    EXPECT_TRUE(isAuthish(name)) << name;
  // Three of these names are expected to fail and "apikeys-none" to pass, since it contains
  // "apikey". A plain "key" is no auth name, yet it is one as a query parameter, as checked below.
  for (const char* name : {"PATH", "key", "X-Mode", "apikeys-none"})
    EXPECT_EQ(isAuthish(name), std::string_view(name) == "apikeys-none") << name;
  EXPECT_TRUE(isAuthQueryKey(" KEY "));
  EXPECT_FALSE(isAuthQueryKey("keys"));
  for (const char* value : {"x access_token=1", "ID_TOKEN", "refresh_token", "Bearer abc", "x-api-key"})
    EXPECT_TRUE(containsExplicitAuthMaterial(value)) << value;
  // The word "bearer" needs a token after it to count, as "Bearer abc" has above.
  for (const char* value : {"bearer", "${VAR}", "plain"})
    EXPECT_FALSE(containsExplicitAuthMaterial(value)) << value;
}

}  // namespace
}  // namespace kestrune::mcpdiag
