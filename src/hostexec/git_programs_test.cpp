#include "hostexec/git_programs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "hostexec/git_env.h"
#include "proc/command.h"

namespace kestrune::hostexec {
namespace {

namespace fs = std::filesystem;

// Real repositories whose configuration names a program that writes a marker file:
// each row shows what git does with it, with and without the safety overrides, and
// what the question to git finds.
class RepositoryPrograms : public ::testing::Test {
 public:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kestrune-gitprog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    tmp_ = fs::canonical(templ).string();
    marker_ = tmp_ + "/marker";
    evil_ = tmp_ + "/evil.sh";
    // A filter (stdin), a text converter (one file) or anything else (ssh, gpg, an
    // external diff, a manual viewer): it leaves its mark and passes data through.
    std::ofstream(evil_)
        << "#!/bin/sh\necho \"$0 $*\" >> " << marker_
        << "\nif [ $# -eq 1 ] && [ -f \"$1\" ]; then cat \"$1\"; elif [ $# -eq 0 ]; then cat; fi\n";
    fs::permissions(evil_, fs::perms::owner_all);
    env_ = {"PATH=/usr/bin:/bin", "HOME=" + tmp_, "GIT_CONFIG_NOSYSTEM=1"};
  }
  void TearDown() override { fs::remove_all(tmp_); }

  proc::Command::OutputResult Run(const std::string& dir, std::vector<std::string> args,
                                  const std::vector<std::string>& env) {
    proc::Command cmd(Context::Background(), "/usr/bin/git", std::move(args));
    cmd.dir = dir;
    cmd.env = env;
    return cmd.CombinedOutput();
  }
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"-c", "user.name=t", "-c", "user.email=t@e", "-c", "protocol.file.allow=always"});
    auto r = Run(dir, args, env_);
    EXPECT_FALSE(r.err) << r.output;
    return std::string(r.output.substr(0, r.output.find_last_not_of('\n') + 1));
  }
  // A repository with two commits, an uncommitted change of the same size (so that
  // git has to read the file through its filter) and every file bound to the
  // driver "evil".
  std::string Repo(const std::string& name) {
    const std::string dir = tmp_ + "/" + name;
    Git(tmp_, {"init", "-q", dir});
    std::ofstream(dir + "/f.txt") << "a\n";
    Git(dir, {"add", "f.txt"});
    Git(dir, {"commit", "-qm", "1"});
    std::ofstream(dir + "/f.txt") << "b\n";
    Git(dir, {"commit", "-qam", "2"});
    std::ofstream(dir + "/f.txt") << "c\n";
    std::ofstream(dir + "/.git/info/attributes") << "* diff=evil filter=evil\n";
    return dir;
  }
  bool Ran() {
    bool ran = fs::exists(marker_);
    fs::remove(marker_);
    return ran;
  }
  std::optional<GitProgramFinding> Find(const std::string& dir, GitUse use = {}) {
    auto found = FindRepositoryChosenGitProgram(Context::Background(), dir, env_, use);
    EXPECT_TRUE(found.has_value()) << found.error().Text();
    return found.value_or(std::nullopt);
  }

  std::string tmp_, marker_, evil_;
  std::vector<std::string> env_;
};

TEST_F(RepositoryPrograms, WhatTheOverridesLeaveIsFound) {
  struct Row {
    const char* name;
    std::function<std::vector<std::string>(RepositoryPrograms&, const std::string&)>
        setup;  // gives the command
    bool overrides_stop_it;
    const char* finding;  // "" for none
    GitUse use;
  };
  const std::vector<Row> rows = {
      {"textconv",
       [](auto& t, const std::string& d) {
         t.Git(d, {"config", "diff.evil.textconv", t.evil_});
         return std::vector<std::string>{"log", "-p"};
       },
       false,
       "diff.evil.textconv",
       {}},
      {"clean filter",
       [](auto& t, const std::string& d) {
         t.Git(d, {"config", "filter.evil.clean", t.evil_});
         return std::vector<std::string>{"status", "--porcelain"};
       },
       false,
       "filter.evil.clean",
       {}},
      {"external diff",
       [](auto& t, const std::string& d) {
         t.Git(d, {"config", "diff.external", t.evil_});
         return std::vector<std::string>{"diff"};
       },
       false,
       "diff.external",
       {}},
      {"included file",
       [](auto& t, const std::string& d) {
         std::ofstream(t.tmp_ + "/inc") << "[diff \"evil\"]\n\ttextconv = " << t.evil_ << "\n";
         t.Git(d, {"config", "include.path", t.tmp_ + "/inc"});
         return std::vector<std::string>{"show", "HEAD"};
       },
       false,
       "diff.evil.textconv",
       {}},
      {"signature program",
       [](auto& t, const std::string& d) {
         t.Git(d, {"config", "gpg.program", t.evil_});
         std::string tree = t.Git(d, {"rev-parse", "HEAD^{tree}"});
         std::ofstream(t.tmp_ + "/commit") << "tree " << tree
                                           << "\nauthor a <a@b> 1 +0000\ncommitter a <a@b> 1 +0000\ngpgsig "
                                              "-----BEGIN PGP SIGNATURE-----\n \n "
                                              "x\n -----END PGP SIGNATURE-----\n\nsigned\n";
         std::string commit = t.Git(d, {"hash-object", "-t", "commit", "-w", t.tmp_ + "/commit"});
         return std::vector<std::string>{"log", "--pretty=format:%G?", "-1", commit};
       },
       true,
       "",
       {}},
      {"manual viewer",
       [](auto& t, const std::string& d) {
         t.Git(d, {"config", "man.viewer", "evil"});
         t.Git(d, {"config", "man.evil.cmd", t.evil_});
         return std::vector<std::string>{"log", "--help"};
       },
       true, "man.viewer", GitUse{.help = true}},
      {"lazy fetch of a partial clone",
       [](auto& t, const std::string& d) {
         t.Git(d, {"config", "uploadpack.allowFilter", "true"});
         const std::string clone = d + "-partial";
         t.Git(t.tmp_, {"clone", "-q", "--filter=blob:none", "--no-checkout", "file://" + d, clone});
         t.Git(clone, {"config", "remote.origin.url", "ssh://example.invalid/r"});
         t.Git(clone, {"config", "core.sshCommand", t.evil_});
         fs::rename(d, d + "-source");
         fs::rename(clone, d);
         return std::vector<std::string>{"cat-file", "-p", t.Git(d, {"rev-parse", "HEAD:f.txt"})};
       },
       true,
       "core.sshcommand",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = Repo(std::string("r") + std::to_string(&row - rows.data()));
    std::vector<std::string> command = row.setup(*this, dir);
    ASSERT_FALSE(Ran());
    Run(dir, command, env_);
    EXPECT_TRUE(Ran()) << "the repository is not hostile";
    Run(dir, command, WithGitSafetyOverrides(env_));
    EXPECT_EQ(Ran(), !row.overrides_stop_it);
    auto found = Find(dir, row.use);
    EXPECT_EQ(found ? found->key : "", row.finding);
    if (row.use.help) {
      EXPECT_FALSE(Find(dir, GitUse{.help = false}));
    }
    EXPECT_FALSE(Ran()) << "asking git ran the program";
  }
}

TEST_F(RepositoryPrograms, TheUsersOwnProgramsAndPlainRepositoriesPass) {
  const std::string plain = Repo("plain");
  EXPECT_FALSE(Find(plain));
  EXPECT_FALSE(Find(plain, GitUse{.help = true}));
  // The user's file names a converter: that program is the user's choice.
  std::ofstream(tmp_ + "/.gitconfig") << "[diff \"evil\"]\n\ttextconv = " << evil_ << "\n";
  EXPECT_FALSE(Find(plain));
  // The repository's own setting of the same key is not.
  Git(plain, {"config", "diff.evil.textconv", "./other"});
  auto found = Find(plain);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->origin, "file:.git/config");
  // Outside any repository there is only the user's configuration.
  EXPECT_FALSE(Find(tmp_));
  // A work tree elsewhere: "git diff" would print the files there.
  const std::string other = Repo("other");
  fs::create_directories(tmp_ + "/elsewhere");
  Git(other, {"config", "core.worktree", tmp_ + "/elsewhere"});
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
  Git(outer + "/sub", {"config", "filter.evil.clean", evil_});
  std::ofstream(outer + "/sub/f.txt") << "z\n";
  Run(outer, {"status", "--porcelain"}, WithGitSafetyOverrides(env_));
  ASSERT_TRUE(Ran()) << "the submodule's filter does not run";
  auto found = Find(outer);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, "filter.evil.clean");
}

}  // namespace
}  // namespace kestrune::hostexec
