#include "config/plugin_source.h"

#include <gtest/gtest.h>

#include "config/load_test_util.h"
#include "config/save.h"
#include "fileutil/test_util.h"

namespace kestrune::config {
namespace {

using fileutil::testing::ReadFileOrDie;
using testing::LoadHome;

const char kPlugin[] = "[[plugins]]\nname = \"gh\"\ncommand = \"gh-mcp\"\n";

TEST(PluginSource, EditsTheDefiningFile) {
  LoadHome home;
  home.WriteUser(std::string("# mine\n") + kPlugin);
  home.WriteProject(std::string("# project\n") + kPlugin + "trusted_read_only_tools = [\"read\"]\n");
  home.WriteMCP("{\"mcpServers\": {\"mcp-only\": {\"command\": \"m\"}}}");
  const std::string user_before = ReadFileOrDie(home.UserPath());

  // Defined in both TOML files: the project file is edited, the user file is not.
  Result<PluginSourceEdit> e = TrustPluginReadOnlyToolInSourceForRoot(home.Root(), "gh", "search");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_TRUE(e->changed);
  EXPECT_EQ(e->path, home.InRoot("kestrune.toml"));
  EXPECT_EQ(e->entry.trusted_read_only_tools, (std::vector<std::string>{"read", "search"}));
  const std::string project = ReadFileOrDie(home.InRoot("kestrune.toml"));
  EXPECT_EQ(project.rfind("# project\n", 0), 0u) << project;
  EXPECT_EQ(LoadFileForEdit(home.InRoot("kestrune.toml"))->plugins.at(0).trusted_read_only_tools, e->entry.trusted_read_only_tools);
  EXPECT_EQ(ReadFileOrDie(home.UserPath()), user_before);

  // Already trusted: nothing is written.
  e = TrustPluginReadOnlyToolInSourceForRoot(home.Root(), "gh", "read");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->changed);
  EXPECT_EQ(ReadFileOrDie(home.InRoot("kestrune.toml")), project);

  // Only the MCP file lists it; the merged TOML plugins are not written into it.
  e = TrustPluginReadOnlyToolInSourceForRoot(home.Root(), "mcp-only", "list");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->path, home.InRoot(".mcp.json"));
  EXPECT_EQ(ReadFileOrDie(home.InRoot(".mcp.json")),
            "{\n  \"mcpServers\": {\n    \"mcp-only\": {\n      \"command\": \"m\",\n"
            "      \"trusted_read_only_tools\": [\n        \"list\"\n      ]\n    }\n  }\n}\n");
  EXPECT_FALSE(TrustPluginReadOnlyToolInSourceForRoot(home.Root(), "nowhere", "x"));
}

TEST(PluginSource, ClearAuthenticationInTheUserFile) {
  LoadHome home;
  home.WriteUser("[[plugins]]\nname = \"api\"\ntype = \"http\"\nurl = \"https://a/mcp?token=t1&v=2\"\n"
                 "[plugins.headers]\nAuthorization = \"Bearer t2\"\n");
  home.WriteProject("[[plugins]]\nname = \"other\"\ncommand = \"o\"\n");
  const std::string project = ReadFileOrDie(home.InRoot("kestrune.toml"));
  Result<PluginSourceEdit> e = ClearPluginAuthenticationInSourceForRoot(home.Root(), "api");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_TRUE(e->changed);
  EXPECT_EQ(e->path, home.UserPath());
  const Config back = *LoadFileForEdit(home.UserPath());
  ASSERT_EQ(back.plugins.size(), 1u);  // the project's server stays in the project file
  EXPECT_EQ(back.plugins[0].url, "https://a/mcp?v=2");
  EXPECT_TRUE(back.plugins[0].headers.empty());
  EXPECT_EQ(ReadFileOrDie(home.InRoot("kestrune.toml")), project);

  // Nothing left to clear: the user file is not rewritten.
  const std::string user = ReadFileOrDie(home.UserPath());
  e = ClearPluginAuthenticationInSourceForRoot(home.Root(), "api");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->changed);
  EXPECT_EQ(ReadFileOrDie(home.UserPath()), user);
}

TEST(PluginSource, ProjectFileThatDoesNotParseIsLeftAlone) {
  LoadHome home;
  const std::string broken = std::string(kPlugin) + "[oops\n";
  home.WriteProject(broken);
  home.WriteUser(kPlugin);
  // The broken file defines nothing it could be edited in; the user file is.
  Result<PluginSourceEdit> e = TrustPluginReadOnlyToolInSourceForRoot(home.Root(), "gh", "read");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->path, home.UserPath());
  EXPECT_EQ(ReadFileOrDie(home.InRoot("kestrune.toml")), broken);
}

}  // namespace
}  // namespace kestrune::config
