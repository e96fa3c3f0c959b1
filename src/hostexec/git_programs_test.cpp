#include "hostexec/git_programs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hostexec/git_env.h"
#include "hostexec/hostile_repo_test_util.h"

namespace kestrune::hostexec {
namespace {

namespace fs = std::filesystem;

// Real repositories whose configuration names a program that writes a marker file:
// each row shows what git does with it, with and without the safety overrides, and
// what the question to git finds.
class RepositoryPrograms : public ::testing::Test, public testing::HostileRepos {
 protected:
  proc::Command::OutputResult Run(const std::string& dir, std::vector<std::string> args,
                                  const std::vector<std::string>& with_env) {
    return HostileRepos::Run(dir, "/usr/bin/git", std::move(args), with_env);
  }
  std::optional<GitProgramFinding> Find(const std::string& dir, GitUse use = {}) {
    auto found = FindRepositoryChosenGitProgram(Context::Background(), dir, env, use);
    EXPECT_TRUE(found.has_value()) << found.error().Text();
    return found.value_or(std::nullopt);
  }
};

TEST_F(RepositoryPrograms, WhatTheOverridesLeaveIsFound) {
  using Setup = std::vector<std::string> (HostileRepos::*)(const std::string&);
  struct Row {
    const char* name;
    Setup setup;
    bool overrides_stop_it;
    const char* finding;  // "" for none
    GitUse use;
  };
  const std::vector<Row> rows = {
      {"textconv", &HostileRepos::Textconv, false, "diff.evil.textconv", {}},
      {"clean filter", &HostileRepos::CleanFilter, false, "filter.evil.clean", {}},
      {"external diff", &HostileRepos::ExternalDiff, false, "diff.external", {}},
      {"signature program", &HostileRepos::SignatureProgram, true, "", {}},
      {"manual viewer", &HostileRepos::ManualViewer, true, "man.viewer", GitUse{.help = true}},
      {"lazy fetch of a partial clone", &HostileRepos::LazyFetch, true, "remote.origin.promisor", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = Repo(std::string("r") + std::to_string(&row - rows.data()));
    std::vector<std::string> command = (this->*row.setup)(dir);
    ASSERT_FALSE(Ran());
    Run(dir, command, env);
    EXPECT_TRUE(Ran()) << "the repository is not hostile";
    Run(dir, command, WithGitSafetyOverrides(env));
    EXPECT_EQ(Ran(), !row.overrides_stop_it);
    auto found = Find(dir, row.use);
    EXPECT_EQ(found ? found->key : "", row.finding);
    if (row.use.help) {
      EXPECT_FALSE(Find(dir, GitUse{.help = false}));
    }
    EXPECT_FALSE(Ran()) << "asking git ran the program";
  }
  // What a repository includes is its own too.
  const std::string dir = Repo("including");
  std::ofstream(tmp + "/inc") << "[diff \"evil\"]\n\ttextconv = " << evil << "\n";
  Git(dir, {"config", "include.path", tmp + "/inc"});
  auto found = Find(dir);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->origin, "file:" + tmp + "/inc");
}

TEST_F(RepositoryPrograms, TheUsersOwnProgramsAndPlainRepositoriesPass) {
  const std::string plain = Repo("plain");
  EXPECT_FALSE(Find(plain));
  EXPECT_FALSE(Find(plain, GitUse{.help = true}));
  // The user's file names a converter: that program is the user's choice.
  std::ofstream(tmp + "/.gitconfig") << "[diff \"evil\"]\n\ttextconv = " << evil << "\n";
  EXPECT_FALSE(Find(plain));
  // A repository's ssh command runs only for a fetch, which these commands make
  // only in a partial clone.
  Git(plain, {"config", "core.sshCommand", "ssh -i work_key"});
  EXPECT_FALSE(Find(plain));
  // The repository's own setting of the same key is not.
  Git(plain, {"config", "diff.evil.textconv", "./other"});
  auto found = Find(plain);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->origin, "file:.git/config");
  // Outside any repository there is only the user's configuration.
  EXPECT_FALSE(Find(tmp));
  // A work tree elsewhere: "git diff" would print the files there.
  const std::string other = Repo("other");
  fs::create_directories(tmp + "/elsewhere");
  Git(other, {"config", "core.worktree", tmp + "/elsewhere"});
  found = Find(other);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, "core.worktree");
  EXPECT_FALSE(Ran());
}

// "git status" in a superproject runs "git status" in each checked-out submodule,
// which obeys the submodule's own configuration.
TEST_F(RepositoryPrograms, SubmodulesAreLookedInto) {
  const std::string inner = Repo("inner");
  std::ofstream(inner + "/f.txt") << "b\n";
  const std::string outer = Repo("outer");
  Git(outer, {"submodule", "add", "-q", inner, "sub"});
  Git(outer, {"commit", "-qm", "sub"});
  EXPECT_FALSE(Find(outer));
  const std::string sub_git = Git(outer + "/sub", {"rev-parse", "--absolute-git-dir"});
  std::ofstream(sub_git + "/info/attributes") << "* filter=evil\n";
  Git(outer + "/sub", {"config", "filter.evil.clean", evil});
  std::ofstream(outer + "/sub/f.txt") << "z\n";
  Run(outer, {"status", "--porcelain"}, WithGitSafetyOverrides(env));
  ASSERT_TRUE(Ran()) << "the submodule's filter does not run";
  auto found = Find(outer);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, "filter.evil.clean");
}

}  // namespace
}  // namespace kestrune::hostexec
