/*
 * Checks hook loading against real files in a private home: the order of sources, the trust flag,
 * strict typing, path choice and plugin resolution. Most tests write a settings file, call Load or
 * ProjectDefinesHooks, and compare the hooks in the compact form made by Lines. The files are read
 * anew on each call, so one test can rewrite the same file for case after case.
 */
#include "hook/settings.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/json.h"
#include "hook/hook_test_util.h"
#include "hook/settings_codec.h"
#include "pluginpkg/installed.h"

namespace kestrune::hook {
namespace {

using testing::HookHome;

// One line per hook: scope event command, enough to show order and what was kept.
std::vector<std::string> Lines(const std::vector<ResolvedHook>& hooks) {
  std::vector<std::string> out;
  // The brackets make leading and trailing blanks in a command visible in a failed comparison.
  for (const ResolvedHook& h : hooks) out.push_back(h.scope + " " + h.event + " [" + h.command + "]");
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  HookHome home_;
};

TEST_F(SettingsTest, ProjectThenGlobalAndOnlyWhenTrusted) {
  // Four kinds of entry must vanish from this file: a blank command, a contextFile without a
  // command, an event in the wrong case and an unknown event. Stop is written first to show that
  // the file's order of events does not count.
  home_.WriteProject(R"({"hooks":{
    "Stop":[{"command":"s.sh"}],
    "PreToolUse":[{"command":"  ./check.sh "},{"command":"   "},{"contextFile":"notes.md"}],
    "preToolUse":[{"command":"lower.sh"}],
    "Other":[{"command":"x"}]},"unrelated":5})");
  // The odd capitals check that "hooks", "command" and "timeout" are found without regard to case.
  home_.WriteGlobal(
      R"({"HOOKS":{"PreToolUse":[{"Command":"s.sh","TIMEOUT":9}],"Stop":[{"command":"s.sh"}]}})");

  // Without trust the project file adds nothing, and the global hooks are still there.
  EXPECT_EQ(Lines(Load(home_.Root(), home_.Override(), false)),
            (std::vector<std::string>{"global PreToolUse [s.sh]", "global Stop [s.sh]"}));
  const std::vector<ResolvedHook> trusted = Load(home_.Root(), home_.Override(), true);
  EXPECT_EQ(Lines(trusted),
            (std::vector<std::string>{"project PreToolUse [  ./check.sh ]", "project Stop [s.sh]",
                                      "global PreToolUse [s.sh]", "global Stop [s.sh]"}));
  // Indexes 0 and 2 are the first project hook and the first global hook in the list just
  // compared.
  EXPECT_EQ(trusted[0].source, home_.Root() + "/.kestrune/settings.json");
  EXPECT_EQ(trusted[2].source, home_.Product() + "/settings.json");
  EXPECT_EQ(trusted[2].timeout, 9);
  // Says yes for this workspace without being told about trust, since the question comes up before
  // trust is given.
  EXPECT_TRUE(ProjectDefinesHooks(home_.Root()));

  EXPECT_EQ(Lines(Load("", home_.Override(), true)),
            (std::vector<std::string>{"global PreToolUse [s.sh]", "global Stop [s.sh]"}))
      << "an empty root reads no project file, whatever the flag says";
}

// One bad value must cost the good entries beside it too: in the first two cases command "a" is
// well formed, yet nothing is loaded.
TEST_F(SettingsTest, AWrongTypeSpoilsTheWholeFile) {
  // The expected number of hooks is 0 except for the one well-typed file. The last case is no
  // error: null hooks simply declare nothing.
  struct Case {
    const char* json;
    size_t hooks;
  } cases[] = {
      {R"({"hooks":{"Stop":[{"command":"a"},{"command":"b","timeout":"5000"}]}})", 0},
      {R"({"hooks":{"Stop":[{"command":"a"},{"command":"b","timeout":1.5}]}})", 0},
      {R"({"hooks":{"Stop":[{"command":"a","env":{"K":1}}]}})", 0},
      {R"({"hooks":{"Stop":{"command":"a"}}})", 0},
      {R"({"hooks":[]})", 0},
      {R"([1])", 0},
      {R"({"hooks":{"Stop":[{"command":"a"})", 0},
      {R"({"hooks":{"Stop":[{"command":"a","timeout":5000,"env":{"K":"v"}}]}})", 1},
      {R"({"hooks":null})", 0},
  };
  for (const Case& c : cases) {
    home_.WriteGlobal(c.json);
    // With an empty root and no packages installed, the count comes from the global file alone.
    EXPECT_EQ(Load("", home_.Override(), false).size(), c.hooks) << c.json;
  }
}

// Entries that Load would skip must not count as hooks of the project either: blank or missing
// commands, a wrongly cased event, and a file spoiled by a string timeout.
TEST_F(SettingsTest, ProjectDefinesHooksCountsOnlyRealCommands) {
  struct Case {
    const char* json;
    bool defines;
  } cases[] = {
      {R"({"hooks":{"Stop":[{"command":"  "}],"PreToolUse":[{"contextFile":"x"}]}})", false},
      {R"({"hooks":{"stop":[{"command":"a"}]}})", false},
      {R"({"hooks":{"Stop":[{"command":"a","timeout":"1"}]}})", false},
      {R"({"hooks":{"SessionEnd":[{"command":"a"}]}})", true},
  };
  // Must run before the loop, which creates the project file.
  EXPECT_FALSE(ProjectDefinesHooks(home_.Root())) << "no file";
  for (const Case& c : cases) {
    home_.WriteProject(c.json);
    EXPECT_EQ(ProjectDefinesHooks(home_.Root()), c.defines) << c.json;
  }
}

TEST_F(SettingsTest, Paths) {
  EXPECT_EQ(GlobalSettingsPath("/u"), "/u/.kestrune/settings.json");
  // The trailing slash checks that joining does not leave a doubled separator.
  EXPECT_EQ(ProjectSettingsPath("/w/"), "/w/.kestrune/settings.json");
  {
    // KESTRUNE_HOME is the product home itself, so no ".kestrune" is added to it, unlike the
    // override above. The inner scope restores the environment afterwards.
    ScopedEnv env({{"KESTRUNE_HOME", "/cfg/home"}});
    EXPECT_EQ(GlobalSettingsPath(""), "/cfg/home/settings.json");
  }
}

// Covers how a package's relative paths, working directory and variables are filled in, and where
// its hooks stand relative to the global ones.
TEST_F(SettingsTest, PluginHooksAreResolvedAgainstTheirPackage) {
  const std::string pkg = home_.Tmp() + "/pkgs/fmt";
  // The entries differ in what must be resolved: a relative command and cwd, absolute ones that
  // stay, a shell command left as text, and a hook with a context file only. The first PreToolUse
  // entry also tries to set KESTRUNE_PLUGIN_ROOT itself.
  HookHome::Write(pkg + "/kestrune-plugin.json", R"({"name":"fmt","hooks":{
    "Stop":[{"command":"scripts/check.sh","cwd":"sub"}],
    "PreToolUse":[{"command":"/usr/bin/true","cwd":"/abs","env":{"KESTRUNE_PLUGIN_ROOT":"mine","A":"1"}},
                  {"command":"echo hi","shellCommand":true},
                  {"contextFile":"notes.md"}],
    "NotAnEvent":[{"command":"x"}]}})");
  const std::string other = home_.Tmp() + "/pkgs/alt";
  HookHome::Write(other + "/.codex-plugin/plugin.json", R"({"name":"alt"})");
  HookHome::Write(other + "/hooks/hooks.json",
                  R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"a"}]}]}})");
  // Upsert returns an error value, so false means the package was registered.
  ASSERT_FALSE(pluginpkg::Upsert(home_.Product(), "fmt", "", pkg, "1.2", "", "kestrune", true));
  // The same directory is registered again but disabled; if that flag were ignored, each plugin
  // hook would appear twice below.
  ASSERT_FALSE(pluginpkg::Upsert(home_.Product(), "off", "", pkg, "", "", "kestrune", false));
  home_.WriteGlobal(R"({"hooks":{"Stop":[{"command":"g"}]}})");

  // Trust is false, yet the plugin hooks are listed, since the flag covers the project file only.
  const std::vector<ResolvedHook> got = Load(home_.Root(), home_.Override(), false);
  ASSERT_EQ(Lines(got),
            (std::vector<std::string>{"plugin PreToolUse [/usr/bin/true]", "plugin PreToolUse [echo hi]",
                                      "plugin PreToolUse []", "plugin Stop [" + pkg + "/scripts/check.sh]",
                                      "global Stop [g]"}));
  // The indexes follow the list above: 0 to 2 are the PreToolUse hooks in manifest order, 3 is the
  // Stop hook.
  EXPECT_EQ(got[0].cwd, "/abs");
  EXPECT_EQ(got[1].cwd, pkg) << "no cwd runs in the package root";
  EXPECT_EQ(got[2].context_file, pkg + "/notes.md");
  EXPECT_EQ(got[3].cwd, pkg + "/sub");
  EXPECT_EQ(got[0].source, pkg + "/kestrune-plugin.json");
  // The whole map is compared, so an extra variable would fail too. The manifest's "A" survives,
  // while its KESTRUNE_PLUGIN_ROOT value "mine" gives way to the real package path.
  EXPECT_EQ(got[0].env, (std::map<std::string, std::string>{{"A", "1"},
                                                            {"CLAUDE_PROJECT_DIR", home_.Root()},
                                                            {"KESTRUNE_HOME", home_.Product()},
                                                            {"KESTRUNE_PLUGIN_NAME", "fmt"},
                                                            {"KESTRUNE_PLUGIN_ROOT", pkg},
                                                            {"KESTRUNE_PLUGIN_VERSION", "1.2"},
                                                            {"KESTRUNE_WORKSPACE_ROOT", home_.Root()}}));
}

TEST_F(SettingsTest, NoProductHomeReadsNothingFromTheWorkingDirectory) {
  // A nullopt value unsets the variable. All three must go, so that neither the configuration home
  // nor the user home can be found.
  ScopedEnv env({{"KESTRUNE_HOME", std::nullopt}, {"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(ProductHome(""), "");
  EXPECT_EQ(GlobalSettingsPath(""), "");
  // Trust is on, but with no root and no home there is no file to look for.
  EXPECT_TRUE(Load("", "", true).empty());
}

TEST(HookConfigJson, OnlyTheCommandIsAlwaysWritten) {
  // A default config still writes its empty command, while the unset fields leave no key behind.
  EXPECT_EQ(MustMarshal(detail::encodeHookConfig({})), R"({"command":""})");
  HookConfig h;
  h.match = "m";
  h.command = "c";
  h.timeout = 5;
  h.env = {{"K", "v"}};
  // The comparison is on exact text, so it also pins the order of the keys.
  EXPECT_EQ(MustMarshal(detail::encodeHookConfig(h)),
            R"({"match":"m","command":"c","timeout":5,"env":{"K":"v"}})");
}

}  // namespace
}  // namespace kestrune::hook
