/*
 * Checks how a removal picks its scope and its target. Each test lays out real files in temporary
 * directories and calls the tool with JSON, but the apply seam only records the action and target
 * it was given. The files therefore outlive a removal, and a test can call again on the same
 * layout. Environment variables point the configuration home into the temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "fileutil/test_util.h"
#include "installsource/test_util.h"
#include "pluginpkg/installed.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// A workspace and a configuration home of their own; removals are recorded, not made.
class UninstallTest : public ::testing::Test {
 protected:
  UninstallTest()
      : env_({{"HOME", home_.path()},
              {"KESTRUNE_HOME", home_.Join("kh")},
              {"KESTRUNE_STATE_HOME", std::nullopt},
              {"KESTRUNE_CACHE_HOME", home_.Join("cache")},
              {"XDG_CONFIG_HOME", std::nullopt}}) {
    // mkdir makes one level at a time, so these parents must exist before the helpers below add to
    // them.
    mkdir(home_.Join("kh").c_str(), 0700);
    mkdir(ws_.Join(".kestrune").c_str(), 0700);
    mkdir(ws_.Join(".kestrune/skills").c_str(), 0700);
  }

  // Builds a tool whose seam captures this fixture, so the tool must not be used after the fixture
  // is gone.
  std::shared_ptr<detail::installSourceTool> Tool(std::string root) {
    detail::Deps deps = testing::TestDeps(std::move(root), "");
    deps.apply = [this](const Context& ctx, Action& a, const Request&) -> Error {
      // uninstall passes a background context, which has no deadline.
      EXPECT_FALSE(ctx.Deadline().has_value());
      // Recorded before fail_ is looked at, so removed_ lists attempts, failed ones included.
      removed_.push_back(a.action + " " + a.target);
      return fail_ ? Error::New("disk on fire") : Error();
    };
    return testing::NewTestTool(std::move(deps));
  }
  Json Remove(const std::string& name, const std::string& scope = "") {
    Json args = {{"op", "uninstall"}, {"name", name}};
    // An empty scope is left out of the arguments, so the tool searches project and then global as
    // for a user who named none.
    if (!scope.empty()) args["scope"] = scope;
    return testing::Call(*Tool(ws_.path()), args);
  }
  // Declares a server with a command and no url, which is reported with the transport "stdio".
  void GlobalServer(const std::string& name) {
    WriteFileOrDie(home_.Join("kh/config.toml"), "[[plugins]]\nname = \"" + name + "\"\ncommand = \"srv\"\n");
  }
  // The lookup by path needs only that SKILL.md exists; the body has no bearing on it.
  void ProjectSkill(const std::string& name) {
    mkdir(ws_.Join(".kestrune/skills/" + name).c_str(), 0700);
    WriteFileOrDie(ws_.Join(".kestrune/skills/" + name + "/SKILL.md"),
                   "---\nname: " + name + "\n---\nbody\n");
  }

  // Declared before env_, whose initializer reads its path: members are initialized in this order.
  // In reverse, the environment is restored before the directories go.
  TempDir home_;
  TempDir ws_;
  ScopedEnv env_;
  std::vector<std::string> removed_;
  bool fail_ = false;
};

// One name is a project skill and a global server. The first call stops at the project, so a
// single removal is recorded.
TEST_F(UninstallTest, ProjectScopeWinsOverGlobal) {
  ProjectSkill("deploy");
  GlobalServer("deploy");
  Json r = Remove("deploy");
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["scope"], "project");
  EXPECT_EQ(r["next"], "Removed.");
  EXPECT_EQ(removed_, (std::vector<std::string>{"remove_skill " + ws_.Join(".kestrune/skills/deploy")}));

  removed_.clear();
  // The skill folder is still there, as nothing was really deleted; naming the scope is what makes
  // the search pass it by.
  Json global = Remove("deploy", "global");
  EXPECT_EQ(global["actions"][0]["action"], "remove_mcp_server");
  EXPECT_EQ(global["actions"][0]["transport"], "stdio");
  EXPECT_EQ(global["actions"][0]["configPath"], home_.Join("kh/config.toml"));
}

TEST_F(UninstallTest, PluginPackagesOnlyGlobally) {
  // An empty Error converts to false, so this asserts that the package was recorded.
  ASSERT_FALSE(pluginpkg::Upsert(home_.Join("kh"), "fmt", "https://example.com/fmt", "plugins/fmt", "1.2", "",
                                 "kestrune", true));
  Json project = Remove("fmt", "project");
  EXPECT_EQ(project["status"], "blocked");
  EXPECT_EQ(project["scope"], "project");
  EXPECT_TRUE(project["actions"].is_null());
  EXPECT_TRUE(removed_.empty());

  // With no scope named, the project search finds nothing and the global one finds the package.
  Json any = Remove("fmt");
  ASSERT_EQ(any["actions"].size(), 1u);
  EXPECT_EQ(any["scope"], "global");
  EXPECT_EQ(any["kind"], "plugin");
  EXPECT_EQ(any["actions"][0]["target"], home_.Join("kh/plugins/fmt"));
  EXPECT_EQ(any["actions"][0]["version"], "1.2");
  EXPECT_EQ(any["actions"][0]["configPath"], home_.Join("kh/plugin-packages.json"));

  Json nothing = Remove("absent");
  EXPECT_EQ(nothing["status"], "blocked");
  EXPECT_EQ(nothing["scope"], "project/global");
  EXPECT_EQ(nothing["next"], "No installed skill or MCP server matched that name in the chosen scope.");
}

// Covers names and links at the edge of what counts as an installed skill.
TEST_F(UninstallTest, OddNamesAndDanglingLinks) {
  GlobalServer("my server");
  ProjectSkill("my server");  // a folder no skill name can reach
  // The skill check refuses the space and the project yields nothing, so the search goes on to the
  // global config, where server names are compared as plain text.
  Json spaced = Remove("my server");
  ASSERT_EQ(spaced["actions"].size(), 1u);
  EXPECT_EQ(spaced["actions"][0]["action"], "remove_mcp_server");

  // The link's target does not exist; it is found because the lookup uses lstat, which looks at
  // the link itself.
  ASSERT_EQ(symlink("/nonexistent/ghost", ws_.Join(".kestrune/skills/ghost.md").c_str()), 0);
  Json ghost = Remove("ghost");
  EXPECT_EQ(ghost["actions"][0]["action"], "remove_skill");
  EXPECT_EQ(ghost["actions"][0]["target"], ws_.Join(".kestrune/skills/ghost.md"));

  fail_ = true;
  Json failed = Remove("ghost");
  EXPECT_EQ(failed["status"], "failed");
  // applied tells of an attempt, so it is true beside the status "failed".
  EXPECT_EQ(failed["applied"], true);
  EXPECT_EQ(failed["actions"][0]["error"], "disk on fire");
  EXPECT_EQ(failed["actions"][0]["next"], "Inspect the error, then retry op=uninstall.");
}

// The root holds one skill as a folder and one as a flat file. Asking for beta yields an action on
// the whole root, so alpha is listed too.
TEST_F(UninstallTest, RegisteredRootAsWritten) {
  TempDir lib;
  mkdir(lib.Join("alpha").c_str(), 0700);
  WriteFileOrDie(lib.Join("alpha/SKILL.md"), "---\nname: alpha\n---\nbody\n");
  WriteFileOrDie(lib.Join("beta.md"), "---\nname: beta\ndescription: b\n---\nbody\n");
  ScopedEnv lib_var("SKILL_LIB", lib.path());
  WriteFileOrDie(ws_.Join("kestrune.toml"), "[skills]\npaths = [\"${SKILL_LIB}\"]\n");
  Json r = Remove("beta");
  ASSERT_EQ(r["actions"].size(), 1u) << r.dump();
  EXPECT_EQ(r["actions"][0]["action"], "remove_skill_root");
  // The variable was expanded to scan the folder, yet the target is the config's own text.
  EXPECT_EQ(r["actions"][0]["target"], "${SKILL_LIB}");
  EXPECT_EQ(r["actions"][0]["skills"], Json::array({"alpha", "beta"}));
  EXPECT_EQ(r["actions"][0]["skillCount"], 2);
  EXPECT_EQ(r["actions"][0]["riskLevel"], "medium");
}

TEST_F(UninstallTest, WithoutAWorkspaceOnlyGlobalIsSearched) {
  ProjectSkill("deploy");
  // The working directory is gone, so the tool has no workspace root at all.
  TempDir gone;
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  const std::string cwd = gone.Join("cwd");
  ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_EQ(rmdir(cwd.c_str()), 0);
  // The tool must be built while getcwd fails, because the constructor reads the working directory
  // once and keeps the result.
  auto t = Tool("");
  // Restored before the checks, so that a failing one does not leave later tests in a removed
  // directory.
  ASSERT_EQ(chdir(before), 0);
  ASSERT_EQ(t->root(), "");
  Json r = testing::Call(*t, {{"op", "uninstall"}, {"name", "deploy"}});
  EXPECT_EQ(r["status"], "blocked");
  // The skill in ws_ is not found, and "project" is missing from the scopes searched.
  EXPECT_EQ(r["scope"], "global");
}

}  // namespace
}  // namespace kestrune::installsource
