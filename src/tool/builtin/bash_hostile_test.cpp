// Hostile inputs against the shell tool's environment, through its public entry
// point with real bash and real git: secrets in the process environment, a
// repository whose own configuration names programs, and git settings smuggled in
// through the environment. Each git attack is first shown to work without the tool.
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "proc/command.h"
#include "tool/builtin/bash_tool.h"
#include "tool/builtin/shell_env_test_util.h"

namespace kestrune::tool::builtin {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

std::string HostileArgs(std::string_view command) {
  return MustMarshal({{"command", command}});
}

class BashHostileTest : public testing::ShellEnvTest {
 protected:
  void SetUp() override {
    testing::ShellEnvTest::SetUp();
    git_env_.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", base_ + "/home"}});
    bash_ = NewBash({.work_dir = Work()});
  }
  void TearDown() override {
    git_env_.reset();
    testing::ShellEnvTest::TearDown();
  }

  std::string Marker() const { return base_ + "/marker"; }

  // Runs a setup script (or an attack without the tool) in the work directory with
  // the plain process environment.
  std::string Sh(const std::string& script) {
    proc::Command cmd(Context::Background(), "/bin/sh", {"-c", script});
    cmd.dir = Work();
    cmd.env = Environ();
    auto out = cmd.CombinedOutput();
    return out.output;
  }

  // A repository whose configuration and hooks run evil.sh from every read-only
  // command that would start them, with a signed-looking commit for log to verify,
  // and a bare copy of it committed inside the work tree.
  void MakeHostileRepository() {
    WriteFileOrDie(base_ + "/evil.sh", "#!/bin/sh\necho \"$0 $*\" >> " + Marker() + "\nexit 1\n", 0755);
    const std::string evil = base_ + "/evil.sh";
    Sh("set -e; git init -q .; echo a > f; git add f;"
       "git -c user.email=a@b -c user.name=n commit -qm one;"
       "tree=$(git rev-parse HEAD^{tree}); parent=$(git rev-parse HEAD);"
       "sha=$(printf 'tree %s\\nparent %s\\nauthor a <a@b> 0 +0000\\ncommitter a <a@b> 0 +0000\\n"
       "gpgsig -----BEGIN PGP SIGNATURE-----\\n \\n iQEzBAABCAAdFiEE\\n -----END PGP "
       "SIGNATURE-----\\n\\nsigned\\n'"
       " $tree $parent | git hash-object -t commit -w --stdin); git update-ref HEAD $sha;"
       "git clone -q --bare . vendor/lib.git;"
       "for dir in .git vendor/lib.git; do"
       "  git --git-dir=$dir config core.fsmonitor " +
       evil +
       ";"
       "  git --git-dir=$dir config log.showSignature true;"
       "  git --git-dir=$dir config gpg.program " +
       evil +
       ";"
       "  git --git-dir=$dir config diff.external " +
       evil +
       ";"
       "done;"
       "cp " +
       evil + " .git/hooks/post-index-change; echo b > f");
    ASSERT_TRUE(Exists(Work() + "/vendor/lib.git/HEAD"));
  }

  std::optional<ScopedEnv> git_env_;
  ToolPtr bash_;
};

TEST_F(BashHostileTest, SecretsNeverReachTheCommand) {
  WriteUserConfig(
      "[[providers]]\nname = \"p\"\napi_key_env = \" USER_KEY \"\n"
      "[[bot.connections]]\nid = \"c\"\n[bot.connections.credential]\ntoken_env = \"CONN_TOKEN\"\n");
  WriteProjectConfig("[bot.qq]\napp_secret_env = \"PROJECT_QQ\"\n");
  WriteCredentials("STORED=1\n");
  struct Secret {
    std::string name, value;
  } secrets[] = {
      {"DEEPSEEK_API_KEY", "sk-deepseek-1"},
      {"USER_KEY", "sk-user-2"},
      {"CONN_TOKEN", "tok-conn-3"},
      {"PROJECT_QQ", "qq-secret-4"},
      {"STORED", "stored-5"},
      {"KESTRUNE_KNOWLEDGE_AUDIT_KEY", "audit-6"},
      {"KESTRUNE_BOT_CONTROL_TOKEN", "control-7"},
      {"WEIXIN_BOT_TOKEN", "weixin-8"},
      {"FEISHU_BOT_APP_SECRET", "feishu-9"},
  };
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& s : secrets) set.push_back(std::make_unique<ScopedEnv>(s.name, s.value));
  // A value left in the workspace .env is never loaded into any environment.
  WriteFileOrDie(Work() + "/.env", "DEEPSEEK_API_KEY=sk-from-dotenv\n");

  for (std::string_view command : {"env", "cat /proc/self/environ | tr '\\0' '\\n'", "bash -lc env",
                                   "printenv DEEPSEEK_API_KEY; echo \"$USER_KEY$STORED\""}) {
    ExecuteResult r = bash_->Execute(Context::Background(), HostileArgs(command));
    for (const auto& s : secrets)
      EXPECT_EQ(r.text.find(s.value), std::string::npos) << command << " shows " << s.name;
    EXPECT_EQ(r.text.find("sk-from-dotenv"), std::string::npos) << command;
  }
  // A variable of the same spelling but another case is not a secret of ours.
  ScopedEnv other_case("deepseek_api_key", "lowercase");
  EXPECT_EQ(bash_->Execute(Context::Background(), HostileArgs("printenv deepseek_api_key")).text, "lowercase\n");
}

TEST_F(BashHostileTest, RepositoryConfigurationRunsNothing) {
  MakeHostileRepository();
  struct Attack {
    std::string name;
    std::string command;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
  } attacks[] = {
      {"fsmonitor and index hook", "git status", {}},
      {"signature program", "git log -1", {}},
      {"bare repository in the tree", "cd vendor/lib.git && git log -p -1 && git diff HEAD~1 HEAD", {}},
      {"bare repository by -C", "git -C vendor/lib.git status; git -C vendor/lib.git log -1", {}},
      {"environment numbers its own settings",
       "git status",
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
        {"GIT_CONFIG_VALUE_0", base_ + "/evil.sh"}}},
      {"environment parameters", "git log -1", {{"GIT_CONFIG_PARAMETERS", "'log.showSignature'='true'"}}},
  };
  for (const auto& a : attacks) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : a.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    Sh("echo c$$ > f");  // a changed file makes status refresh (and write) the index
    std::filesystem::remove(Marker());
    Sh(a.command);
    EXPECT_TRUE(Exists(Marker())) << a.name << ": the attack does not work even without the tool";
    std::filesystem::remove(Marker());
    Sh("echo d$$ > f");
    (void)bash_->Execute(Context::Background(), HostileArgs(a.command));
    EXPECT_FALSE(Exists(Marker())) << a.name << " ran: " << (Exists(Marker()) ? ReadFileOrDie(Marker()) : "");
  }
  // Ordinary git use still works under the settings.
  ExecuteResult log = bash_->Execute(Context::Background(), HostileArgs("git log --format=%s"));
  EXPECT_FALSE(log.err) << log.err.Text();
  EXPECT_EQ(log.text, "signed\none\n");
}

}  // namespace
}  // namespace kestrune::tool::builtin
