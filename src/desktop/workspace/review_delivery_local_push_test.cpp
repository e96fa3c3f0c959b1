// A review push whose target is a repository on this computer: git runs the
// receiving side itself, in the target, without the settings the pushing side gets.
// Each kind of local target, armed with every hook and the settings that make a
// receiving git start programs, takes the pushed commit (or refuses it) and runs
// none of them; a server still gets git's plain receive-pack.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "desktop/workspace/review_delivery_test_util.h"

namespace kestrune::desktop {
namespace {

using testing::ReviewDeliveryTest;

// Every hook name git 2.39 knows.
constexpr const char* kLocalPushHooks[] = {"applypatch-msg",     "pre-applypatch",
                                           "post-applypatch",    "pre-commit",
                                           "pre-merge-commit",   "prepare-commit-msg",
                                           "commit-msg",         "post-commit",
                                           "pre-rebase",         "post-checkout",
                                           "post-merge",         "pre-push",
                                           "pre-receive",        "update",
                                           "proc-receive",       "post-receive",
                                           "post-update",        "reference-transaction",
                                           "push-to-checkout",   "pre-auto-gc",
                                           "post-rewrite",       "sendemail-validate",
                                           "fsmonitor-watchman", "post-index-change"};

class ReviewLocalPush : public ReviewDeliveryTest {
 protected:
  void SetUp() override {
    ReviewDeliveryTest::SetUp();
    marker_ = tmp_ + "/marker";
    mark_ = tmp_ + "/mark.sh";
    // Leaves its mark and reads nothing: a command that waited for its input would
    // hold the receiving git.
    std::ofstream(mark_) << "#!/bin/sh\necho \"$0 $*\" >> " << marker_ << "\n";
    std::filesystem::permissions(mark_, std::filesystem::perms::owner_all);
  }
  void Hooks(const std::string& dir) {
    std::filesystem::create_directories(dir);
    for (const char* h : kLocalPushHooks)
      std::filesystem::copy_file(mark_, dir + "/" + h, std::filesystem::copy_options::overwrite_existing);
  }
  // The repository whose git folder is git_dir runs the marker from every hook, from
  // a hooks path of its own, as the command that lists the references of the
  // repository it borrows objects from, from the clean-up after a push (every push
  // kept as a pack, two packs too many) and as its file-system monitor.
  void Arm(const std::string& git_dir) {
    Hooks(git_dir + "/hooks");
    const std::string own = git_dir + "-own-hooks";
    Hooks(own);
    const std::string lender = git_dir + "-lender.git";
    Git(tmp_, {"init", "-q", "--bare", lender});
    Put(git_dir + "/objects/info/alternates", lender + "/objects\n");
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"core.hooksPath", own},
                                                          {"core.alternateRefsCommand", mark_},
                                                          {"core.fsmonitor", mark_},
                                                          {"receive.autogc", "true"},
                                                          {"receive.unpackLimit", "1"},
                                                          {"gc.autoPackLimit", "1"},
                                                          {"gc.autoDetach", "false"}})
      Git(tmp_, {"--git-dir=" + git_dir, "config", key, value});
  }
  bool Ran() { return Exists(marker_); }
  std::string Said() {
    std::ifstream in(marker_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string marker_, mark_;
};

TEST_F(ReviewLocalPush, NoTargetOnThisComputerRunsWhatItNames) {
  struct Case {
    std::string name;
    // Points the workspace repo's current branch at a target and arms it; returns the
    // target's git folder and the reference the push goes to.
    std::function<std::pair<std::string, std::string>(const std::string& repo, const std::string& remote)>
        aim;
    bool pushed = true;  // false: the target refuses the push, the commit stays
  };
  const std::vector<Case> cases = {
      {"a branch that tracks another branch of this repository",
       [&](const std::string& repo, const std::string&) {
         Git(repo, {"checkout", "-q", "-b", "feature", "--track", "main"});
         Arm(repo + "/.git");
         return std::pair{repo + "/.git", std::string("main")};
       }},
      {"a remote that is a path",
       [&](const std::string&, const std::string& remote) {
         Arm(remote);
         return std::pair{remote, std::string("main")};
       }},
      {"a remote that is a file URL",
       [&](const std::string& repo, const std::string& remote) {
         Git(repo, {"remote", "set-url", "origin", "file://" + remote});
         Arm(remote);
         return std::pair{remote, std::string("main")};
       }},
      {"a branch whose remote is a path itself",
       [&](const std::string& repo, const std::string& remote) {
         Git(repo, {"config", "branch.main.remote", remote});
         Arm(remote);
         return std::pair{remote, std::string("main")};
       }},
      {"a bare repository inside the workspace",
       [&](const std::string& repo, const std::string&) {
         const std::string inner = repo + "/vendor/target.git";
         Git(repo, {"init", "-q", "--bare", inner});
         Git(repo, {"push", "-q", inner, "main"});
         Git(repo, {"remote", "set-url", "origin", "vendor/target.git"});
         Arm(inner);
         return std::pair{inner, std::string("main")};
       }},
      {"a remote that insteadOf rewrites to a path",
       [&](const std::string& repo, const std::string& remote) {
         const std::string dir = std::filesystem::path(remote).parent_path().string();
         Git(repo, {"config", "url." + dir + "/.insteadOf", "review:"});
         Git(repo,
             {"remote", "set-url", "origin", "review:" + std::filesystem::path(remote).filename().string()});
         Arm(remote);
         return std::pair{remote, std::string("main")};
       }},
      {"a remote that pushInsteadOf rewrites to a path",
       [&](const std::string& repo, const std::string& remote) {
         const std::string dir = std::filesystem::path(remote).parent_path().string();
         Git(repo, {"config", "url." + dir + "/.pushInsteadOf", "https://review.invalid/"});
         Git(repo, {"remote", "set-url", "origin",
                    "https://review.invalid/" + std::filesystem::path(remote).filename().string()});
         Arm(remote);
         return std::pair{remote, std::string("main")};
       }},
      // git reads this remote from a file that "git remote" does not show: the route
      // takes the name for a path, and the push still goes to the target the file names
      // with the settings of a local one.
      {"a remote that the repository's remotes file names",
       [&](const std::string& repo, const std::string& remote) {
         Put(repo + "/.git/remotes/listed", "URL: " + remote + "\n");
         Git(repo, {"config", "branch.main.remote", "listed"});
         Arm(remote);
         return std::pair{remote, std::string("main")};
       }},
      {"a checked-out target that updates its work tree through its filters",
       [&](const std::string& repo, const std::string&) {
         const std::string target =
             tmp_ + "/" + std::filesystem::path(repo).filename().string() + "-checkout";
         Git(tmp_, {"clone", "-q", repo, target});
         Git(target, {"config", "receive.denyCurrentBranch", "updateInstead"});
         Put(target + "/.git/info/attributes", "* filter=mark\n");
         Git(target, {"config", "filter.mark.smudge", mark_});
         Git(target, {"config", "filter.mark.clean", mark_});
         Git(repo, {"remote", "set-url", "origin", target});
         Arm(target + "/.git");
         return std::pair{target + "/.git", std::string("main")};
       },
       false},
      {"a target that hands its references to a receiving program",
       [&](const std::string&, const std::string& remote) {
         Git(remote, {"config", "receive.procReceiveRefs", "refs/heads"});
         Arm(remote);
         return std::pair{remote, std::string("main")};
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Sprintf("l%d", n++);
    repo_ = NewRepo(id);
    Tab(id, repo_);
    Put(repo_ + "/a.txt", "a\npushed here\n");
    auto [target, ref] = c.aim(repo_, remote_);
    const std::string before = Git(tmp_, {"--git-dir=" + target, "rev-parse", ref});
    auto p = Preview(id, {"a.txt"}, "Local push", true);
    ASSERT_TRUE(p) << p.error().Text();
    auto r = Apply(id, (*p)["planId"]);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(Ran()) << Said();
    std::filesystem::remove(marker_);
    EXPECT_EQ((*r)["pushed"], c.pushed) << *r;
    const std::string after = Git(tmp_, {"--git-dir=" + target, "rev-parse", ref});
    EXPECT_EQ(after, c.pushed ? (*r)["commitHash"].get<std::string>() : before);
  }
}

// A remote with addresses of both kinds would need a receive-pack for each; the
// preview says so instead of pushing to either.
TEST_F(ReviewLocalPush, ARemoteOfBothKindsIsRefusedAtThePreview) {
  Git(repo_, {"config", "remote.origin.pushurl", remote_});
  Git(repo_, {"config", "--add", "remote.origin.pushurl", "ssh://127.0.0.1/r.git"});
  Put(repo_ + "/a.txt", "a\nboth\n");
  auto p = Preview("t", {"a.txt"}, "Both", true);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "the push target \"origin\" has addresses both on this computer and on the network; push to each "
            "from a "
            "terminal instead");
}

// A push to a server asks it for git's own receive-pack by its plain name: the one
// that carries the local settings names a program of this computer.
TEST_F(ReviewLocalPush, AServerIsAskedForThePlainReceivePack) {
  const std::string asked = tmp_ + "/ssh-asked";
  const std::string ssh = tmp_ + "/user-ssh";
  std::ofstream(ssh) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << asked << "\nexit 1\n";
  std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
  Put(dir_.Join("home") + "/.gitconfig", "[core]\n\tsshCommand = " + ssh + "\n");
  Git(repo_, {"config", "remote.origin.pushurl", "ssh://127.0.0.1/r.git"});
  Put(repo_ + "/a.txt", "a\nto a server\n");
  auto r = Apply("t", Plan({"a.txt"}, true));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["pushed"], false);
  std::ifstream in(asked);
  const std::string said(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(said, "127.0.0.1\ngit-receive-pack '/r.git'\n");
}

}  // namespace
}  // namespace kestrune::desktop
