/*
 * Tests the environment given to shell commands, from the plain list filter and the set of secret
 * names up to the finished result of bashCommandEnv. The later tests write settings and credential
 * files into the fixture's private roots, set process variables with ScopedEnv and replace the
 * login lookup with ScopedLoginPath. No real login shell is asked, so the expected PATH values are
 * exact.
 */
#include "tool/builtin/shell_env.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "config/config.h"
#include "loginpath/env_list.h"
#include "tool/builtin/shell_env_secrets.h"
#include "tool/builtin/shell_env_test_util.h"

namespace kestrune::tool::builtin {
namespace {

using Env = std::vector<std::string>;
using loginpath::envValue;

bool HasKey(const Env& env, std::string_view key) {
  return envValue(env, key).has_value();
}

// Each row isolates one rule. A withheld key loses all its copies, while a repeated ordinary key
// keeps its last entry at that entry's own position. Only the first "=" separates key from value,
// so "X=a=b" survives whole, and "=x" is kept because it does contain one.
TEST(FilterCredentialEnv, DropsNamedKeysBareEntriesAndEarlierDuplicates) {
  struct Case {
    Env env;
    std::vector<std::string> names;
    Env want;
  } cases[] = {
      {{"A=1", "KEY=s", "B=2"}, {"KEY"}, {"A=1", "B=2"}},
      {{"A=1", "KEY=s"}, {"  KEY\t"}, {"A=1"}},           // names are trimmed
      {{"key=s", "KEY=s"}, {"KEY"}, {"key=s"}},           // exact comparison
      {{"A=1", "B=2", "A=3"}, {}, {"B=2", "A=3"}},        // the last one, where it stood
      {{"NOEQ", "A=1", "=x"}, {}, {"A=1", "=x"}},         // no "=": dropped
      {{"KEY=1", "KEY=2", "X=a=b"}, {"KEY"}, {"X=a=b"}},  // every copy of a secret
      {{"PATH=/a", "KEY_2=x", "KEY=y"}, {"KEY", "OTHER"}, {"PATH=/a", "KEY_2=x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FilterCredentialEnv(c.env, c.names), c.want) << ::testing::PrintToString(c.env);
}

TEST(SecretEnvNames, EveryKindOfSecretTheSettingsName) {
  config::Config cfg = config::Default();
  cfg.providers.push_back({});
  // The spaces are deliberate: the list must contain the trimmed name EXTRA_KEY.
  cfg.providers.back().api_key_env = " EXTRA_KEY ";
  cfg.shadowed_project_providers.push_back({});
  cfg.shadowed_project_providers.back().api_key_env = "SHADOWED_KEY";
  cfg.bot.connections.push_back({});
  cfg.bot.connections.back().credential = {"app", "CONN_SECRET", "acct", "CONN_TOKEN"};
  std::vector<std::string> names = SecretEnvNames(cfg);
  for (std::string_view want : {"DEEPSEEK_API_KEY", "EXTRA_KEY", "SHADOWED_KEY", "KESTRUNE_BOT_CONTROL_TOKEN",
                                "QQ_BOT_APP_SECRET", "FEISHU_BOT_APP_SECRET", "WEIXIN_BOT_TOKEN",
                                "CONN_SECRET", "CONN_TOKEN", "KESTRUNE_KNOWLEDGE_AUDIT_KEY"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // adjacent_find sees only neighbouring duplicates, so this check relies on the sorted order
  // asserted just before it.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

class BashCommandEnvTest : public testing::ShellEnvTest {};

TEST_F(BashCommandEnvTest, WithholdsEverySecretAndPutsTheLoginPathFirst) {
  // The secret names come from different places: the user settings, the project settings, the
  // credentials file and the names withheld without being configured here. CLEARED_KEY has an
  // empty stored value, yet the process variable of that name must still be withheld.
  WriteUserConfig("[[providers]]\nname = \"mine\"\napi_key_env = \"USER_PROVIDER_KEY\"\n");
  WriteProjectConfig("[bot.control]\ntoken_env = \"PROJECT_BOT_TOKEN\"\n");
  WriteCredentials("STORED_KEY=abc\nCLEARED_KEY=\n");
  ScopedEnv process({{"USER_PROVIDER_KEY", "u"},
                     {"PROJECT_BOT_TOKEN", "p"},
                     {"STORED_KEY", "s"},
                     {"CLEARED_KEY", "c"},
                     {"DEEPSEEK_API_KEY", "d"},
                     {"KESTRUNE_BOT_CONTROL_TOKEN", "b"},
                     {"KESTRUNE_KNOWLEDGE_AUDIT_KEY", "k"},
                     {"HARMLESS", "kept"},
                     {"PATH", "/usr/bin:/bin"}});
  // The login list contributes /login/bin and /usr/bin once trimmed, and the process PATH then
  // adds only /bin, since /usr/bin is already there. The empty entries disappear, which gives
  // /login/bin:/usr/bin:/bin.
  testing::ScopedLoginPath login(std::string(" /login/bin: /usr/bin ::"));
  Env env = *bashCommandEnv(Context::Background(), Work());

  for (std::string_view secret :
       {"USER_PROVIDER_KEY", "PROJECT_BOT_TOKEN", "STORED_KEY", "CLEARED_KEY", "DEEPSEEK_API_KEY",
        "KESTRUNE_BOT_CONTROL_TOKEN", "KESTRUNE_KNOWLEDGE_AUDIT_KEY"}) {
    EXPECT_FALSE(HasKey(env, secret)) << secret;
  }
  EXPECT_EQ(envValue(env, "HARMLESS"), "kept");
  EXPECT_EQ(envValue(env, "PATH"), "/login/bin:/usr/bin:/bin");
  // The merged PATH has to replace the old entry; a second PATH= entry would leave it to the
  // reader of the list which one counts.
  EXPECT_EQ(
      std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }), 1);
  // git's safety settings ride along with every command.
  EXPECT_EQ(envValue(env, "GIT_PAGER"), "cat");
  EXPECT_TRUE(HasKey(env, "GIT_CONFIG_COUNT"));
}

TEST_F(BashCommandEnvTest, PathStaysWhereItIsWhenTheLoginPathAddsNothing) {
  ScopedEnv process("PATH", "/usr/bin:/bin");
  for (std::string login_path : {"", "  ", "/usr/bin", "/bin:/usr/bin"}) {
    testing::ScopedLoginPath login(login_path);
    Env env = *bashCommandEnv(Context::Background(), Work());
    if (login_path == "/bin:/usr/bin") {
      // The same two directories in another order still count as a change, because the login
      // shell's order takes precedence.
      EXPECT_EQ(envValue(env, "PATH"), "/bin:/usr/bin");
    } else {
      // Comparing the whole lists also catches a PATH entry that kept its value but moved to
      // another position.
      EXPECT_EQ(env, *credentialFreeEnv(Work())) << login_path;  // not rewritten, not moved
    }
  }
}

TEST_F(BashCommandEnvTest, UnreadableInventoriesRefuseTheCommand) {
  struct Case {
    std::string user_config, credentials, want_prefix;
  } cases[] = {
      {"[[providers]\n", "",
       "prepare bash credential environment: read credential configuration inventory: "},
      {"", "KEY=\"unterminated\n", "prepare bash credential environment: read stored credential inventory: "},
  };
  for (const auto& c : cases) {
    // Each case breaks one file and leaves the other empty, so the expected prefix shows which
    // inventory failed to load.
    WriteUserConfig(c.user_config);
    WriteCredentials(c.credentials);
    auto env = bashCommandEnv(Context::Background(), Work());
    ASSERT_FALSE(env.has_value()) << c.want_prefix;
    EXPECT_TRUE(env.error().Text().starts_with(c.want_prefix)) << env.error().Text();
  }
  // The login lookup's own error comes back unchanged.
  WriteUserConfig("");
  // With both files empty the credential step succeeds, so the call gets as far as the login
  // lookup.
  WriteCredentials("");
  // This nests inside the fixture's own replacement and is destroyed before it, so the earlier
  // lookups are put back in reverse order.
  testing::ScopedLoginPath failing([](const Context&, std::string_view) -> Result<std::string> {
    return Fail(Error::New("probe broke"));
  });
  auto env = bashCommandEnv(Context::Background(), Work());
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().Text(), "probe broke");
}

}  // namespace
}  // namespace kestrune::tool::builtin
