/*
 * Tests the login PATH lookup from parsing shell output, through choosing and probing a shell, to
 * caching the answer. The probe tests run small scripts written into the fixture's temporary
 * directory, while the cache test replaces the probe with a counting lambda. Config files go under
 * the fixture's own roots, so a test can break the credential inventory on purpose.
 */
#include "tool/builtin/shell_env_login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/env.h"
#include "fileutil/test_util.h"
#include "loginpath/cache.h"
#include "tool/builtin/shell_env_test_util.h"

namespace kestrune::tool::builtin {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using loginpath::isExecutableFile;
using loginpath::LoginPathCache;
using loginpath::loginShell;
using loginpath::parseShellPATH;

// A marker counts only at the start of a line, and its value is trimmed. In the second case
// "/first" is overridden by the later " /second \r", which yields "/second".
TEST(ParseShellPATH, LastMarkerLineWins) {
  const std::string m(kShellPathMarker);
  struct Case {
    std::string output, want;
  } cases[] = {
      {"motd\n" + m + "/a:/b\nbye\n", "/a:/b"},
      {m + "/first\r\nnoise\r\n" + m + " /second \r\n", "/second"},
      {"no marker here\n", ""},
      {"x" + m + "/not/at/start\n", ""},
      {m + "\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseShellPATH(c.output, kShellPathMarker), c.want) << c.output;
}

class LoginShellTest : public testing::ShellEnvTest {
 protected:
  // A stand-in login shell: records each start, hangs when started interactively,
  // prints lines around the probe's own and reports whether it saw a secret.
  std::string FakeShell() {
    const std::string path = base_ + "/bin/fakesh";
    std::filesystem::create_directories(base_ + "/bin");
    // With "-l -i -c cmd" the second argument is -i, so the script records its pid and hangs; exec
    // keeps that pid, so hang.pid names the sleeping process itself. Otherwise it prints a decoy
    // marker line, then runs its last argument with /fake/login/bin in front of PATH. The real
    // marker therefore comes after the decoy, and the parser has to prefer it.
    WriteFileOrDie(path,
                   "#!/bin/sh\n"
                   "echo \"$*\" >> " +
                       base_ +
                       "/calls\n"
                       "if [ \"$2\" = -i ]; then echo $$ > " +
                       base_ +
                       "/hang.pid; exec sleep 30; fi\n"
                       "echo 'welcome to the fake shell'\n"
                       "echo '" +
                       std::string(kShellPathMarker) +
                       "/decoy'\n"
                       "echo \"secret=${DEEPSEEK_API_KEY:-withheld}\"\n"
                       "for last; do :; done\n"
                       "PATH=/fake/login/bin:$PATH /bin/sh -c \"$last\"\n"
                       "echo 'goodbye'\n",
                   0755);
    return path;
  }
};

TEST_F(LoginShellTest, FindsTheShellFromSHELLOrFallsBack) {
  const std::string shell = FakeShell();
  WriteFileOrDie(base_ + "/bin/plain", "#!/bin/sh\n", 0644);
  std::string fallback;
  // The expected fallback is worked out on the host, as the first of these that is executable, so
  // the test does not depend on which shells are installed.
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (fallback.empty() && isExecutableFile(candidate)) fallback = candidate;
  }
  struct Case {
    std::optional<std::string> shell;
    std::string want;
  } cases[] = {
      {"fakesh", shell},                 // a bare name, from the search path
      {"  " + shell + "\n", shell},      // trimmed
      {base_ + "/bin/plain", fallback},  // not executable
      {base_ + "/bin", fallback},        // a directory
      {"no-such-shell", fallback},
      {"", fallback},
      {std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    // The fixture's bin directory comes first in PATH, which is how the bare name "fakesh"
    // resolves to the script.
    ScopedEnv env({{"SHELL", c.shell}, {"PATH", base_ + "/bin:/usr/bin:/bin"}});
    EXPECT_EQ(loginShell(), c.want) << c.shell.value_or("(unset)");
  }
}

TEST_F(LoginShellTest, AHangingInteractiveStartIsGivenUpAndAskedAgain) {
  const std::string shell = FakeShell();
  ScopedEnv secret("DEEPSEEK_API_KEY", "sk-secret");
  const auto start = std::chrono::steady_clock::now();
  auto path = defaultBashShellPATH(Context::Background(), shell, Work(), 500ms);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  // Only the front is compared, because the script appends whatever PATH the probe inherited.
  EXPECT_EQ(path->substr(0, std::string("/fake/login/bin:").size()), "/fake/login/bin:");
  // The hung script sleeps for 30 seconds, so finishing within 5 shows that the 500ms limit ended
  // the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // -l -i -c hung and was killed after the pause; -l -c answered.
  const std::string calls = ReadFileOrDie(base_ + "/calls");
  EXPECT_TRUE(calls.starts_with("-l -i -c ")) << calls;
  EXPECT_NE(calls.find("\n-l -c "), std::string::npos) << calls;
  // A line starting with "-c " would be a further attempt, which must not happen once "-l -c" has
  // answered.
  EXPECT_EQ(calls.find("\n-c "), std::string::npos) << calls;
  EXPECT_TRUE(testing::GoneSoon(std::stoi(ReadFileOrDie(base_ + "/hang.pid"))));

  // The probe itself never sees a credential.
  auto output = runBashShellPATHCommand(Context::Background(), shell, {"-c", "true"}, Work(), 2s);
  ASSERT_TRUE(output.has_value());
  EXPECT_NE(output->find("secret=withheld"), std::string::npos) << *output;
}

TEST_F(LoginShellTest, SilentOrFailingShellsGiveNoPath) {
  struct Case {
    std::string script;
  } cases[] = {
      {"#!/bin/sh\nexit 1\n"},
      {"#!/bin/sh\necho nothing useful\n"},
      {"#!/bin/sh\necho '" + std::string(kShellPathMarker) + "'\n"},
  };
  // A failing exit, output without a marker and a marker with an empty value all count as a
  // successful lookup with an empty path.
  for (const auto& c : cases) {
    WriteFileOrDie(base_ + "/quiet", c.script, 0755);
    auto path = defaultBashShellPATH(Context::Background(), base_ + "/quiet", Work(), 500ms);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, "") << c.script;
  }
  EXPECT_EQ(*defaultBashShellPATH(Context::Background(), "", Work()), "");                         // no shell
  EXPECT_EQ(*defaultBashShellPATH(Context::Background(), base_ + "/missing", Work(), 500ms), "");  // no start

  // Only an unreadable credential inventory is an error.
  WriteUserConfig("not toml [");
  // The same script gave an empty path above. Only the settings file has changed, so the error
  // must come from reading the inventory.
  auto broken = defaultBashShellPATH(Context::Background(), base_ + "/quiet", Work(), 500ms);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("prepare bash login PATH credential environment: "))
      << broken.error().Text();
}

TEST_F(LoginShellTest, CacheKeepsAnswersPerShellButNeverErrors) {
  const std::string shell = FakeShell();
  int probes = 0;
  bool fail = true;
  LoginPathCache cache(
      [&](const Context&, const std::string& probed, std::string_view) -> Result<std::string> {
        ++probes;
        if (fail) return Fail(Error::New("inventory unreadable"));
        return probed == shell ? std::string("/from/fake") : std::string();
      });
  ScopedEnv env("SHELL", shell);
  EXPECT_FALSE(cache.Lookup(Context::Background(), Work()).has_value());
  fail = false;
  // The first lookup failed and was not stored, so this one makes the second probe. The next
  // lookup is answered from the cache, which leaves the count at 2.
  EXPECT_EQ(*cache.Lookup(Context::Background(), Work()), "/from/fake");  // asked again after the error
  EXPECT_EQ(*cache.Lookup(Context::Background(), Work()), "/from/fake");
  EXPECT_EQ(probes, 2);
  {
    ScopedEnv other("SHELL", "/bin/sh");
    // SHELL now names /bin/sh, for which the lambda returns "". That is the third probe, and the
    // repeat below must not add a fourth.
    EXPECT_EQ(*cache.Lookup(Context::Background(), Work()), "");  // another shell, another entry
    EXPECT_EQ(*cache.Lookup(Context::Background(), Work()), "");  // an empty answer is kept too
  }
  EXPECT_EQ(probes, 3);
}

}  // namespace
}  // namespace kestrune::tool::builtin
