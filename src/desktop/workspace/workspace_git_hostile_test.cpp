// Hostile workspaces against every way in to the workspace git features: a ".git"
// that names another of the user's repositories, submodules with their own
// filters, arguments from the page shaped as options or paths out of the
// repository, and the executable's runner role started as a real child process in
// repositories whose configuration names programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "desktop/entry.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/workspace/review_owners_test_util.h"
#include "desktop/workspace/workspace_changes_git.h"
#include "desktop/workspace/workspace_changes_status.h"
#include "desktop/workspace/workspace_changes_test_util.h"
#include "desktop/workspace/workspace_git_history.h"
#include "desktop/workspace/workspace_review_page.h"
#include "hostexec/hostile_repo_test_util.h"

namespace kestrune::desktop {
namespace {

// The bytes and the change time of a file: what a write leaves behind, even one
// that writes the same bytes again.
std::string HostileGitFileState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return Sha256Hex(s.str()).substr(0, 12) +
         Sprintf(" changed %d.%d", int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec));
}

class HostileWorkspaceGit : public testing::GitWorkspaceTest {
 protected:
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id, const std::string& root) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = "project";
    tab->place.workspace_root = root;
    tab->shared_host_key = SharedHostKeyForRoot(root);
    app_.tab_steps().AddTab(tab);
    EXPECT_FALSE(app_.tab_runtimes().opening().SetActiveTab(id));
    return tab;
  }
  // Another repository of the user's, with a second branch, whose files on disk
  // match its index only by content (so a status refreshes the index).
  std::string OtherRepo(const std::string& name) {
    const std::string dir = Repo(name);
    Git(dir, {"checkout", "-q", "-b", "side"});
    Put(dir + "/side.txt", "side\n");
    Git(dir, {"add", "side.txt"});
    Git(dir, {"commit", "-qm", "side"});
    Git(dir, {"checkout", "-q", "main"});
    return dir;
  }
  // What of other a git run can change: its HEAD, its index, its refs.
  std::string RepoState(const std::string& dir) {
    return "HEAD " + Read(dir + "/.git/HEAD") + "index " + HostileGitFileState(dir + "/.git/index") + "\n" +
           Git(dir, {"for-each-ref"});
  }

  testing::ReviewOwners app_;
};

// A checkout switches a linked work tree and a submodule as usual, and refuses a
// folder whose ".git" (a file or a link) names a repository that does not keep that
// folder as its work tree: the repository's HEAD and index stay as they were.
TEST_F(HostileWorkspaceGit, ACheckoutSwitchesOnlyATreeItsRepositoryOwns) {
  const std::string main_repo = OtherRepo("main-repo");
  Git(main_repo, {"branch", "wt-side"});
  Git(main_repo, {"worktree", "add", "-q", tmp_ + "/linked", "-b", "wt"});

  const std::string sub = OtherRepo("sub-source");
  const std::string super = Repo("super");
  Git(super, {"submodule", "add", "-q", sub, "mod"});
  Git(super, {"commit", "-qm", "submodule"});
  Git(super + "/mod", {"branch", "side", "origin/side"});

  const std::string victim = OtherRepo("victim");
  Put(tmp_ + "/planted-file/a.txt", "a\n");
  Put(tmp_ + "/planted-file/.git", "gitdir: " + victim + "/.git\n");
  Put(tmp_ + "/planted-link/a.txt", "a\n");
  std::filesystem::create_symlink(victim + "/.git", tmp_ + "/planted-link/.git");

  struct Case {
    std::string name, workspace, branch;
    bool allowed;
  } cases[] = {
      {"linked work tree", tmp_ + "/linked", "wt-side", true},
      {"submodule", super + "/mod", "side", true},
      {"planted .git file", tmp_ + "/planted-file", "side", false},
      {"planted .git link", tmp_ + "/planted-link", "side", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    Tab("t" + std::to_string(n++), c.workspace);
    const std::string before = RepoState(victim);
    Error err = app_.workspace_review().GitCheckout(c.branch);
    if (c.allowed) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(Git(c.workspace, {"branch", "--show-current"}), c.branch) << c.name;
      EXPECT_EQ(Read(c.workspace + "/side.txt"), c.branch == "side" ? "side\n" : "") << c.name;
    } else {
      EXPECT_EQ(err.Text(), "git checkout: the repository's work tree \"" + c.workspace + "\" is not this workspace")
          << c.name;
      EXPECT_FALSE(Exists(c.workspace + "/side.txt")) << c.name;
    }
    EXPECT_EQ(RepoState(victim), before) << c.name;
  }
  EXPECT_EQ(Git(main_repo, {"branch", "--show-current"}), "main");
}

// The looks (the status probe, history, a commit's detail, the branches) write
// nothing, also not into the repository a planted ".git" file names.
TEST_F(HostileWorkspaceGit, LooksWriteNothingIntoTheRepositoryAGitFileNames) {
  const std::string victim = OtherRepo("victim");
  const std::string w = tmp_ + "/w";
  Put(w + "/.git", "gitdir: " + victim + "/.git\n");
  // The same contents as the index holds, with other times: git would refresh it.
  Put(w + "/a.txt", "a\n");
  Tab("w", w);
  const std::string head = Git(victim, {"rev-parse", "HEAD"});
  const std::string before = RepoState(victim);

  auto root = OpenWorkspaceChangeRoot(w);
  ASSERT_TRUE(root);
  WorkspaceGitProbe probe = WorkspaceGitStatusForRoot(&*root);
  ASSERT_FALSE(probe.err) << probe.err.Text();
  EXPECT_EQ(probe.result.branch, "main");
  ASSERT_TRUE(app_.workspace_review().WorkspaceGitHistory("", ""));
  ASSERT_TRUE(app_.workspace_review().WorkspaceGitCommitDetail("", head, "a.txt"));
  ASSERT_TRUE(app_.workspace_review().WorkspaceGitCommitDetail("", head, ""));
  ASSERT_TRUE(app_.workspace_review().GitBranches());
  EXPECT_EQ(RepoState(victim), before);
}

// The probe lists the pinned workspace only, whatever the repository's configuration
// says its work tree is, and a ".git" that names another repository only ever
// shows that repository's view of this folder.
TEST_F(HostileWorkspaceGit, TheProbeListsOnlyThePinnedWorkspace) {
  const std::string parent = tmp_ + "/parent";
  const std::string victim = OtherRepo("victim");
  struct Case {
    std::string name;
    std::function<std::string()> setup;  // the workspace
    bool repository;
    std::vector<std::string> listed = {};
  } cases[] = {
      {"work tree moved to a folder around the workspace",
       [&] {
         const std::string repo = Repo("parent/inner");
         Git(repo, {"config", "core.worktree", parent});
         Put(parent + "/outside.txt", "o\n");
         Put(repo + "/new.txt", "n\n");
         return repo;
       },
       true,
       // Its files are new to a tree that starts one folder up; the one beside it
       // is not the workspace's.
       {"?? a.txt", "?? new.txt"}},
      {"work tree moved away from the workspace",
       [&] {
         const std::string repo = Repo("away");
         Git(repo, {"config", "core.worktree", victim});
         return repo;
       },
       false},
      {"the workspace is a repository's own folder",
       [&] { return victim + "/.git"; }, false},
      {"objects borrowed from outside",
       [&] {
         const std::string repo = Repo("borrowing");
         Put(repo + "/.git/objects/info/alternates", victim + "/.git/objects\n");
         Put(repo + "/new.txt", "n\n");
         return repo;
       },
       true,
       {"?? new.txt"}},
  };
  for (const auto& c : cases) {
    const std::string w = c.setup();
    const std::string before = RepoState(victim);
    auto root = OpenWorkspaceChangeRoot(w);
    ASSERT_TRUE(root) << c.name;
    WorkspaceGitProbe probe = WorkspaceGitStatusForRoot(&*root);
    EXPECT_EQ(RepoState(victim), before) << c.name;
    if (!c.repository) {
      EXPECT_TRUE(probe.err.Is(kErrWorkspaceNotGitRepository)) << c.name << ": " << probe.err.Text();
      continue;
    }
    ASSERT_FALSE(probe.err) << c.name << ": " << probe.err.Text();
    std::vector<std::string> paths;
    for (const auto& e : probe.result.entries) paths.push_back(e.status + " " + e.path);
    EXPECT_EQ(paths, c.listed) << c.name;
  }
}

// A repository that asks for recursion into submodules whose own configuration
// names a filter: the checkout switches the branch, leaves the submodule's files as
// they were and runs nothing.
TEST_F(HostileWorkspaceGit, ACheckoutDoesNotEnterSubmodules) {
  hostexec::testing::HostileRepos hostile;
  const std::string sub = hostile.Repo("sub");
  const std::string dir = hostile.Repo("top");
  std::filesystem::remove(dir + "/.git/info/attributes");
  hostile.Git(dir, {"checkout", "-q", "--", "f.txt"});
  hostile.Git(dir, {"submodule", "add", "-q", sub, "mod"});
  hostile.Git(dir, {"commit", "-qm", "submodule"});
  const std::string first = hostile.Git(dir, {"branch", "--show-current"});
  hostile.Git(dir, {"checkout", "-q", "-b", "other"});
  Put(dir + "/mod/f.txt", "moved on\n");
  hostile.Git(dir + "/mod", {"commit", "-qam", "moved on"});
  hostile.Git(dir, {"commit", "-qam", "bump"});
  hostile.Git(dir, {"checkout", "-q", "--recurse-submodules", first});
  hostile.Git(dir, {"config", "submodule.recurse", "true"});
  hostile.Git(dir + "/mod", {"config", "filter.evil.smudge", hostile.evil});
  hostile.Git(dir + "/mod", {"config", "filter.evil.clean", hostile.evil});
  std::ofstream(dir + "/.git/modules/mod/info/attributes") << "* filter=evil diff=evil\n";
  const std::string sub_before = Read(dir + "/mod/f.txt");
  ASSERT_FALSE(hostile.Ran());

  ScopedEnv path("PATH", "/usr/bin:/bin");
  Tab("t", dir);
  Error err = app_.workspace_review().GitCheckout("other");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(hostile.Git(dir, {"branch", "--show-current"}), "other");
  EXPECT_EQ(Read(dir + "/mod/f.txt"), sub_before);
  EXPECT_FALSE(hostile.Ran()) << "the submodule's filter ran";
}

// What the page sends as a path reaches git as nothing but a path of the
// repository: no option, no file written, nothing read from outside it.
TEST_F(HostileWorkspaceGit, PagePathsStayPathsOfTheRepository) {
  const std::string repo = Repo("r");
  const std::string head = Git(repo, {"rev-parse", "HEAD"});
  Put(tmp_ + "/outside.txt", "secret outside\n");
  Tab("t", repo);
  const std::string written = tmp_ + "/written";
  const std::vector<std::string> paths = {"--output=" + written,
                                          "-p",
                                          "../outside.txt",
                                          tmp_ + "/outside.txt",
                                          "a.txt\n--output=" + written,
                                          ":(top)../outside.txt",
                                          "--",
                                          "-"};
  for (const std::string& p : paths) {
    auto history = app_.workspace_review().WorkspaceGitHistory("", p);
    if (history) {
      EXPECT_TRUE(history->empty()) << p;
    }
    auto detail = app_.workspace_review().WorkspaceGitCommitDetail("", head, p);
    if (detail) {
      EXPECT_FALSE(strings::Contains(detail->diff.value_or(""), "secret")) << p;
    }
    EXPECT_FALSE(Exists(written)) << p;
  }
  EXPECT_FALSE(Exists(written));
  // A tab the owners do not have is named, never guessed.
  EXPECT_EQ(app_.workspace_review().WorkspaceGitHistory("../t", "").error().Text(), "tab \"../t\" not found");
}

// The executable's runner role, a real child of the real program, in repositories
// whose own configuration names a program: git starts in the directory handed
// over (even once another repository took its path) and runs none of them.
TEST_F(HostileWorkspaceGit, TheRunnerRoleRunsNoProgramARepositoryNames) {
  hostexec::testing::HostileRepos hostile;
  const std::string flag(kGitRunnerArg);
  using Setup = std::function<std::vector<std::string>(const std::string& dir)>;
  auto config = [&hostile](std::vector<std::pair<std::string, std::string>> kv, std::vector<std::string> args) {
    return Setup([&hostile, kv, args](const std::string& dir) {
      for (const auto& [k, v] : kv) hostile.Git(dir, {"config", k, v});
      return args;
    });
  };
  // git runs these hooks for a commit, from the repository's folder or the one its
  // configuration names.
  const std::vector<std::string> commit = {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qam", "x"};
  auto hooks = [&hostile, commit](bool elsewhere) {
    return Setup([&hostile, commit, elsewhere](const std::string& dir) {
      const std::string folder = elsewhere ? hostile.tmp + "/hooks-" + std::filesystem::path(dir).filename().string()
                                           : dir + "/.git/hooks";
      std::filesystem::create_directories(folder);
      for (const char* name : {"pre-commit", "commit-msg", "post-commit", "post-index-change"})
        std::filesystem::copy_file(hostile.evil, folder + "/" + name);
      if (elsewhere) hostile.Git(dir, {"config", "core.hooksPath", folder});
      return commit;
    });
  };
  struct Case {
    std::string name;
    Setup setup;
  } cases[] = {
      {"file-system monitor", config({{"core.fsmonitor", hostile.evil}}, {"status", "--porcelain"})},
      {"hooks", hooks(false)},
      {"hooks path", hooks(true)},
      {"signature program", [&](const std::string& d) { return hostile.SignatureProgram(d); }},
      {"manual viewer", [&](const std::string& d) { return hostile.ManualViewer(d); }},
      {"partial clone fetch", [&](const std::string& d) { return hostile.LazyFetch(d); }},
      {"ssh transport", config({{"core.sshCommand", hostile.evil}}, {"fetch", "-q", "ssh://example.invalid/r"})},
      {"credential helper",
       config({{"credential.helper", "!" + hostile.evil}}, {"fetch", "-q", "https://example.invalid/r"})},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = hostile.Repo("r" + std::to_string(n++));
    std::filesystem::remove(dir + "/.git/info/attributes");
    std::vector<std::string> args = c.setup(dir);
    ASSERT_FALSE(hostile.Ran()) << c.name << ": the setting up ran it";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // What the runner was handed is what git works in, whatever has the path now.
    std::filesystem::rename(dir, dir + "-handed");
    hostile.Git(hostile.tmp, {"init", "-q", dir});
    std::vector<std::string> prefix = {flag};
    for (const auto& a : WorkspaceGitFixedArgs()) prefix.push_back(a);
    std::vector<std::string> where = prefix, run = prefix;
    where.insert(where.end(), {"rev-parse", "--show-toplevel"});
    run.insert(run.end(), args.begin(), args.end());
    for (const auto* argv : {&where, &run}) {
      proc::Command cmd(Context::Background(), KESTRUNE_PROGRAM, *argv);
      cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + hostile.tmp, "GIT_CONFIG_NOSYSTEM=1",
                                         std::string(kGitRunnerEnv) + "=3"};
      cmd.extra_files = {fd};
      auto r = cmd.CombinedOutput();
      if (argv == &where) {
        EXPECT_FALSE(r.err) << c.name << ": " << r.output;
        EXPECT_EQ(r.output, dir + "-handed\n") << c.name;
      }
    }
    ::close(fd);
    EXPECT_FALSE(hostile.Ran()) << c.name << ": the repository's program ran";
  }
}

}  // namespace
}  // namespace kestrune::desktop
