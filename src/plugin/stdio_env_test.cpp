/*
 * Checks which variables reach a server, how its command is found, and how the login shell is
 * asked. The PATH tests put a function in place of the shell lookup, while the last one runs the
 * real probe against a small script that logs each call. That log shows both the arguments tried
 * and whether the cache spared a call.
 */
#include "plugin/stdio_env.h"

#include <gtest/gtest.h>

#include "loginpath/env_list.h"
#include "plugin/plugin_test_util.h"

namespace kestrune::plugin {
namespace {

using fileutil::testing::WriteFileOrDie;
using loginpath::envValue;

class StdioEnvTest : public testing::PluginTest {};

TEST_F(StdioEnvTest, CredentialsAreWithheldUnlessTheServerNamesThem) {
  // Names DEEP_KEY as a provider's key in the settings, which is the only thing that marks it as a
  // credential here.
  WriteUserConfig("[[providers]]\nname = \"deep\"\nkind = \"openai\"\napi_key_env = \"DEEP_KEY\"\n");
  // One stored name and one marked as cleared; both count as credentials.
  WriteCredentials("STORED_TOKEN=s3\n# kestrune-cleared GONE_TOKEN\n");
  ScopedEnv secrets({{"DEEP_KEY", "sk-1"},
                     {"STORED_TOKEN", "s3"},
                     {"HARMLESS", "kept"},
                     {"DEEPSEEK_API_KEY", "sk-2"},
                     {"GONE_TOKEN", "g"},
                     {"KESTRUNE_KNOWLEDGE_AUDIT_KEY", "k"}});
  ServerLaunch launch = Fake();
  // STORED_TOKEN is withheld from the process's environment and then set again from here, so the
  // server sees "given" and not "s3".
  launch.env = {{"STORED_TOKEN", "given"}, {"EXTRA", "1"}};
  launch.dir = Work();
  auto env = stdioBaseEnv(launch);
  ASSERT_TRUE(env.has_value()) << env.error().Text();
  struct Case {
    std::string key;
    std::optional<std::string> want;
  } cases[] = {
      {"DEEP_KEY", std::nullopt},  // a provider key the settings name
      // A built-in provider's key, though the user's list replaced the built-in one.
      {"DEEPSEEK_API_KEY", std::nullopt},
      {"GONE_TOKEN", std::nullopt},  // cleared in the credentials file, still in the environment
      {"KESTRUNE_KNOWLEDGE_AUDIT_KEY", std::nullopt},
      {"STORED_TOKEN", "given"},  // a credential the server asks for by name
      {"EXTRA", "1"},
      {"HARMLESS", "kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(envValue(*env, c.key), c.want) << c.key;
}

TEST_F(StdioEnvTest, TheLoginShellsPathComesFirstAndFindsTheCommand) {
  std::filesystem::create_directories(base_ + "/login/bin");
  WriteFileOrDie(base_ + "/login/bin/mcp-thing", "#!/bin/sh\n", 0755);
  // Present but without the execute bit, so the search must pass over it.
  WriteFileOrDie(base_ + "/login/bin/not-exec", "#!/bin/sh\n", 0644);
  SetShellPATHLookup(
      [&](const Context&, std::string_view) -> Result<std::string> { return base_ + "/login/bin:/usr/bin"; });
  ServerLaunch launch = Fake();
  launch.command = "mcp-thing";
  // The starting PATH has a directory the login shell also lists, an empty entry and a relative
  // one.
  auto exe = resolveStdioExecutable(Context::Background(), {"PATH=/usr/bin:/bin::rel", "A=1"}, launch);
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();
  EXPECT_EQ(exe->path, base_ + "/login/bin/mcp-thing");
  // The login directories lead, /usr/bin appears once and the empty entry is gone; "rel" stays in
  // PATH although it is not searched. A=1 is untouched.
  EXPECT_EQ(exe->env, (std::vector<std::string>{"PATH=" + base_ + "/login/bin:/usr/bin:/bin:rel", "A=1"}));

  // Only absolute directories are searched; a bare name must be found.
  launch.command = "not-exec";
  auto missing = resolveStdioExecutable(Context::Background(), {"PATH=bin:/usr/local/bin::/usr/bin"}, launch);
  ASSERT_FALSE(missing.has_value());
  // The PATH quoted is the completed one, so the user sees what was in effect.
  EXPECT_EQ(missing.error().Text(),
            "stdio plugin \"fake\": command \"not-exec\" not found on PATH; GUI launches and non-interactive "
            "sessions "
            "may not inherit your shell PATH. Use an absolute command path or set PATH in the MCP server "
            "env. PATH=\"" +
                base_ + "/login/bin:/usr/bin:bin:/usr/local/bin\"");
  // The relative entry is skipped and the absolute one after it matches.
  EXPECT_EQ(lookPathInEnv("mcp-thing", {"PATH=login/bin:" + base_ + "/login/bin"}),
            base_ + "/login/bin/mcp-thing");
  // The folder above the right one: the search does not descend into bin.
  EXPECT_EQ(lookPathInEnv("mcp-thing", {"PATH=" + base_ + "/login"}), std::nullopt);

  // A lookup that fails must stop the resolving with its own error, before any search for the
  // command.
  SetShellPATHLookup([](const Context&, std::string_view) -> Result<std::string> {
    return Fail(Error::New("probe broke"));
  });
  EXPECT_EQ(resolveStdioExecutable(Context::Background(), {}, launch).error().Text(),
            "stdio plugin \"fake\": probe broke");
}

TEST_F(StdioEnvTest, TheProbeAsksTheLoginShellWithItsMarkerUntilItAnswers) {
  // Prints its PATH only when started as "-l -c"; a first empty answer is not kept.
  const std::string shell = base_ + "/fakesh";
  // The script logs its arguments, then leaves silently unless the answer file exists and it was
  // started with -l -c. Otherwise it logs whether the key is visible, picks its last argument, the
  // probe's command, and runs it with PATH set to /from/login.
  WriteFileOrDie(shell,
                 "#!/bin/sh\n"
                 "printf '%s\\n' \"$*\" >> " +
                     base_ +
                     "/calls\n"
                     "[ -f " +
                     base_ +
                     "/answer ] && [ \"$1 $2\" = '-l -c' ] || exit 0\n"
                     "echo \"secret=${DEEPSEEK_API_KEY:-withheld}\" >> " +
                     base_ +
                     "/calls\n"
                     "for last; do :; done\n"
                     "PATH=/from/login /bin/sh -c \"$last\"\n",
                 0755);
  ScopedEnv env({{"SHELL", shell}, {"DEEPSEEK_API_KEY", "sk-x"}});
  SetShellPATHLookup(nullptr);
  // The cache lasts as long as the process, so an answer kept before this point could take the
  // place of the probe.
  EXPECT_EQ(*cachedShellPATH(Context::Background(), Work()), "");
  // From now on the script answers, so the next lookup has to ask again to see it.
  WriteFileOrDie(base_ + "/answer", "");
  EXPECT_EQ(*cachedShellPATH(Context::Background(), Work()), "/from/login");
  EXPECT_EQ(*cachedShellPATH(Context::Background(), Work()), "/from/login");
  const std::string calls = fileutil::testing::ReadFileOrDie(base_ + "/calls");
  // The first lookup tries three forms and gets nothing from any; the second stops at -l -c, which
  // answers. The third adds no line, as its answer was kept. The key is set in this process, yet
  // the shell reports it withheld.
  EXPECT_EQ(calls,
            "-l -i -c printf '\\n__KESTRUNE_PATH__=%s\\n' \"$PATH\"\n"
            "-l -c printf '\\n__KESTRUNE_PATH__=%s\\n' \"$PATH\"\n"
            "-c printf '\\n__KESTRUNE_PATH__=%s\\n' \"$PATH\"\n"
            "-l -i -c printf '\\n__KESTRUNE_PATH__=%s\\n' \"$PATH\"\n"
            "-l -c printf '\\n__KESTRUNE_PATH__=%s\\n' \"$PATH\"\n"
            "secret=withheld\n");
}

}  // namespace
}  // namespace kestrune::plugin
