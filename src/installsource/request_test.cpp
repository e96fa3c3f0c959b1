/*
 * Checks how raw request arguments become a normalized request, and how the tool answers from
 * them. The normalization table decodes and normalizes one object in place and compares its
 * fields, while the refusal table goes through Execute so that it sees the error a caller gets.
 * The other tests build a tool over temporary directories and check its schema, path resolution,
 * install scope and config path.
 */
#include "installsource/request.h"

#include <gtest/gtest.h>

#include "installsource/test_util.h"

namespace kestrune::installsource {
namespace {

// Kind, scope, mode and transport are trimmed and lower-cased, then unknown words fall back: kind
// "server", mode "move" and transport "ws" become "auto", and scope "user" becomes empty and not
// explicit. Aliases are folded, so "Streamable-HTTP" gives "http" and "LAZY" gives "background". A
// tier of three spaces is kept as it came, and keys match in any letter case.
TEST(NormalizeRequest, Table) {
  struct Case {
    std::string args;
    std::string op, kind, scope;
    bool scope_explicit;
    std::string mode, transport, tier;
  } cases[] = {
      {R"({"source":" x "})", "install", "auto", "", false, "auto", "auto", ""},
      {R"({"op":"uninstall","name":"n","kind":" MCP ","scope":"Global"})", "uninstall", "mcp", "global", true,
       "auto", "auto", ""},
      {R"({"source":"x","kind":"server","scope":"user","mode":" LINK","transport":"Streamable-HTTP","tier":"LAZY"})",
       "install", "auto", "", false, "link", "http", "background"},
      {R"({"source":"x","kind":"Plugin","scope":" project ","mode":"move","transport":"ws","tier":"fast"})",
       "install", "plugin", "project", true, "auto", "auto", "fast"},
      {R"({"SOURCE":"x","Tier":" Eager ","TRANSPORT":"sse"})", "install", "auto", "", false, "auto", "sse",
       "eager"},
      {R"({"source":"x","tier":"   "})", "install", "auto", "", false, "auto", "auto", "   "},
  };
  for (const auto& c : cases) {
    auto req = decodeRequest(c.args);
    ASSERT_TRUE(req.has_value()) << c.args;
    ASSERT_FALSE(normalizeRequest(*req)) << c.args;
    EXPECT_EQ(req->op, c.op) << c.args;
    EXPECT_EQ(req->kind, c.kind) << c.args;
    EXPECT_EQ(req->scope, c.scope) << c.args;
    EXPECT_EQ(req->scope_explicit, c.scope_explicit) << c.args;
    EXPECT_EQ(req->mode, c.mode) << c.args;
    EXPECT_EQ(req->transport, c.transport) << c.args;
    EXPECT_EQ(req->tier, c.tier) << c.args;
  }
}

// Unlike kind or mode, op is matched exactly, so both "Install" and " install" are refused, and
// the message quotes the value as given. A wrong JSON type, such as a number for source or inside
// env, is reported as invalid args just like text that is not JSON.
TEST(NormalizeRequest, RefusalsReturnErrorsWithoutResult) {
  auto t = testing::NewTestTool({});
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"op":"Install","source":"x"})",
       R"(install_source: op "Install" is not supported (want install|uninstall))"},
      {R"({"op":" install","source":"x"})",
       R"(install_source: op " install" is not supported (want install|uninstall))"},
      {R"({"source":"   "})", "install_source requires a non-empty source"},
      {R"({"op":"uninstall","name":"  "})", "install_source: op=uninstall requires a non-empty name"},
      {R"({"source":5})", "install_source: invalid args: "},
      {R"({"source":"x","env":{"A":1}})", "install_source: invalid args: "},
      {"not json", "install_source: invalid args: "},
  };
  for (const auto& c : cases) {
    auto r = t->Execute(Context::Background(), c.args);
    ASSERT_TRUE(r.err) << c.args;
    // Compared as a prefix because the decoder's own detail follows "invalid args: ".
    EXPECT_TRUE(r.err.Text().starts_with(c.want)) << r.err.Text();
    EXPECT_EQ(r.text, "") << c.args;
  }
}

// With an empty root in the deps, the tool must still end up with a root of its own.
TEST(InstallSourceTool, FixedFaceAndRoots) {
  fileutil::testing::TempDir home;
  auto t = testing::NewTestTool(testing::TestDeps("", home.path()));
  EXPECT_EQ(t->Name(), "install_source");
  EXPECT_FALSE(t->ReadOnly());
  EXPECT_EQ(t->kestruneHome(), home.path());
  EXPECT_FALSE(t->root().empty());
  auto schema = ParseJson(t->Schema());
  ASSERT_TRUE(schema.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*schema)["properties"].items()) keys.push_back(k);
  // Vectors compare in order, and this order is not alphabetical, so a property that is added,
  // dropped or moved in the schema fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "source", "kind", "apply", "scope", "mode", "name",
                                            "transport", "command", "args", "env", "headers", "tier",
                                            "replace", "strict", "planId"}));
  EXPECT_EQ((*schema)["required"], Json::array());
  // "~" becomes the home and the result is cleaned: home/a/../b ends as home/b. The relative path
  // below is trimmed and joined to the root.
  EXPECT_EQ(t->resolvePath("~/a/../b"), home.path() + "/b");
  EXPECT_EQ(t->resolvePath(" rel/x "), t->root() + "/rel/x");
}

// An explicit scope wins. Otherwise an mcp source is "project" only when it is a file named
// .mcp.json, in any letter case, at or below the workspace once the path is cleaned:
// ws/../ws/.mcp.json counts, the sibling folder and the URL do not. A skill defaults to "project"
// even from a URL.
TEST(InstallSourceTool, ScopeRules) {
  fileutil::testing::TempDir dir;
  const std::string ws = dir.Join("ws");
  auto t = testing::NewTestTool(testing::TestDeps(ws, dir.path()));
  struct Case {
    std::string kind, source, scope, want;
  } cases[] = {
      {"mcp", ws + "/.mcp.json", "", "project"},
      {"mcp", ws + "/sub/.MCP.JSON", "", "project"},
      {"mcp", dir.Join("sibling/.mcp.json"), "", "global"},
      {"mcp", ws + "/../ws/.mcp.json", "", "project"},
      {"mcp", ws + "/servers.json", "", "global"},
      {"mcp", "https://example.com/.mcp.json", "", "global"},
      {"mcp", ws + "/.mcp.json", "global", "global"},
      {"skill", "https://example.com/SKILL.md", "", "project"},
      {"plugin", "x", "project", "project"},
  };
  for (const auto& c : cases) {
    Request req;
    // Both results are copied to the request: the flag is what tells a scope the user chose from
    // one left open for installScope to decide.
    auto scope = normalizeScope(c.scope);
    req.scope = scope.scope;
    req.scope_explicit = scope.explicit_;
    EXPECT_EQ(t->installScope(c.kind, c.source, req), c.want) << c.kind << " " << c.source;
  }
  EXPECT_EQ(t->configPath("project"), ws + "/kestrune.toml");
}

}  // namespace
}  // namespace kestrune::installsource
