// The workspace git runner against real processes: the bounded capture, both
// command forms with the real git and with recording stand-ins, a git planted in the
// workspace, the environment git gets, and the executable's runner role.
#include "desktop/workspace/workspace_changes_git.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "desktop/entry.h"
#include "desktop/workspace/workspace_changes_test_util.h"
#include "fileutil/test_util.h"
#include "proc/proc_test_util.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

// Each capture call runs its command to the end, so a temporary such as Sh(...).get() lives long
// enough for it. A test that reads State() afterwards has to keep the command in a variable.
std::unique_ptr<proc::Command> Sh(const std::string& script, Context ctx = Context::Background()) {
  return std::make_unique<proc::Command>(std::move(ctx), "/bin/sh", std::vector<std::string>{"-c", script});
}

TEST(WorkspaceGitCapture, TheBoundIsExact) {
  // With room for 4 bytes, "ab" leaves 2, so "cde" stores "cd" and reports n = 2 together with the
  // error. The later "f" finds no room and exceeded stays set.
  WorkspaceBoundedBuffer buf;
  buf.max = 4;
  EXPECT_EQ(buf.Write("ab").n, 2u);
  auto over = buf.Write("cde");
  EXPECT_EQ(over.n, 2u);
  EXPECT_TRUE(over.err.Is(kErrWorkspaceGitStatusOutputLimit));
  EXPECT_EQ(buf.data, "abcd");
  EXPECT_EQ(buf.Write("f").n, 0u);
  EXPECT_TRUE(buf.exceeded);

  // Output of exactly max bytes is no overflow: 10 bytes against a bound of 10 succeed in both
  // forms, and the partial form leaves truncated unset.
  auto exactly = Sh("head -c 10 /dev/zero");
  EXPECT_EQ(BoundedWorkspaceGitOutput(exactly.get(), 10)->size(), 10u);
  auto exact_partial = BoundedWorkspaceGitOutputPartial(Sh("head -c 10 /dev/zero").get(), 10);
  EXPECT_FALSE(exact_partial->truncated);

  // One surplus byte separates the two forms. The plain capture fails and gives no bytes, while
  // the partial one returns the first 10 of the 11.
  auto one_more = BoundedWorkspaceGitOutput(Sh("head -c 11 /dev/zero").get(), 10);
  ASSERT_FALSE(one_more);
  EXPECT_TRUE(one_more.error().Is(kErrWorkspaceGitStatusOutputLimit));
  EXPECT_EQ(one_more.error().Text(), "workspace Git status output limit exceeded");
  auto cut = BoundedWorkspaceGitOutputPartial(Sh("head -c 11 /dev/zero").get(), 10);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->bytes.size(), 10u);

  // Three million bytes are far more than a pipe holds by default, so this passes only if the
  // capture reads while the child is still writing.
  EXPECT_EQ(BoundedWorkspaceGitOutput(Sh("head -c 3000000 /dev/zero").get(), -1)->size(), 3000000u);

  // A writer that never stops ends with a broken pipe once the bound is reached.
  auto endless = Sh("exec yes");
  // The script's exec puts yes in the shell's place, so the signal in State() is that of the
  // writer itself and not a shell's exit status standing for it.
  auto stopped = BoundedWorkspaceGitOutputPartial(endless.get(), 1000);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->bytes.size(), 1000u);
  EXPECT_EQ(endless->State()->signal, SIGPIPE);

  // The 4 bytes of "out\n" fit the bound, yet the exit status decides: the call fails with the
  // ExitError, reachable through As, and does not return the text.
  auto failed = BoundedWorkspaceGitOutput(Sh("echo out; exit 3").get(), 100);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().As<proc::ExitError>(), nullptr);
  EXPECT_EQ(failed.error().As<proc::ExitError>()->status.code, 3);
  EXPECT_EQ(BoundedWorkspaceGitOutput(nullptr, 1).error().Text(), "invalid argument");
}

class WorkspaceGitRunner : public testing::GitWorkspaceTest {
 protected:
  std::string Recorded(const std::string& bin, const std::string& what) { return Read(bin + "/" + what); }
};

// Every form puts the two settings first, runs where it was pinned and hands git an
// environment without credentials, redirections or the runner's variable, but with
// what the caller set for the run.
TEST_F(WorkspaceGitRunner, GitRunsInThePinnedDirectoryWithACleanEnvironment) {
  const std::string repo = Repo("w");
  const std::string bin = tmp_ + "/tools";
  StandInGit(bin, "pwd > '" + bin + "/pwd'\nexec /usr/bin/git \"$@\"");
  // GIT_INDEX_FILE is set here and again on the command below. The inherited value has to vanish
  // and the one for this run has to arrive, which shows that cleaning comes before the caller's
  // additions.
  ScopedEnv env({{"PATH", bin + ":/usr/bin:/bin"},
                 {"DEEPSEEK_API_KEY", "sk-secret"},
                 {"GIT_DIR", tmp_ + "/elsewhere"},
                 {"GIT_INDEX_FILE", tmp_ + "/inherited-index"},
                 {std::string(kGitRunnerEnv), "3"}});
  // The root is opened before the rename, and a second repository then takes the old path. A
  // command that went by the path would answer "/w"; one that goes by the handle answers "/moved".
  auto root = OpenWorkspaceChangeRoot(repo);
  ASSERT_TRUE(root);
  std::filesystem::rename(repo, tmp_ + "/moved");
  Repo("w");

  auto cmd = WorkspaceGitCommandForRoot(Context::Background(), *root, {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(cmd) << cmd.error().Text();
  (*cmd)->env->push_back("GIT_INDEX_FILE=" + tmp_ + "/moved/.git/index");
  auto out = BoundedWorkspaceGitOutput(cmd->get(), 65536);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, tmp_ + "/moved\n");
  EXPECT_EQ(Recorded(bin, "pwd"), tmp_ + "/moved\n");
  // The whole list is compared, so a further setting in WorkspaceGitFixedArgs has to be added
  // here. The two "-c" pairs fill places 0 to 3, which puts the caller's first argument at index
  // 4.
  EXPECT_EQ(Lines(Recorded(bin, "args")),
            (std::vector<std::string>{"-c", "core.fsmonitor=false", "-c", "maintenance.auto=false", "rev-parse",
                                      "--show-toplevel"}));
  const std::string seen = Recorded(bin, "env");
  EXPECT_FALSE(strings::Contains(seen, "sk-secret"));
  EXPECT_FALSE(strings::Contains(seen, "GIT_DIR="));
  EXPECT_FALSE(strings::Contains(seen, "inherited-index"));
  EXPECT_FALSE(strings::Contains(seen, std::string(kGitRunnerEnv)));
  EXPECT_TRUE(strings::Contains(seen, "GIT_INDEX_FILE=" + tmp_ + "/moved/.git/index"));
  // With this variable at 0 git fails instead of asking for a user name or password on the
  // terminal, where nobody would answer.
  EXPECT_TRUE(strings::Contains(seen, "GIT_TERMINAL_PROMPT=0"));

  // The path-bound form: the same settings and cleaning, git told the directory.
  auto by_path = WorkspaceGitCommand(Context::Background(), {"-C", repo, "rev-parse", "--show-toplevel"});
  ASSERT_TRUE(by_path);
  // The same path now leads to the second repository, so this form answers repo where the
  // handle-bound one answered "/moved".
  EXPECT_EQ(*BoundedWorkspaceGitOutput(by_path->get(), -1), repo + "\n");
  EXPECT_EQ(Lines(Recorded(bin, "args"))[4], "-C");
  EXPECT_FALSE(strings::Contains(Recorded(bin, "env"), "sk-secret"));
}

TEST_F(WorkspaceGitRunner, AGitInsideTheWorkspaceNeverRuns) {
  const std::string repo = Repo("w");
  const std::string planted = repo + "/bin";
  StandInGit(planted);
  const std::string linked = tmp_ + "/linked";
  std::filesystem::create_directories(linked);
  // This folder lies outside the workspace but its git is a link to the planted one, so a check of
  // the folder's path alone would let it through. The program has to be judged by where the link
  // ends.
  std::filesystem::create_symlink(planted + "/git", linked + "/git");
  auto root = OpenWorkspaceChangeRoot(repo);
  ASSERT_TRUE(root);
  const std::vector<std::string> args = {"rev-parse", "--is-inside-work-tree"};
  // None of these three search paths offers another git, so both command forms must fail before
  // anything starts.
  for (const std::string& path : {planted, linked, planted + ":" + linked}) {
    ScopedEnv env("PATH", path);
    auto cmd = WorkspaceGitCommandForRoot(Context::Background(), *root, args);
    ASSERT_FALSE(cmd) << path;
    EXPECT_TRUE(cmd.error().Is(kErrWorkspaceGitProbeUnavailable)) << cmd.error().Text();
    // The path-bound form takes the protected root from "-C". Its error has its own prefix and is
    // not checked for the kErrWorkspaceGitProbeUnavailable of the handle-bound form.
    auto by_path = WorkspaceGitCommand(Context::Background(), {"-C", repo, "status"});
    ASSERT_FALSE(by_path);
    EXPECT_TRUE(strings::HasPrefix(by_path.error().Text(), "locate trusted Git executable: ")) << path;
  }
  {
    // A refused candidate does not end the search: the planted folder comes first, is passed over,
    // and the git in the system folders is taken.
    ScopedEnv env("PATH", planted + ":/usr/bin:/bin");
    auto cmd = WorkspaceGitCommandForRoot(Context::Background(), *root, args);
    ASSERT_TRUE(cmd);
    EXPECT_EQ((*cmd)->path, testing::kRealGit);
    EXPECT_EQ(*BoundedWorkspaceGitOutput(cmd->get(), 100), "true\n");
    // "-C" without a directory after it protects nothing.
    EXPECT_EQ(WorkspaceGitRootFromArgs({"-C"}), "");
    // The first "-C" with an argument wins, so a later "/y" does not change which directory is
    // protected.
    EXPECT_EQ(WorkspaceGitRootFromArgs({"log", "-C", "/x", "-C", "/y"}), "/x");
  }
  {
    // Without a protected root the planted git is an acceptable find. The command is built but not
    // run, as a run would leave the "args" file whose absence is checked below.
    ScopedEnv env("PATH", planted);
    auto unprotected = WorkspaceGitCommand(Context::Background(), {"-C"});
    ASSERT_TRUE(unprotected) << unprotected.error().Text();
    EXPECT_EQ((*unprotected)->path, planted + "/git");
  }
  EXPECT_FALSE(Exists(planted + "/args")) << "the planted git ran";
  // A default-constructed root has no valid handle, and that is tested before the environment is
  // read or git is looked for.
  EXPECT_EQ(WorkspaceGitCommandForRoot(Context::Background(), WorkspaceChangeRoot(), args).error().Text(),
            "workspace root handle is nil");
}

// The git found once is kept between runs, but a search folder or a found program
// that comes to lead into the workspace is seen at the next run: the workspace's
// git never runs, and what is started is the program that was judged.
TEST_F(WorkspaceGitRunner, AKeptGitIsGivenUpWhenItsFolderLeadsIntoTheWorkspace) {
  const std::string repo = Repo("w");
  const std::string planted = repo + "/bin";
  StandInGit(planted);
  const std::string outside = tmp_ + "/outside";
  const std::string outside_git = StandInGit(outside);
  const std::string search = tmp_ + "/search";
  // PATH names this link, while the expected program is outside_git and not search + "/git". The
  // command therefore carries the resolved path, and a link changed later does not redirect it.
  std::filesystem::create_directory_symlink(outside, search);
  // PATH keeps the same text through all the steps and just the disk changes, so a kept result
  // that was matched by PATH alone would be out of date from the third step on.
  ScopedEnv env("PATH", search + ":/usr/bin:/bin");
  auto root = OpenWorkspaceChangeRoot(repo);
  ASSERT_TRUE(root);

  struct Step {
    std::string what;
    std::function<void()> change;
    std::string want;
  };
  const std::vector<Step> steps = {
      {"as set up", [] {}, outside_git},
      {"run again unchanged", [] {}, outside_git},
      {"the search folder leads into the workspace",
       [&] {
         // remove takes away the link and not the folder it leads to, so both folders and their
         // gits are there for the later steps.
         std::filesystem::remove(search);
         std::filesystem::create_directory_symlink(planted, search);
       },
       testing::kRealGit},
      {"the search folder leads back out",
       [&] {
         std::filesystem::remove(search);
         std::filesystem::create_directory_symlink(outside, search);
       },
       outside_git},
      {"the found git becomes a link into the workspace",
       [&] {
         std::filesystem::remove(outside_git);
         std::filesystem::create_symlink(planted + "/git", outside_git);
       },
       testing::kRealGit},
  };
  for (const Step& step : steps) {
    step.change();
    // The record of the step before has to go, or the check at the end of the loop would see an
    // old run. Removing a file that is not there is no error.
    std::filesystem::remove(outside + "/args");
    auto cmd = WorkspaceGitCommandForRoot(Context::Background(), *root, {"rev-parse", "--is-inside-work-tree"});
    ASSERT_TRUE(cmd) << step.what << ": " << cmd.error().Text();
    EXPECT_EQ((*cmd)->path, step.want) << step.what;
    EXPECT_EQ(*BoundedWorkspaceGitOutput(cmd->get(), 100), "true\n") << step.what;
    // The record must exist exactly when outside_git was expected, which ties the program that ran
    // to the path that was compared above.
    EXPECT_EQ(Exists(outside + "/args"), step.want == outside_git) << step.what << ": the judged program is what ran";
  }
  EXPECT_FALSE(Exists(planted + "/args")) << "the planted git ran";
}

// The end of a command's context kills a git that hangs; nothing of it is left.
TEST_F(WorkspaceGitRunner, AHungGitEndsWithItsContext) {
  const std::string repo = Repo("w");
  const std::string bin = tmp_ + "/tools";
  // It says when it hangs: the context ends then, not before the git even started.
  const std::string hanging = bin + "/hanging";
  // The marker is written after the background sleep has started, so when it appears the shell
  // already has a child of its own and is about to wait on it.
  StandInGit(bin, "sleep 1000 & : > '" + hanging + "'; wait");
  ScopedEnv env("PATH", bin + ":/usr/bin:/bin");
  auto root = OpenWorkspaceChangeRoot(repo);
  ASSERT_TRUE(root);
  // Counted with the root open, as its handle is still open at the second count. The block below
  // ends the command and its context before that count.
  const int fds_before = fileutil::testing::OpenFdCount();
  {
    auto ended = WithCancel(Context::Background());
    auto cmd = WorkspaceGitCommandForRoot(ended.ctx, *root, {"status"});
    ASSERT_TRUE(cmd);
    std::thread ender([&] {
      for (auto until = std::chrono::steady_clock::now() + 60s;
           !Exists(hanging) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(2ms);
      ended.cancel();
    });
    auto out = BoundedWorkspaceGitOutput(cmd->get(), 100);
    // The join has to come before the first ASSERT: a failed one returns from the test, and
    // destroying a thread that was not joined ends the whole process.
    ender.join();
    ASSERT_FALSE(out);
    EXPECT_TRUE(Exists(hanging)) << "the stand-in never ran";
    ASSERT_TRUE((*cmd)->State());
    EXPECT_EQ((*cmd)->State()->signal, SIGKILL);
  }
  EXPECT_EQ(fileutil::testing::OpenFdCount(), fds_before);
  // A killed process that nobody has waited for still counts as a child, so killing git is not
  // enough here; it has to be reaped too.
  for (const auto& child : proc::testing::ChildrenOfSelf())
    ADD_FAILURE() << "left child " << child.pid << " state " << child.state;
}

// The executable's runner role, started as the desktop would start it.
class WorkspaceGitHelperRole : public testing::GitWorkspaceTest {
 protected:
  // The status stays -1 when the command leaves no state, a value that none of the cases expects.
  struct Outcome {
    int status = -1;
    std::string err;
  };
  // The first extra file becomes descriptor 3 in the child, which is where the runner looks for
  // its directory. A negative fd3 passes none.
  Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& env, int fd3) {
    proc::Command cmd(Context::Background(), KESTRUNE_PROGRAM, args);
    cmd.env = env;
    if (fd3 >= 0) cmd.extra_files = {fd3};
    auto err = std::make_shared<proc::BufferWriter>();
    cmd.std_err = proc::Stdio::To(err);
    Error run = cmd.Run();
    Outcome o;
    o.err = err->Contents();
    if (auto st = cmd.State()) o.status = st->code;
    return o;
  }
};

TEST_F(WorkspaceGitHelperRole, TheFlagAndTheVariableTogetherMakeTheRunner) {
  const std::string repo = Repo("w");
  const std::string bin = tmp_ + "/tools";
  // Status 7 is neither that of a failed normal start (1) nor that of a failed runner (125), so
  // seeing it proves that git's own status came through.
  StandInGit(bin, "pwd > '" + bin + "/pwd'\nexit 7");
  const std::string flag(kGitRunnerArg);
  const std::string path = "PATH=" + bin + ":/usr/bin:/bin";
  int dir = ::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const std::string normal = "Kestrune startup failed: Kestrune configuration directory is unavailable\n";

  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    int status;
    std::string err;
  } starts[] = {
      // A normal start that cannot find its configuration fails as a start: status 1.
      {"flag alone", {flag, "status"}, {path}, 1, normal},
      {"variable alone", {"status"}, {path, "KESTRUNE_INTERNAL_WORKSPACE_GIT_ROOT_FD=3"}, 1, normal},
      {"another value", {flag, "status"}, {path, "KESTRUNE_INTERNAL_WORKSPACE_GIT_ROOT_FD=4"}, 1, normal},
      {"flag not first", {"status", flag}, {path, "KESTRUNE_INTERNAL_WORKSPACE_GIT_ROOT_FD=3"}, 1, normal},
  };
  // Every case gets a valid directory as descriptor 3, so what keeps the runner from acting is the
  // flag or the variable and not a lacking handle.
  for (const auto& c : starts) {
    Outcome o = Run(c.args, c.env, dir);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
    EXPECT_EQ(o.err, c.err) << c.name;
  }
  EXPECT_FALSE(Exists(bin + "/args")) << "git ran for a normal start";

  // The runner drops the program name and the first flag and hands on the rest as it is, including
  // a second flag and "x y" as one argument. It adds no settings of its own, so the caller passes
  // them. GIT_INDEX_FILE is named in the list and returns after the cleaning; GIT_DIR is not named
  // and stays out; NOT_SET has no value and is skipped.
  Outcome o = Run({flag, "-c", "core.fsmonitor=false", "log", flag, "--", "x y"},
                  {path, "GIT_DIR=/elsewhere", "GIT_OBJECT_DIRECTORY=/objects", "KESTRUNE_INTERNAL_WORKSPACE_GIT_ROOT_FD=3",
                   "GIT_INDEX_FILE=/for-this-run", "KESTRUNE_INTERNAL_WORKSPACE_GIT_RUN_VARS=GIT_INDEX_FILE,NOT_SET"},
                  dir);
  EXPECT_EQ(o.status, 7) << o.err;
  EXPECT_EQ(Lines(Read(bin + "/args")),
            (std::vector<std::string>{"-c", "core.fsmonitor=false", "log", flag, "--", "x y"}));
  // The parent gives no directory by name; the runner reaches this one by fchdir on descriptor 3
  // before it becomes git.
  EXPECT_EQ(Read(bin + "/pwd"), repo + "\n");
  const std::string seen = Read(bin + "/env");
  EXPECT_FALSE(strings::Contains(seen, "KESTRUNE_INTERNAL_WORKSPACE_GIT_ROOT_FD"));
  EXPECT_FALSE(strings::Contains(seen, "GIT_DIR="));
  EXPECT_FALSE(strings::Contains(seen, "/objects"));
  EXPECT_FALSE(strings::Contains(seen, "KESTRUNE_INTERNAL_WORKSPACE_GIT_RUN_VARS"));
  EXPECT_TRUE(strings::Contains(seen, "GIT_INDEX_FILE=/for-this-run\n"));
  ::close(dir);
}

TEST_F(WorkspaceGitHelperRole, ItsFourFailuresExitWith125) {
  const std::string repo = Repo("w");
  const std::string flag(kGitRunnerArg);
  const std::vector<std::string> runner = {"PATH=/usr/bin:/bin", "KESTRUNE_INTERNAL_WORKSPACE_GIT_ROOT_FD=3"};
  int dir = ::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string gone = tmp_ + "/gone";
  std::filesystem::create_directories(gone);
  // The directory must be opened before it is removed. The descriptor stays valid, so fchdir
  // succeeds and it is getcwd that fails, which gives the second message and not the first.
  int removed = ::open(gone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::filesystem::remove(gone);
  StandInGit(repo + "/bin");
  const std::string broken = tmp_ + "/broken";
  Put(broken + "/git", "\x01\x02\x03 not a program");
  // The execute permission lets the file pass the search as a git, so the failure comes from
  // execve, which knows no such program format.
  std::filesystem::permissions(broken + "/git", std::filesystem::perms::owner_all);

  // Here err is the beginning of the message and not all of it, because the reason why no git was
  // found is worded by the search.
  struct Case {
    std::string name;
    std::vector<std::string> env;
    int fd3;
    std::string err;
  } cases[] = {
      {"no descriptor 3", runner, -1, "workspace Git helper cannot enter root handle: bad file descriptor\n"},
      {"a removed directory", runner, removed,
       "workspace Git helper cannot resolve root: no such file or directory\n"},
      {"only a git inside the workspace",
       {"PATH=" + repo + "/bin", runner[1]},
       dir,
       "workspace Git helper cannot find Git: "},
      {"a git that is no program", {"PATH=" + broken, runner[1]}, dir,
       "workspace Git helper cannot execute Git: exec format error\n"},
  };
  // The cases follow the runner's own order: enter the handle, resolve its path, find git, execute
  // it. Each gets past the steps before its own.
  for (const auto& c : cases) {
    Outcome o = Run({flag, "status"}, c.env, c.fd3);
    EXPECT_EQ(o.status, 125) << c.name << ": " << o.err;
    EXPECT_TRUE(strings::HasPrefix(o.err, c.err)) << c.name << ": " << o.err;
  }
  EXPECT_FALSE(Exists(repo + "/bin/args"));
  ::close(dir);
  ::close(removed);
}

}  // namespace
}  // namespace kestrune::desktop
