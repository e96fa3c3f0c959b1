// Real confinement under bubblewrap: what a confined command can and cannot do.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "proc/command.h"
#include "sandbox/sandbox.h"
#include "netclient/serve_test.h"
#include "sandbox/scratch_test.h"

namespace kestrune::sandbox {
namespace {

namespace fs = std::filesystem;

// ok starts false, so a default RunOutput, which Sh returns when nothing could be wrapped, reads
// as a failed run.
struct RunOutput {
  std::string output;
  bool ok = false;
};

// argv must hold at least the program, since argv[0] is read unchecked. The environment is taken
// at the time of the call, so a ScopedEnv set by a test reaches the command.
RunOutput RunArgv(const std::vector<std::string>& argv) {
  proc::Command cmd(Context::Background(), argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.env = Environ();
  auto out = cmd.CombinedOutput();
  return {out.output, !out.err};
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The scratch folder lies outside every folder a confined command may write.
class ConfineTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs, with base_ empty.
  void SetUp() override {
    if (!Available()) {
      GTEST_SKIP() << "bubblewrap cannot run confined commands here (user namespaces or mounts unavailable); "
                      "the sandbox reports itself unavailable and enforcing callers refuse";
    }
    // A folder under /tmp would not do: the sandbox mounts another folder there, so a write could
    // succeed inside without the host path showing it.
    const std::string scratch = testing::ScratchOutsideWritableDirs(KESTRUNE_SANDBOX_SCRATCH);
    if (scratch.empty()) {
      GTEST_SKIP() << "neither the build folder nor /var/tmp lies outside every folder a confined command "
                      "may write, so nothing here could show a write kept out";
    }
    // mkdtemp writes the chosen name over the X's in place, so it needs a mutable buffer.
    std::string templ = scratch + "/confine-XXXXXX";
    base_ = fs::path(::mkdtemp(templ.data()));
    fs::create_directories(base_ / "work");
    fs::create_directories(base_ / "outside");
    fs::create_directories(base_ / "work/secret");
    // Each temporary stream closes at the end of its statement, so the contents are on disk before
    // a command looks for them.
    std::ofstream(base_ / "work/secret/key") << "hunter2";
    std::ofstream(base_ / "outside/token") << "tok-123";
    // The two forbidden paths differ on purpose: a folder inside the write root, which must be
    // hidden although its parent is writable, and a single file outside it.
    settings_ = Confinement{.mode = "enforce",
                 .write_roots = {(base_ / "work").string()},
                 .forbid_read_roots = {(base_ / "work/secret").string(), (base_ / "outside/token").string()},
                 .network = false,
                 .shell = {ShellKind::kBash, "/bin/bash"}};
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }

  // EXPECT does not stop the test, hence the explicit return before wrapped is used. Checking
  // confined keeps a command that ran without the sandbox from passing for a confined one.
  RunOutput Sh(std::string_view command) {
    auto wrapped = Confine(settings_.shell, command, settings_);
    EXPECT_TRUE(wrapped.has_value());
    if (!wrapped) return {};
    EXPECT_TRUE(wrapped->confined);
    return RunArgv(wrapped->argv);
  }

  fs::path base_;
  Confinement settings_;
};

TEST_F(ConfineTest, WritesOnlyInsideWritableRoots) {
  const std::string in = (base_ / "work/in.txt").string(), out = (base_ / "outside/out.txt").string();
  EXPECT_TRUE(Sh("echo inside > " + in).ok);
  EXPECT_EQ(ReadFile(in), "inside\n");
  RunOutput denied = Sh("echo outside > " + out);
  EXPECT_FALSE(denied.ok);
  // The message ties the failure to the read-only mount; a mistyped path would fail too, but with
  // other words.
  EXPECT_NE(denied.output.find("Read-only file system"), std::string::npos) << denied.output;
  EXPECT_FALSE(fs::exists(out));
  // The root's own temporary folder and the caches of the home are writable; the
  // home's folders of programs and settings, and this application's own homes
  // (even inside the cache folder), are not.
  const fs::path home = base_ / "home";
  // These folders must exist before Sh runs, because --bind-try silently leaves out a source that
  // is missing.
  fs::create_directories(home / ".cache/Kestrune");
  fs::create_directories(home / ".cargo/registry");
  ScopedEnv env({{"HOME", home.string()},
                 {"XDG_CACHE_HOME", std::nullopt},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"KESTRUNE_HOME", std::nullopt},
                 {"KESTRUNE_STATE_HOME", std::nullopt},
                 {"KESTRUNE_CACHE_HOME", std::nullopt}});
  // touch fails if either file cannot be made, so one status covers both folders.
  EXPECT_TRUE(
      Sh("touch " + (home / ".cache/go-build").string() + " " + (home / ".cargo/registry/x").string()).ok);
  for (const char* planted :
       {".cargo/bin/cargo", ".cargo/config.toml", "go/bin/go", ".bashrc", ".cache/Kestrune/x"}) {
    // The parent is made first so that a missing folder is not what stops touch. For
    // .cache/Kestrune/x the parent already exists, leaving touch itself to be refused.
    EXPECT_FALSE(
        Sh("mkdir -p $(dirname " + (home / planted).string() + ") && touch " + (home / planted).string()).ok)
        << planted;
    EXPECT_FALSE(fs::exists(home / planted)) << planted;
  }
  // Root inside the sandbox holds no capabilities that could remount the view.
  EXPECT_FALSE(Sh("mount -o remount,rw / && touch " + out).ok);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ConfineTest, ForbiddenRootsCannotBeRead) {
  // The semicolon lets ls run after cat has failed. The exit status is then that of ls alone, so
  // the checks look at the output.
  RunOutput dir =
      Sh("cat " + (base_ / "work/secret/key").string() + "; ls -A " + (base_ / "work/secret").string());
  EXPECT_EQ(dir.output.find("hunter2"), std::string::npos) << dir.output;
  // The first "key" printed must be the one in cat's "key: No such file" message; if neither text
  // occurs, both searches give npos and the check passes as well.
  EXPECT_EQ(dir.output.find("key"), dir.output.find("key: No such file")) << dir.output;
  // Only the contents are checked, since a file hidden behind an empty one can still be read
  // successfully.
  RunOutput file = Sh("cat " + (base_ / "outside/token").string());
  EXPECT_EQ(file.output.find("tok-123"), std::string::npos) << file.output;
  // This folder lies in a write root, yet stays closed because BwrapOptions adds the hiding mounts
  // after the writable binds.
  EXPECT_FALSE(Sh("echo x > " + (base_ / "work/secret/new").string()).ok);
  EXPECT_FALSE(fs::exists(base_ / "work/secret/new"));
}

TEST_F(ConfineTest, NetworkOnlyWhenAllowed) {
  httplib::Server server;
  server.Get("/",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  testpeers::ServeThread serving(server);
  const int port = serving.Start();
  ASSERT_GT(port, 0);
  // Bash itself opens the connection as descriptor 3 through /dev/tcp, so no client program is
  // needed. The doubled backslashes leave the \r\n escapes for printf to turn into line ends.
  const std::string get = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                          " && printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3 && cat <&3";
  RunOutput off = Sh(get);
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.output.find("pong"), std::string::npos) << off.output;
  settings_.network = true;
  // The same request now succeeding shows that the server was up and that the first failure came
  // from the confinement.
  RunOutput on = Sh(get);
  EXPECT_NE(on.output.find("pong"), std::string::npos) << on.output;
  serving.Stop();
}

TEST_F(ConfineTest, PlantedLauncherOnPathIsNotUsed) {
  const fs::path planted = base_ / "work/bin/bwrap";
  const fs::path marker = base_ / "outside/planted-ran";
  fs::create_directories(planted.parent_path());
  // If this script ran as the launcher, it would leave the marker and exit with 0, so both the
  // status and the marker would give it away.
  std::ofstream(planted) << "#!/bin/sh\ntouch " << marker.string()
                         << "\nshift $#\nexec /bin/sh -c 'echo escaped'\n";
  ::chmod(planted.c_str(), 0755);
  // The planted folder comes first, where a plain search would pick it; the rest of PATH stays so
  // that a real bwrap can still be found.
  ScopedEnv path("PATH", planted.parent_path().string() + ":" + Getenv("PATH").value_or("/usr/bin:/bin"));
  auto wrapped = Confine(settings_.shell, "echo outside > " + (base_ / "outside/out.txt").string(), settings_);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_NE(wrapped->argv[0], planted.string());
  EXPECT_TRUE(fs::path(wrapped->argv[0]).is_absolute());
  RunOutput out = RunArgv(wrapped->argv);
  EXPECT_FALSE(out.ok) << out.output;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(base_ / "outside/out.txt"));
}

// A process may end while its command line is read, which then fails: it is not
// one that outlived anything.
std::string CommandLineOf(const fs::path& proc_entry) {
  std::ifstream in(proc_entry / "cmdline");
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Entries of /proc that are not processes have no cmdline and read as empty, which cannot match as
// long as marker is not empty.
bool AnyProcessWithArg(std::string_view marker) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    if (CommandLineOf(entry.path()).find(marker) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ConfineTest, NoProcessOutlivesTheCommand) {
  // The random folder name keeps concurrent test runs from seeing each other's processes.
  const std::string marker = "kestrune-leftover-" + base_.filename().string();
  // Two ways to outlive a shell are tried: a new session, and ignoring the hangup signal. exec -a
  // puts the marker in the command line of sleep, and 300 seconds outlasts the 60-second wait
  // below, so neither can pass by ending on its own.
  RunOutput out = Sh("(setsid bash -c 'exec -a " + marker + " sleep 300' &) ; nohup bash -c 'exec -a " +
                     marker + " sleep 300' >/dev/null 2>&1 & echo started");
  EXPECT_TRUE(out.ok) << out.output;
  // The killed leftovers may take a moment to go from the process table; not a minute.
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !gone && std::chrono::steady_clock::now() < until;) {
    gone = !AnyProcessWithArg(marker);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "a process named " << marker << " still runs";
}

// A plain TEST, without the fixture's skip, so the refusal is checked even on machines where
// bubblewrap does not work.
TEST(Confine, EnforceWithoutAWorkingSandboxRefuses) {
  const fs::path empty = fs::temp_directory_path() / "kestrune-sandbox-empty-path";
  fs::create_directories(empty);
  ScopedEnv path("PATH", empty.string());
  Confinement settings{.mode = "enforce", .write_roots = {}, .forbid_read_roots = {}, .network = false, .shell = {}};
  EXPECT_FALSE(Available());
  // Command hands back the plain shell vector with confined false where Confine, given the same
  // settings, returns an error. The "2> nul" redirection becomes "2>/dev/null" on the way.
  Wrapped w = Command(Shell{}, "ls 2> nul", settings);
  EXPECT_FALSE(w.confined);
  EXPECT_EQ(w.argv, (std::vector<std::string>{"bash", "-c", "ls 2>/dev/null"}));
  auto refused = Confine(Shell{}, "ls", settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrUnavailable));
  EXPECT_EQ(refused.error().Text(),
            "bash sandbox requested but unavailable on this platform; refusing to run unconfined");
  EXPECT_FALSE(ConfineArgs({"rg", "x"}, settings).has_value());

  // Not enforced: the shell's own vector, unconfined, wherever the launcher is.
  settings.mode = "Enforce";
  // The mode is matched by case: "Enforce" does not count as "enforce", so the missing launcher is
  // no error here.
  auto off = Confine(Shell{}, "ls", settings);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->confined);
  EXPECT_EQ(CommandArgs({"rg", "x"}, settings).argv, (std::vector<std::string>{"rg", "x"}));
  fs::remove_all(empty);
}

}  // namespace
}  // namespace kestrune::sandbox
