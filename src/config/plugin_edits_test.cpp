/*
 * Checks the in-memory plugin edits and the exact wording of their errors. The first test feeds
 * single entries to the validator, and the second runs one Config through adding, trusting,
 * clearing and removing in turn. Its steps build on each other: later ones index cfg.plugins by
 * the positions that the two accepted upserts produced, so reordering them breaks the
 * expectations.
 */
#include "config/plugin_edits.h"

#include <gtest/gtest.h>

#include "config/plugin_test_util.h"

namespace kestrune::config {
namespace {

using testing::Server;

TEST(ValidatePlugin, Messages) {
  struct Case {
    PluginEntry entry;
    // An Error without a failure gives an empty text, which lets one comparison cover both valid
    // and refused entries.
    std::string want;  // "" when valid
  } cases[] = {
      {Server(" ", "", "x", ""), "plugin: name is required"},
      {[] { auto p = Server("p", "", "x", ""); p.call_timeout_seconds = -1; return p; }(),
       "plugin \"p\": call_timeout_seconds must be >= 0"},
      {[] { auto p = Server("p", "", "x", ""); p.tool_timeout_seconds = {{" ", 5}}; return p; }(),
       "plugin \"p\": tool_timeout_seconds contains an empty tool name"},
      {[] { auto p = Server("p", "", "x", ""); p.tool_timeout_seconds = {{"t", -2}}; return p; }(),
       "plugin \"p\": tool_timeout_seconds[\"t\"] must be >= 0"},
      {Server("p", "", " ", ""), "plugin \"p\": command is required for a stdio server"},
      {Server("p", " STDIO ", "x", ""), ""},
      {Server("p", "SSE", "", ""), "plugin \"p\": url is required for a SSE server"},
      {Server("p", "streamable-http", "", "https://x"), ""},
      {Server("p", "websocket", "", "wss://x"), "plugin \"p\": unknown type \"websocket\" (want stdio|http|sse)"},
  };
  // The name and type are printed on failure because the table rows carry no title of their own.
  for (const Case& c : cases) EXPECT_EQ(detail::validatePlugin(c.entry).Text(), c.want) << c.entry.name << c.entry.type;
}

TEST(PluginEdits, UpsertRemoveTrustClear) {
  Config cfg;
  // An Error converts to true when it holds a failure, so EXPECT_TRUE means refused here and
  // ASSERT_FALSE below means accepted. The entry fails for having neither a type nor a command.
  EXPECT_TRUE(UpsertPlugin(cfg, Server("p", "", "", "")));  // refused, nothing added
  EXPECT_TRUE(cfg.plugins.empty());
  ASSERT_FALSE(UpsertPlugin(cfg, Server("a", "", "npx -y server /data", "")));
  ASSERT_FALSE(UpsertPlugin(cfg, Server("b", "http", "", "https://h/mcp?key=k1&team=x")));
  ASSERT_EQ(cfg.plugins.size(), 2u);
  EXPECT_EQ(cfg.plugins[0].command, "npx");  // one-line command split
  EXPECT_EQ(cfg.plugins[0].args, (std::vector<std::string>{"-y", "server", "/data"}));

  // Set directly, since the trust call would never leave such a list behind. The next call trims "
  // a " and " read ", finds the tool present and still cleans the list to two names.
  cfg.plugins[0].trusted_read_only_tools = {"read", "", "read", "list"};
  Result<PluginEdit> t = TrustPluginReadOnlyTool(cfg, " a ", " read ");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->changed);
  EXPECT_EQ(cfg.plugins[0].trusted_read_only_tools, (std::vector<std::string>{"read", "list"}));
  t = TrustPluginReadOnlyTool(cfg, "a", "search");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->changed);
  EXPECT_EQ(t->entry.trusted_read_only_tools, (std::vector<std::string>{"read", "list", "search"}));
  EXPECT_EQ(TrustPluginReadOnlyTool(cfg, " ", "x").error().Text(), "trust plugin read-only tool: plugin name is required");
  EXPECT_EQ(TrustPluginReadOnlyTool(cfg, "a", " ").error().Text(), "trust plugin read-only tool: tool name is required");
  EXPECT_EQ(TrustPluginReadOnlyTool(cfg, "z", "x").error().Text(), "trust plugin read-only tool: no plugin \"z\"");

  // One header and one query parameter carry credentials and one of each does not, so the checks
  // below show that "X-Team" and "team=x" survive.
  cfg.plugins[1].headers = {{"Authorization", "Bearer x"}, {"X-Team", "core"}};
  cfg.plugins[1].env = {{"GITHUB_TOKEN", "t"}};
  Result<PluginEdit> c = ClearPluginAuthentication(cfg, "b");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->changed);
  EXPECT_EQ(cfg.plugins[1].headers, (StringMap{{"X-Team", "core"}}));
  EXPECT_TRUE(cfg.plugins[1].env.empty());
  EXPECT_EQ(cfg.plugins[1].url, "https://h/mcp?team=x");
  // Clearing again succeeds but reports no change: having nothing to remove is not an error,
  // unlike a name that is not listed.
  c = ClearPluginAuthentication(cfg, "b");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->changed);
  EXPECT_EQ(ClearPluginAuthentication(cfg, "B").error().Text(), "clear plugin authentication: no plugin \"B\"");

  // Removal does not trim the name, in contrast to the trust call above, so " a" matches nothing.
  EXPECT_FALSE(RemovePlugin(cfg, " a"));
  EXPECT_TRUE(RemovePlugin(cfg, "a"));
  ASSERT_EQ(cfg.plugins.size(), 1u);
  EXPECT_EQ(cfg.plugins[0].name, "b");
}

}  // namespace
}  // namespace kestrune::config
