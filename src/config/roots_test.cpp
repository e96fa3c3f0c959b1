/*
 * Checks how the roots and the paths built on them follow the environment, the replaceable lookups
 * and pinned scopes. Each test starts from the fixture's private home, layers ScopedEnv overrides
 * on it and compares the resulting strings. The overrides are undone when their scope ends, so the
 * nesting and order of the local objects are part of what is tested. The lookups are process-wide
 * and have no such guard, so the test that replaces them puts them back by hand. Later tests cover
 * helpers from config/paths.h that depend on the same roots or path rules.
 */
#include "config/roots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/env.h"
#include "base/filepath.h"
#include "config/home_test_util.h"
#include "config/paths.h"
#include "fileutil/test_util.h"

namespace kestrune::config {
namespace {

using fileutil::testing::TempDir;

// A clean slate: a private home and none of the variables that move the roots.
class RootsTest : public testing::PrivateHomeTest {
 protected:
  // Joins onto the private home; with no argument it gives that home itself.
  std::string Home(std::string_view rest = "") const { return filepath::Join(home_.path(), rest); }
  static std::string Cwd() { return *filepath::Abs("."); }
};

TEST_F(RootsTest, XDGDefaults) {
  Result<UserRoots> roots = ResolveUserRoots();
  ASSERT_TRUE(roots) << roots.error().Text();
  EXPECT_EQ(roots->config_home, Home(".config/Kestrune"));
  // With no state variable set, the state home equals the configuration home, which is why the
  // credentials below sit beside config.toml.
  EXPECT_EQ(roots->state_home, Home(".config/Kestrune"));
  EXPECT_EQ(roots->cache_home, Home(".cache/Kestrune"));
  EXPECT_EQ(UserCredentialsPath(), Home(".config/Kestrune/.env"));
  EXPECT_EQ(UserConfigPath(), Home(".config/Kestrune/config.toml"));

  // The trailing slash on /xdg/conf/ must not show up as a double slash in the result.
  ScopedEnv xdg({{"XDG_CONFIG_HOME", "/xdg/conf/"}, {"XDG_CACHE_HOME", "/xdg/cache"}});
  roots = ResolveUserRoots();
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->config_home, "/xdg/conf/Kestrune");
  EXPECT_EQ(roots->cache_home, "/xdg/cache/Kestrune");
}

// Inside a pinned scope the paths come from the pinned roots whatever the
// environment says meanwhile; nested scopes give the outer one back, and leaving the
// last reads the environment again. Other threads never see a pin.
TEST_F(RootsTest, PinnedRootsHoldForTheScopeOnly) {
  ScopedEnv set({{"KESTRUNE_HOME", "/pinned/cfg"}, {"KESTRUNE_STATE_HOME", "/pinned/state"}});
  {
    const detail::PinnedUserRoots outer(*ResolveUserRoots());
    // Changes the environment under a live pin. Were it read again, the credentials would be at
    // /moved/.env, since the state home would then follow KESTRUNE_HOME.
    ScopedEnv moved({{"KESTRUNE_HOME", "/moved"}, {"KESTRUNE_STATE_HOME", std::nullopt}});
    EXPECT_EQ(UserConfigPath(), "/pinned/cfg/config.toml");
    EXPECT_EQ(UserCredentialsPath(), "/pinned/state/.env");
    {
      const detail::PinnedUserRoots inner({"/inner", "/inner", "/inner-cache"});
      EXPECT_EQ(UserConfigPath(), "/inner/config.toml");
      std::string other_thread;
      // The new thread has its own null pinned_roots and so reads /moved from the environment. The
      // join comes before the string is read, which keeps the two threads from racing on it.
      std::thread([&] { other_thread = UserConfigPath(); }).join();
      EXPECT_EQ(other_thread, "/moved/config.toml");
    }
    EXPECT_EQ(UserConfigPath(), "/pinned/cfg/config.toml");
  }
  // Locals are destroyed in reverse, so the override goes before the outer pin. This reads the
  // environment again and finds the first values; the /moved check after it proves that no pin is
  // left.
  EXPECT_EQ(UserConfigPath(), "/pinned/cfg/config.toml");
  ScopedEnv moved({{"KESTRUNE_HOME", "/moved"}});
  EXPECT_EQ(UserConfigPath(), "/moved/config.toml");
}

TEST_F(RootsTest, EnvironmentVariables) {
  // An empty optional leaves that variable unset. In the third case the blanks are trimmed, then
  // "b/.." cancels out and /a//b/../c/ becomes /a/c. In the fifth KX_BASE is set, so the "/none"
  // fallback goes unused.
  struct Case {
    std::optional<std::string> home, state, cache;
    std::string want_config, want_state, want_cache;
  } cases[] = {
      {"~/kx", std::nullopt, std::nullopt, Home("kx"), Home("kx"), Home(".cache/Kestrune")},
      {"~", std::nullopt, std::nullopt, Home(), Home(), Home(".cache/Kestrune")},
      {"  /a//b/../c/  ", "/s", "/k", "/a/c", "/s", "/k"},
      {"rel/dir", std::nullopt, std::nullopt, filepath::Join(Cwd(), "rel/dir"),
       filepath::Join(Cwd(), "rel/dir"), Home(".cache/Kestrune")},
      {"${KX_BASE}/k", "${KX_BASE:-/none}/s", std::nullopt, "/base/k", "/base/s", Home(".cache/Kestrune")},
      // A reference that expands to nothing names the working directory.
      {"${KX_UNSET}", std::nullopt, std::nullopt, Cwd(), Cwd(), Home(".cache/Kestrune")},
      {"   ", std::nullopt, std::nullopt, Home(".config/Kestrune"), Home(".config/Kestrune"),
       Home(".cache/Kestrune")},
  };
  // Clears KX_UNSET explicitly, so that a value inherited from the calling shell cannot change the
  // expected working directory.
  ScopedEnv base({{"KX_BASE", "/base"}, {"KX_UNSET", std::nullopt}});
  for (const Case& c : cases) {
    ScopedEnv set(
        {{"KESTRUNE_HOME", c.home}, {"KESTRUNE_STATE_HOME", c.state}, {"KESTRUNE_CACHE_HOME", c.cache}});
    Result<UserRoots> roots = ResolveUserRoots();
    ASSERT_TRUE(roots) << c.home.value_or("");
    EXPECT_EQ(roots->config_home, c.want_config) << c.home.value_or("");
    EXPECT_EQ(roots->state_home, c.want_state) << c.home.value_or("");
    EXPECT_EQ(roots->cache_home, c.want_cache) << c.home.value_or("");
  }
}

TEST_F(RootsTest, StateHomeMovesStateButNotTheUserFile) {
  ScopedEnv set({{"KESTRUNE_HOME", "/c"}, {"KESTRUNE_STATE_HOME", "/s"}});
  EXPECT_EQ(UserConfigPath(), "/c/config.toml");
  EXPECT_EQ(UserCredentialsPath(), "/s/.env");
  EXPECT_EQ(SessionDir(), "/s/sessions");
  EXPECT_EQ(ArchiveDir(), "/s/archive");
  // The slug turns each "/" into "-", so /Users/me/app becomes -Users-me-app. The next root is
  // trimmed and made absolute first, so a relative spelling leads to the same folder as the full
  // one.
  EXPECT_EQ(ProjectSessionDir("/Users/me/app"), "/s/projects/-Users-me-app/sessions");
  EXPECT_EQ(ProjectSessionDir(" rel "),
            "/s/projects/" + WorkspaceSlug(filepath::Join(Cwd(), "rel")) + "/sessions");
  EXPECT_EQ(ProjectSessionDir("  "), "");
  EXPECT_EQ(ProjectSessionDir(""), "");
  EXPECT_EQ(KestruneHomeDir(), "/c");
  EXPECT_EQ(MemoryUserDir(), "/s");
}

// Takes away one system folder at a time. In the first half KESTRUNE_HOME supplies the
// configuration home, so only the cache lookup can fail, yet that alone empties the configuration
// path too.
TEST_F(RootsTest, UnavailableSystemFolders) {
  UserDirLookup old_cache =
      SetUserCacheDirLookup([] { return Result<std::string>(Fail(Error::New("no cache"))); });
  ScopedEnv set("KESTRUNE_HOME", "/c");
  Result<UserRoots> roots = ResolveUserRoots();
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error().Text(), "Kestrune cache directory is unavailable");
  // Every path then reads as unavailable.
  EXPECT_EQ(UserConfigPath(), "");
  EXPECT_EQ(UserCredentialsPath(), "");
  EXPECT_EQ(KestruneHomeDir(), "");
  EXPECT_EQ(CacheDir(), "");
  EXPECT_EQ(MemoryCompilerDir("/w"), "");
  EXPECT_EQ(detail::userConfigDisplayPath(), "<os-config-dir>/Kestrune/config.toml");
  // The path would match if the roots resolved; with no user path to compare against, the answer
  // is false.
  EXPECT_FALSE(detail::isUserConfigPath("/c/config.toml"));
  // Restored before the second half, which needs a working cache lookup and expects the
  // configuration error alone.
  SetUserCacheDirLookup(old_cache);

  // This lookup succeeds but returns only blanks, which AppDir trims and treats as no folder.
  UserDirLookup old_config = SetUserConfigDirLookup([] { return Result<std::string>("   "); });
  ScopedEnv unset("KESTRUNE_HOME", std::nullopt);
  roots = ResolveUserRoots();
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error().Text(), "Kestrune configuration directory is unavailable");
  SetUserConfigDirLookup(old_config);

  // The built-in lookups: without HOME or XDG variables there is no folder.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(ResolveUserRoots());
  // HOME alone would give /h/.config, but a relative XDG_CONFIG_HOME is an error and does not fall
  // back to it.
  ScopedEnv relative_xdg({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "relative"}});
  EXPECT_FALSE(ResolveUserRoots());
}

TEST_F(RootsTest, DisplayPathAndSamePath) {
  EXPECT_EQ(detail::userConfigDisplayPath(), "~/.config/Kestrune/config.toml");
  ScopedEnv outside("KESTRUNE_HOME", "/etc/kx");
  EXPECT_EQ(detail::userConfigDisplayPath(), "/etc/kx/config.toml");
  // The spellings differ, so the quick equality test misses and the cleaned absolute forms decide.
  EXPECT_TRUE(detail::isUserConfigPath("/etc/kx/../kx/config.toml"));
  EXPECT_FALSE(detail::isUserConfigPath("  "));
  EXPECT_FALSE(detail::isUserConfigPath("/etc/kx/other.toml"));

  EXPECT_TRUE(detail::samePath("a/b", filepath::Join(Cwd(), "a/./b/")));
  EXPECT_FALSE(detail::samePath("", ""));
  EXPECT_FALSE(detail::samePath("/a", "/b"));
}

TEST_F(RootsTest, WorkspaceSlugAndMemoryCompilerDir) {
  EXPECT_EQ(WorkspaceSlug("/Users/ana/work/app"), "-Users-ana-work-app");
  // The colon and the backslash after it are replaced one for one, hence the two dashes after "C".
  // Spaces and non-ASCII letters stay.
  EXPECT_EQ(WorkspaceSlug("C:\\src\\app"), "C--src-app");
  EXPECT_EQ(WorkspaceSlug("/a b/ü"), "-a b-ü");
  ScopedEnv set("KESTRUNE_HOME", "/c");
  // The slug cannot be reversed: /a:b and /a/b both become -a-b and share one folder.
  EXPECT_EQ(MemoryCompilerDir("/a:b"), MemoryCompilerDir("/a/b"));
  EXPECT_EQ(MemoryCompilerDir("/a/b"), "/c/projects/-a-b/memory/compiler");
  EXPECT_EQ(MemoryCompilerDir(" \t"), "");
}

TEST_F(RootsTest, CommandDirs) {
  ScopedEnv set("KESTRUNE_HOME", "/c");
  // The order is checked as well as the contents: home folders, then the configuration home, then
  // the workspace's own, ending with .kestrune.
  const std::vector<std::string> want = {Home(".claude/commands"),  Home(".agent/commands"),
                                         Home(".agents/commands"),  "/c/commands",
                                         "/w/app/.claude/commands", "/w/app/.agent/commands",
                                         "/w/app/.agents/commands", "/w/app/.kestrune/commands"};
  EXPECT_EQ(CommandDirsForRoot("/w/app/"), want);
  EXPECT_EQ(CommandDirsForRoot("/w/x/../app"), want);
  EXPECT_EQ(CommandDirsForRoot(""), CommandDirsForRoot("."));
  // A relative root stays relative in the result instead of being joined to the working directory.
  EXPECT_EQ(CommandDirsForRoot(".").back(), ".kestrune/commands");

  // A state home of its own adds its "commands"; the home as workspace adds only its
  // .kestrune, and the early home positions stay.
  ScopedEnv state("KESTRUNE_STATE_HOME", "/s");
  const std::vector<std::string> at_home = CommandDirsForRoot(Home());
  EXPECT_EQ(at_home, (std::vector<std::string>{Home(".claude/commands"), Home(".agent/commands"),
                                               Home(".agents/commands"), "/c/commands", "/s/commands",
                                               Home(".kestrune/commands")}));
}

TEST_F(RootsTest, SourcePathForRoot) {
  TempDir ws;
  ScopedEnv set("KESTRUNE_HOME", home_.Join("kx"));
  EXPECT_EQ(SourcePathForRoot(ws.path()), "");  // neither file exists, and none is made
  EXPECT_FALSE(fileutil::testing::Exists(ws.Join("kestrune.toml")));

  // The directory has to be made by hand, because resolving the roots does not create it.
  ASSERT_EQ(mkdir(home_.Join("kx").c_str(), 0700), 0);
  fileutil::testing::WriteFileOrDie(home_.Join("kx/config.toml"), "");
  EXPECT_EQ(SourcePathForRoot(ws.path()), home_.Join("kx/config.toml"));

  fileutil::testing::WriteFileOrDie(ws.Join("kestrune.toml"), "");
  // The workspace file now wins, although the user file still exists.
  EXPECT_EQ(SourcePathForRoot(ws.path() + "/"), ws.Join("kestrune.toml"));
  EXPECT_EQ(SourcePathForRoot(ws.path() + "/sub/.."), ws.Join("kestrune.toml"));
}

TEST_F(RootsTest, CanonicalSkillPathAndNames) {
  ScopedEnv set("KX_SK", "/sk");
  EXPECT_EQ(CanonicalSkillPath(" ~/skills/ "), Home("skills"));
  EXPECT_EQ(CanonicalSkillPath("${KX_SK}/a/../b"), "/sk/b");
  EXPECT_EQ(CanonicalSkillPath("rel"), filepath::Join(Cwd(), "rel"));

  // The pairs mark the limits: 64 characters pass and 65 do not, a leading digit is allowed, and a
  // leading dash or dot is refused although both may appear later, as in "9.x_y-z".
  struct Case {
    std::string name;
    bool want;
  } cases[] = {{"lint", true},
               {"a", true},
               {"9.x_y-z", true},
               {std::string(64, 'a'), true},
               {std::string(65, 'a'), false},
               {"", false},
               {" lint", false},
               {"-lint", false},
               {".hidden", false},
               {"bad name!", false},
               {"ünicode", false}};
  for (const Case& c : cases) EXPECT_EQ(IsValidSkillName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace kestrune::config
