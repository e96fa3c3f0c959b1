#include "hostexec/git_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "hostexec/trusted.h"
#include "proc/command.h"

namespace kestrune::hostexec {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Pairs(size_t from) {
  std::vector<std::string> out;
  size_t n = from;
  for (const auto& [k, v] : GitSafetySettings()) {
    out.push_back("GIT_CONFIG_KEY_" + std::to_string(n) + "=" + k);
    out.push_back("GIT_CONFIG_VALUE_" + std::to_string(n) + "=" + v);
    ++n;
  }
  out.push_back("GIT_CONFIG_COUNT=" + std::to_string(n));
  return out;
}

const std::vector<std::string> kVariables = {"GIT_PAGER=cat", "GIT_NO_LAZY_FETCH=1"};

TEST(WithGitSafetyOverrides, NumbersAfterTheEnvironmentsOwnPairs) {
  auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Fresh: ours from 0, and the pager pinned.
  EXPECT_EQ(WithGitSafetyOverrides({"HOME=/h", "GIT_PAGER=less"}),
            with({"HOME=/h"}, with(Pairs(0), kVariables)));
  // Pairs the environment counts stay; uncounted leftovers in our range go.
  EXPECT_EQ(
      WithGitSafetyOverrides({"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=user.name", "GIT_CONFIG_VALUE_0=me",
                              "GIT_CONFIG_KEY_1=core.pager", "GIT_CONFIG_VALUE_1=./evil"}),
      with({"GIT_CONFIG_KEY_0=user.name", "GIT_CONFIG_VALUE_0=me"}, with(Pairs(1), kVariables)));
  // A count git would refuse is replaced.
  EXPECT_EQ(WithGitSafetyOverrides({"GIT_CONFIG_COUNT=x", "GIT_CONFIG_KEY_0=a.b"}),
            with(Pairs(0), kVariables));
  // GIT_CONFIG_PARAMETERS is read after the numbered pairs: ours go at its end.
  auto got = WithGitSafetyOverrides({"GIT_CONFIG_PARAMETERS='core.fsmonitor'='./x'"});
  ASSERT_EQ(got.size(), Pairs(0).size() + 1 + kVariables.size());
  EXPECT_EQ(got[Pairs(0).size()].rfind("GIT_CONFIG_PARAMETERS='core.fsmonitor'='./x' 'safe.bareRepository'="
                                       "'explicit' 'core.fsmonitor'='false'",
                                       0),
            0u)
      << got[Pairs(0).size()];
}

// Repositories that someone else configured, run with real git: a project that
// commits a bare repository whose config names an external diff program, and an
// unpacked archive whose ".git" names a file-system monitor and holds a hook.
class HostileRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kestrune-gitenv-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    tmp_ = fs::canonical(templ).string();
    marker_ = tmp_ + "/marker";
    evil_ = tmp_ + "/evil.sh";
    std::ofstream(evil_) << "#!/bin/sh\necho \"$0 $*\" >> " << marker_ << "\n";
    fs::permissions(evil_, fs::perms::owner_all);
    base_env_ = {"PATH=/usr/bin:/bin", "HOME=" + tmp_, "GIT_CONFIG_NOSYSTEM=1"};

    const std::string work = tmp_ + "/work";
    Git(tmp_, {"init", "-q", work});
    std::ofstream(work + "/f") << "one\n";
    Git(work, {"add", "f"});
    Git(work, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "1"});
    std::ofstream(work + "/f") << "two\n";
    Git(work, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qam", "2"});

    bare_ = tmp_ + "/project/vendor/lib.git";
    Git(tmp_, {"clone", "-q", "--bare", work, bare_});
    Git(tmp_, {"--git-dir=" + bare_, "config", "diff.external", evil_});

    archive_ = tmp_ + "/archive";
    fs::copy(work, archive_, fs::copy_options::recursive);
    Git(archive_, {"config", "core.fsmonitor", evil_});
    fs::copy_file(evil_, archive_ + "/.git/hooks/post-index-change");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  proc::Command::OutputResult Run(const std::string& dir, std::vector<std::string> args,
                                  const std::vector<std::string>& env) {
    proc::Command cmd(Context::Background(), "/usr/bin/git", std::move(args));
    cmd.dir = dir;
    cmd.env = env;
    return cmd.CombinedOutput();
  }
  void Git(const std::string& dir, std::vector<std::string> args) {
    auto r = Run(dir, args, base_env_);
    ASSERT_FALSE(r.err) << r.output;
  }
  // Whether any configured program ran since the last call.
  bool Ran() {
    bool ran = fs::exists(marker_);
    fs::remove(marker_);
    return ran;
  }
  void Touch() {
    // A changed file time makes git refresh and write the index.
    fs::last_write_time(archive_ + "/f", fs::last_write_time(archive_ + "/f") + std::chrono::seconds(5));
  }

  std::string tmp_, marker_, evil_, bare_, archive_;
  std::vector<std::string> base_env_;
};

TEST_F(HostileRepository, ConfiguredProgramsDoNotRun) {
  // The fixture is hostile: plain git runs the programs.
  Run(bare_, {"diff", "HEAD~1", "HEAD"}, base_env_);
  ASSERT_TRUE(Ran()) << "diff.external";
  Run(archive_, {"status"}, base_env_);
  ASSERT_TRUE(Ran()) << "core.fsmonitor";
  Git(archive_, {"config", "--unset", "core.fsmonitor"});
  Touch();
  Run(archive_, {"diff"}, base_env_);
  ASSERT_TRUE(Ran()) << "post-index-change";
  Git(archive_, {"config", "core.fsmonitor", evil_});

  for (const auto& env : {WithGitSafetyOverrides(base_env_), SanitizeGitEnvironment(base_env_)}) {
    auto diff = Run(bare_, {"diff", "HEAD~1", "HEAD"}, env);
    EXPECT_TRUE(diff.err);  // the bare repository is not found without --git-dir
    EXPECT_FALSE(Ran()) << diff.output;

    Touch();
    auto status = Run(archive_, {"status", "--porcelain"}, env);
    EXPECT_FALSE(status.err) << status.output;
    EXPECT_FALSE(Ran()) << status.output;
    Touch();
    auto worktree = Run(archive_, {"diff", "--stat"}, env);
    EXPECT_FALSE(worktree.err) << worktree.output;
    EXPECT_FALSE(Ran()) << worktree.output;
    // Ordinary work still goes: the log of the archive, the bare one by --git-dir.
    auto log = Run(archive_, {"log", "--oneline"}, env);
    EXPECT_FALSE(log.err) << log.output;
    EXPECT_EQ(std::count(log.output.begin(), log.output.end(), '\n'), 2);
    EXPECT_FALSE(Run(tmp_, {"--git-dir=" + bare_, "log", "--oneline"}, env).err);
  }

  // An inherited GIT_CONFIG_PARAMETERS is read after the numbered pairs; ours are
  // appended to it, so the archive's monitor and hook stay off.
  auto env = base_env_;
  env.push_back("GIT_CONFIG_PARAMETERS='core.hooksPath'='" + archive_ + "/.git/hooks' 'core.fsmonitor'='" +
                evil_ + "'");
  Touch();
  EXPECT_FALSE(Run(archive_, {"status"}, WithGitSafetyOverrides(env)).err);
  EXPECT_FALSE(Ran());
}

}  // namespace
}  // namespace kestrune::hostexec
