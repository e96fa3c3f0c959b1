/*
 * The first two tests feed JSON text straight to parseMCPJSON and check acceptance, error texts,
 * normalised fields and warnings. The MCPActionTest cases go through the install tool instead,
 * working in a temporary directory, and check what the planned actions show: risk, credential
 * references, names, transports and scope. Most of them read the tool's JSON answer, while the
 * secrets test also calls the action builders directly, because it compares the secret values held
 * in an Action.
 */
#include "installsource/mcp_json.h"

#include <gtest/gtest.h>

#include "installsource/errors.h"
#include "installsource/test_util.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Keeps the entries' order, so comparing with a literal list checks the sorting as well.
std::vector<std::string> ServerNames(const MCPFile& f) {
  std::vector<std::string> out;
  for (const auto& e : f.entries) out.push_back(e.name);
  return out;
}

// An err of "*" asks only for the invalid-manifest kind, for cases whose full text is not pinned
// down here. The websocket case puts a good server "a" before the bad "w" and expects no names,
// which shows that an entry already added is dropped again. The long name has 65 letters, one more
// than the limit of 64.
TEST(ParseMCPJSON, FilesAsAWhole) {
  struct Case {
    std::string what, json;
    std::vector<std::string> names;
    std::string err;  // the whole text, "" when the file is accepted
  } cases[] = {
      {"name order", R"({"mcpServers":{"b":{"command":"x"},"a":{"command":"y"}}})", {"a", "b"}, ""},
      {"key case", R"({"MCPSERVERS":{"a":{"COMMAND":"y"}}})", {"a"}, ""},
      {"websocket",
       R"({"mcpServers":{"a":{"command":"y"},"w":{"type":" WebSocket ","url":"ws://h"}}})",
       {},
       "install_source: manifest did not validate: MCP server \"w\" has unknown transport \" WebSocket \""},
      {"neither url nor command",
       R"({"mcpServers":{"n":{}}})",
       {},
       "install_source: manifest did not validate: MCP server \"n\" is stdio but has no command"},
      {"remote without url",
       R"({"mcpServers":{"r":{"type":"sse"}}})",
       {},
       "install_source: manifest did not validate: MCP server \"r\" is remote but has no url"},
      {"no servers",
       R"({"mcpServers":{}})",
       {},
       "install_source: no installable manifest: .mcp.json has no mcpServers"},
      {"name too long", "{\"mcpServers\":{\"" + std::string(65, 'a') + "\":{\"command\":\"x\"}}}", {}, "*"},
      {"name with underscore first", R"({"mcpServers":{"_x":{"command":"x"}}})", {}, "*"},
      {"not JSON", "{", {}, "*"},
      {"args not a list", R"({"mcpServers":{"a":{"command":"x","args":"-y"}}})", {}, "*"},
  };
  for (const auto& c : cases) {
    MCPFile f = parseMCPJSON(c.json);
    // The names are compared for failing cases too, where the expected list is empty.
    EXPECT_EQ(ServerNames(f), c.names) << c.what;
    if (c.err.empty()) {
      EXPECT_FALSE(f.err) << c.what << ": " << f.err.Text();
    } else if (c.err == "*") {
      EXPECT_TRUE(f.err.Is(kErrInvalidManifest)) << c.what << ": " << f.err.Text();
    } else {
      EXPECT_EQ(f.err.Text(), c.err) << c.what;
    }
  }
  // Only the prefix is checked, because the rest of the text comes from the JSON parser.
  EXPECT_TRUE(parseMCPJSON("{").err.Text().starts_with(
      "install_source: manifest did not validate: could not parse .mcp.json: "));
}

// The servers are written in the order h, u, s but come out as h, s, u, which is why the indexes
// below differ from the text.
TEST(ParseMCPJSON, EntriesAsNormalised) {
  MCPFile f = parseMCPJSON(R"({"mcpServers":{
      "h": {"type": "Streamable-HTTP", "url": " https://h.example/mcp "},
      "u": {"url": "https://u.example/mcp", "tier": "slow"},
      "s": {"command": "npx -y some-server /data", "auto_start": false, "tier": "Eager"}}})");
  ASSERT_FALSE(f.err) << f.err.Text();
  // An assertion rather than an expectation, since the indexing below would run past the end of a
  // shorter list.
  ASSERT_EQ(f.entries.size(), 3u);
  const auto& h = f.entries[0];
  const auto& s = f.entries[1];
  const auto& u = f.entries[2];
  EXPECT_EQ(h.type, "http");
  // The blanks around the address in the JSON are trimmed.
  EXPECT_EQ(h.url, "https://h.example/mcp");
  EXPECT_EQ(u.type, "http");  // url alone is remote
  EXPECT_EQ(u.tier, "background");
  EXPECT_EQ(s.type, "");  // command alone is stdio
  EXPECT_EQ(s.command, "npx");
  EXPECT_EQ(s.args, (std::vector<std::string>{"-y", "some-server", "/data"}));
  // An optional without a value is not equal to false, so this also shows that the setting was
  // carried over.
  EXPECT_EQ(s.auto_start, false);
  EXPECT_EQ(s.tier, "eager");
  // Warnings follow the name order too: the one for "s" comes first although "u" is written
  // earlier.
  EXPECT_EQ(f.warnings, (std::vector<std::string>{"s: split a pasted MCP command line into command and args",
                                                  "u: tier \"slow\" is unknown; treating as background"}));
}

// GoogleTest builds a new fixture for each test, so files written in one test are not seen by
// another. Relative sources such as "run-server.sh" are found in dir_.
class MCPActionTest : public ::testing::Test {
 protected:
  // Each call builds a new tool, so successive Plan calls in a test have only the files in dir_ in
  // common.
  std::shared_ptr<detail::installSourceTool> Tool() {
    return testing::NewTestTool(testing::TestDeps(dir_.path(), dir_.Join("home")));
  }
  Json Plan(const Json& args) { return testing::Call(*Tool(), args); }
  TempDir dir_;
};

// In the header case "authorization" counts by its name, whatever its case, and "X-Key" by the
// word "Token" in its value, even though both hold references. "X-Other" matches neither way, so
// the auth reason is expected exactly twice.
TEST_F(MCPActionTest, RiskLevelsAndReasons) {
  const std::string auth = "sends auth headers to https://api.example/mcp";
  struct Case {
    std::string what;
    Json args;
    std::string level;
    std::vector<std::string> reasons;
  } cases[] = {
      {"plain remote", {{"source", "https://api.example/mcp"}, {"kind", "mcp"}}, "medium", {}},
      {"eager",
       {{"source", "https://api.example/mcp"}, {"kind", "mcp"}, {"tier", "Eager"}},
       "high",
       {"tier=eager blocks startup until the handshake completes"}},
      {"unknown tier",
       {{"source", "https://api.example/mcp"}, {"kind", "mcp"}, {"tier", "slow"}},
       "medium",
       {"tier \"slow\" is unknown; treating as background"}},
      {"lower-case authorization and a Token value",
       {{"source", "https://api.example/mcp"},
        {"kind", "mcp"},
        {"headers", {{"authorization", "${API_AUTH}"}, {"X-Key", "Token ${KEY}"}, {"X-Other", "plain"}}}},
       "high",
       {auth, auth}},
      {"pasted command line",
       {{"source", "some-server"}, {"command", "uvx some-server --port 1"}},
       "medium",
       {"split a pasted MCP command line into command and args"}},
  };
  for (const auto& c : cases) {
    Json r = Plan(c.args);
    ASSERT_EQ(r["actions"].size(), 1u) << c.what << ": " << r.dump();
    const Json& a = r["actions"][0];
    EXPECT_EQ(a["riskLevel"], c.level) << c.what;
    // A missing riskReasons is read as an empty list, so the plain remote case passes with or
    // without the key.
    EXPECT_EQ(a.value("riskReasons", Json::array()), Json(c.reasons)) << c.what;
  }
}

// A literal secret is planned as a reference to a stored credential; references and
// harmless values stay as they are.
TEST_F(MCPActionTest, LiteralSecretsBecomeCredentialReferences) {
  auto t = Tool();
  auto req = decodeRequest(MustMarshal(Json{
      {"source", "https://api.example/mcp"},
      {"name", "my-api"},
      {"kind", "mcp"},
      {"headers", {{"Authorization", "Bearer sk-1"}, {"X-Trace", "abc"}, {"X-Auth", "token ${MINE}"}}}}));
  // The request must decode before it is dereferenced, and normalizeRequest must give no error;
  // the && keeps that order.
  ASSERT_TRUE(req && !normalizeRequest(*req));
  Action remote = t->remoteMCPAction(req->source, *req);
  // "my-api" and "Authorization" make MY_API_AUTHORIZATION. "X-Auth" contains "token" and would
  // count as a credential, but its "${" marks it as a reference already.
  EXPECT_EQ(remote.headers, (StringMap{{"Authorization", "${MY_API_AUTHORIZATION}"},
                                       {"X-Auth", "token ${MINE}"},
                                       {"X-Trace", "abc"}}));
  EXPECT_EQ(remote.entry->headers, remote.headers);
  EXPECT_EQ(remote.secrets, (StringMap{{"MY_API_AUTHORIZATION", "Bearer sk-1"}}));
  EXPECT_EQ(remote.risk_level, "high");  // rated on what it sends

  auto pkg = decodeRequest(MustMarshal(Json{
      {"source", "@acme/db-server"},
      {"env",
       {{"DB_PASSWORD", "hunter2"}, {"github_token", "${GH}"}, {"LOG_LEVEL", "debug"}, {"Api_Key", "k"}}}}));
  ASSERT_TRUE(pkg && !normalizeRequest(*pkg));
  Action server = t->packageMCPAction(*pkg);
  // The name comes from the package: the "@" goes and "/" turns into "-". The credential names
  // below are built from this result, hence ACME_DB_SERVER.
  EXPECT_EQ(server.name, "acme-db-server");
  EXPECT_EQ(server.command, "npx");
  EXPECT_EQ(server.args, (std::vector<std::string>{"-y", "@acme/db-server"}));
  // "Api_Key" matches API_KEY once upper-cased, "LOG_LEVEL" contains none of the secret words, and
  // "github_token" does but already holds a reference.
  EXPECT_EQ(server.env, (StringMap{{"Api_Key", "${ACME_DB_SERVER_API_KEY}"},
                                   {"DB_PASSWORD", "${ACME_DB_SERVER_DB_PASSWORD}"},
                                   {"LOG_LEVEL", "debug"},
                                   {"github_token", "${GH}"}}));
  EXPECT_EQ(server.secrets,
            (StringMap{{"ACME_DB_SERVER_API_KEY", "k"}, {"ACME_DB_SERVER_DB_PASSWORD", "hunter2"}}));

  // The model and the plan identity see the references, never the values.
  const std::string text =
      t->Execute(Context::Background(),
                 MustMarshal(Json{{"source", "@acme/db-server"}, {"env", {{"DB_PASSWORD", "hunter2"}}}}))
          .text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  // Finding the reference shows that the plan did include the variable, so the check above cannot
  // pass on an answer that simply left it out.
  EXPECT_NE(text.find("${ACME_DB_SERVER_DB_PASSWORD}"), std::string::npos) << text;
}

TEST_F(MCPActionTest, SourcesAndScopes) {
  // The execute bits matter: a regular file with any of them set is what isExecutable accepts.
  WriteFileOrDie(dir_.Join("run-server.sh"), "#!/bin/sh\n", 0755);
  Json exe = Plan({{"source", "run-server.sh"}, {"kind", "mcp"}});
  EXPECT_EQ(exe["actions"][0]["name"], "run-server");
  EXPECT_EQ(exe["actions"][0]["command"], dir_.Join("run-server.sh"));
  EXPECT_EQ(exe["actions"][0]["scope"], "global");

  WriteFileOrDie(dir_.Join(".mcp.json"),
                 R"({"mcpServers":{"b":{"url":"https://b.example/sse"},"a":{"command":"x"}}})");
  Json project = Plan({{"source", ".mcp.json"}});
  ASSERT_EQ(project["actions"].size(), 2u) << project.dump();
  EXPECT_EQ(project["actions"][0]["name"], "a");
  // Server "b" has only a url, so it becomes http although its address ends in "/sse"; entries of
  // a file do not take their transport from the address.
  EXPECT_EQ(project["actions"][1]["transport"], "http");
  EXPECT_EQ(project["scope"], "project");

  // For an address given directly, "sse" in the query is enough to choose that transport, while an
  // explicit transport wins over the "/sse" path in the last case.
  Json sse = Plan({{"source", "https://h.example/x?stream=sse"}, {"kind", "mcp"}});
  EXPECT_EQ(sse["actions"][0]["transport"], "sse");
  EXPECT_EQ(sse["actions"][0]["name"], "h");
  Json forced = Plan({{"source", "https://h.example/sse"}, {"kind", "mcp"}, {"transport", "http"}});
  EXPECT_EQ(forced["actions"][0]["transport"], "http");
}

}  // namespace
}  // namespace kestrune::installsource
