// The process entry: the real executable under chosen command lines and
// environments, and the decisions it is made of.
#include "desktop/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/env.h"
#include "base/filepath.h"
#include "base/test_wait.h"
#include "desktop/core/build_settings.h"
#include "desktop/island/island_files.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

struct Outcome {
  int status = -1;  // the exit status; -1 for a signal or a program that hung
  std::string err;
};

// Runs the program with exactly env, its standard error collected; killed after 60 s.
Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  // Close-on-exec takes both pipe ends from the program when it starts. Just the copy that dup2
  // puts at descriptor 2 stays open, as it does not inherit the flag, so the pipe reaches its end
  // once the program's standard error closes.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::vector<char*> argv{const_cast<char*>(KESTRUNE_PROGRAM)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // envp replaces the whole environment, so a display or home directory set for the test run
    // cannot reach the program and change a case's result.
    execve(KESTRUNE_PROGRAM, argv.data(), envp.data());
    // Reached when execve fails. _exit skips the exit handlers and buffered output inherited from
    // the test process, and 127 matches no case's expected status.
    _exit(127);
  }
  // While the parent kept its own write end open, read could never report the end of the pipe and
  // the loop below would run its full 60 s.
  close(fds[1]);
  Outcome out;
  pollfd p{fds[0], POLLIN, 0};
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls in steps of 100 ms so that the deadline is looked at even when the program is silent: a
  // step with no event leaves revents 0 and goes round again. A closed pipe sets revents, and read
  // then returns 0 and ends the loop.
  while (std::chrono::steady_clock::now() < until && poll(&p, 1, 100) >= 0) {
    if (p.revents == 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.err.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  pid_t done = 0;
  // Its standard error has closed: it is ending, though exit handlers may take a while.
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
       std::chrono::steady_clock::now() < until && (done = waitpid(pid, &status, WNOHANG)) == 0;)
    usleep(10000);
  // Still running when the wait ran out: the kill is followed by a blocking waitpid so that no
  // zombie is left, and out.status stays -1.
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return out;
  }
  if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

TEST(Entry, CommandLinesAndEnvironments) {
  fileutil::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("run"));
  std::vector<std::string> none = {"PATH=/usr/bin:/bin"};
  std::vector<std::string> roots = {"PATH=/usr/bin:/bin", "KESTRUNE_HOME=" + dir.Join("config"),
                                    "KESTRUNE_CACHE_HOME=" + dir.Join("cache"),
                                    "XDG_RUNTIME_DIR=" + dir.Join("run")};
  auto with = [](std::vector<std::string> env, const std::string& extra) {
    env.push_back(extra);
    return env;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    int status;
    std::string err;
  };
  // The git runner case shows that its argument with the variable at 4 is no runner request: the
  // start goes on and fails like the plain one without roots. In the status window case "twelve"
  // is read as parent id 0, which is no live process.
  std::vector<Case> cases = {
      // A start that cannot open its window fails in its exit status as well.
      {"no roots", {}, none, 1, "Kestrune startup failed: Kestrune configuration directory is unavailable\n"},
      {"git runner argument alone falls through",
       {std::string(kGitRunnerArg)},
       with(none, "KESTRUNE_INTERNAL_WORKSPACE_GIT_ROOT_FD=4"),
       1,
       "Kestrune startup failed: Kestrune configuration directory is unavailable\n"},
      {"status window with a parent id that is no number",
       {"--kestrune-parent-pid", "twelve", "--kestrune-dynamic-island"},
       roots,
       1,
       // The program's own build keeps the window off; the test builds turn it on.
       DynamicIslandEnabledInBuild()
           ? "Kestrune dynamic island failed: dynamic island child requires a live parent process\n"
           : "Kestrune dynamic island failed: dynamic island is disabled in this build\n"},
      {"no display", {}, roots, 1, "Error: window shell: cannot open a display\n"},
      {"no runtime directory and a state root not made yet",
       {},
       {"PATH=/usr/bin:/bin", "KESTRUNE_HOME=" + dir.Join("fresh/config"),
        "KESTRUNE_CACHE_HOME=" + dir.Join("cache")},
       1,
       "Error: window shell: cannot open a display\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunProgram(c.args, c.env);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
    EXPECT_EQ(o.err, c.err) << c.name;
  }
}

// Width, height and zoom fall back one by one when missing or zero: a saved 0 by 500 opens at 1240
// by 500, a saved 1600 by 0 at 1600 by 720, and a zoom of 0.0 counts as 1.
TEST(Entry, InitialWindowFromSavedState) {
  struct Case {
    std::optional<DesktopWindowState> saved;
    std::optional<double> zoom;
    int width, height;
    double want_zoom;
  };
  for (const Case& c : {Case{DesktopWindowState{0, 500, 0, 0, false}, 0.0, 1240, 500, 1},
                        Case{std::nullopt, std::nullopt, 1240, 720, 1},
                        Case{DesktopWindowState{1600, 0, 5, 5, true}, 1.5, 1600, 720, 1.5}}) {
    InitialWindow w = InitialWindowFrom(c.saved, c.zoom);
    EXPECT_EQ(w.width, c.width);
    EXPECT_EQ(w.height, c.height);
    EXPECT_EQ(w.zoom, c.want_zoom);
  }
}

// One state root must give one ID however it is spelled: surrounding blanks, a trailing slash and
// a relative path are evened out first. A named root adds 16 characters after
// "com.kestrune.desktop.", so the ID is 21 + 16 = 37 long, and a blank root gets the bare name.
TEST(Entry, SingleInstanceIDs) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(SingleInstanceIDForStateRoot("", false), "com.kestrune.desktop");
  EXPECT_EQ(SingleInstanceIDForStateRoot("  ", false), "com.kestrune.desktop");
  std::string id = SingleInstanceIDForStateRoot("/srv/state", false);
  EXPECT_EQ(id.size(), std::string("com.kestrune.desktop.").size() + 16);
  EXPECT_TRUE(id.starts_with("com.kestrune.desktop."));
  EXPECT_EQ(SingleInstanceIDForStateRoot("/srv/state/", false), id);
  EXPECT_EQ(SingleInstanceIDForStateRoot(" /srv/state ", false), id);
  EXPECT_NE(SingleInstanceIDForStateRoot("/srv/other", false), id);
  EXPECT_EQ(SingleInstanceIDForStateRoot("rel/state", false),
            SingleInstanceIDForStateRoot(cwd + "/rel/state", false));
  // The second argument says whether case is folded: with true "/SRV/State" shares the ID of
  // "/srv/state", with false they are two roots.
  EXPECT_EQ(SingleInstanceIDForStateRoot("/SRV/State", true), id);
  EXPECT_NE(SingleInstanceIDForStateRoot("/SRV/State", false), id);
}

// A recognized value of the variable wins over the channel, with case and blanks ignored: " ON "
// gives true on local, "off" gives false on canary. An unrecognized one such as "maybe" leaves it
// to the channel, where canary gives true and local no answer at all.
TEST(Entry, WebViewGPUSwitch) {
  struct Case {
    std::optional<std::string> env;
    std::string channel;
    std::optional<bool> want;
  };
  for (const Case& c : {Case{" ON ", "local", true}, Case{"", "canary", false}, Case{"off", "canary", false},
                        Case{"0", "local", false}, Case{"maybe", "canary", true},
                        Case{"maybe", "local", std::nullopt}, Case{std::nullopt, "canary", true},
                        Case{std::nullopt, "preview", std::nullopt}}) {
    EXPECT_EQ(WebViewGPUDisabled(c.env, c.channel), c.want) << c.env.value_or("(unset)") << " " << c.channel;
  }
}

// A parent id must be a number as a whole, so "12x" gives 0 like a missing one; a number too large
// for int64_t stops at the nearest limit instead. The last id given wins (1 then 2 gives 2) and is
// read even when the window is not requested. Flags match exactly: "=1" or capitals request
// nothing.
TEST(Entry, StatusWindowChild) {
  struct Case {
    std::vector<std::string> args;
    bool requested;
    int64_t parent;
    bool preview;
  };
  const Case cases[] = {
      {{"--kestrune-dynamic-island", "--kestrune-parent-pid", "4242"}, true, 4242, false},
      {{"--kestrune-dynamic-island", "--kestrune-parent-pid"}, true, 0, false},
      {{"--kestrune-dynamic-island", "--kestrune-parent-pid", "twelve"}, true, 0, false},
      {{"--kestrune-dynamic-island", "--kestrune-parent-pid", "12x"}, true, 0, false},
      {{"--kestrune-dynamic-island", "--kestrune-parent-pid", "99999999999999999999"}, true, INT64_MAX, false},
      {{"--kestrune-dynamic-island", "--kestrune-parent-pid", "-99999999999999999999"}, true, INT64_MIN, false},
      {{"--kestrune-dynamic-island-preview"}, true, 0, true},
      {{"--kestrune-parent-pid", "1", "--kestrune-dynamic-island", "--kestrune-parent-pid", "2"}, true, 2, false},
      {{"--kestrune-parent-pid", "3"}, false, 3, false},
      {{"--kestrune-dynamic-island=1", "--KESTRUNE-DYNAMIC-ISLAND"}, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    IslandRequest r = DynamicIslandProcessRequested(c.args);
    EXPECT_EQ(r.requested, c.requested);
    EXPECT_EQ(r.parent_pid, c.parent);
    EXPECT_EQ(r.preview, c.preview);
  }
  // The refusals come before anything is made or shown.
  EXPECT_EQ(RunDynamicIslandSurface("enabled", "/s", "/w", 0, false).Text(),
            "dynamic island child requires a live parent process");
  EXPECT_EQ(RunDynamicIslandSurface("enabled", "/s", "/w", -4, false).Text(),
            "dynamic island child requires a live parent process");
  for (std::string_view off : {"disabled", " OFF ", "0", "no", "false"})
    EXPECT_EQ(RunDynamicIslandSurface(off, "/s", "/w", 77, true).Text(), "dynamic island is disabled in this build")
        << off;
  EXPECT_FALSE(RunDynamicIslandSurface("enabled", "/s", "/w", 0, true)) << "preview needs no parent";
  EXPECT_EQ(DynamicIslandBuildMode(), "enabled") << "the test builds carry the island (Makefile)";
}

TEST(Entry, RuntimePathsAndBuildSettings) {
  EXPECT_EQ(ResolveDesktopRuntimePaths("/c", "/s/./x/", "/k").state_root, "/s/x");
  EXPECT_EQ(ResolveDesktopRuntimePaths("/c", "/s", "/k").webview_dir, "/k/WebView2");
  EXPECT_EQ(ResolveDesktopRuntimePaths("/c", "/s", "").state_root, "");
  EXPECT_EQ(ResolveDesktopRuntimePaths("/c", "", "/k").webview_dir, "");
  EXPECT_TRUE(Version().starts_with("v"));
  EXPECT_FALSE(SelfInstallAllowed());
  EXPECT_TRUE(SelfInstallAllowed(" Yes "));
  EXPECT_FALSE(SelfInstallAllowed("enabled"));
  // The runner argument counts right after the program's name, with "3" beside it; another
  // argument in between, here "x", makes it no runner request.
  EXPECT_TRUE(InternalGitRunnerRequested({"kestrune", std::string(kGitRunnerArg)}, "3"));
  EXPECT_FALSE(InternalGitRunnerRequested({"kestrune", "x", std::string(kGitRunnerArg)}, "3"));
}

}  // namespace
}  // namespace kestrune::desktop
