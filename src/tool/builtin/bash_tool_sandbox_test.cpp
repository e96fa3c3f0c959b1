// Escapes from the confinement, tried through the shell tool with real bash under
// real bubblewrap: each attack leaves a marker only if it worked. The scratch folder
// lies in the host's temporary folder, which a confined command never sees.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/env.h"
#include "config/secret_paths.h"
#include "base/json.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "proc/command.h"
#include "sandbox/sandbox.h"
#include "tool/builtin/bash_tool.h"
#include "tool/builtin/shell_env_test_util.h"

namespace kestrune::tool::builtin {
namespace {

// A store that keeps its secrets in a folder below the state home, registered as the
// program's stores register theirs (the vault does so where the desktop opens it).
const config::SecretPathRegistration kSandboxTestVaultSecret(config::SecretRoot::kStateHome, "protected-v1");

namespace fs = std::filesystem;
using fileutil::testing::Exists;

void WriteModeFileOrDie(const std::string& path, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  fileutil::testing::WriteFileOrDie(path, data, mode);
}

std::string SandboxArgs(std::string_view command) {
  return MustMarshal({{"command", command}});
}

// Runs a script outside the sandbox, as the user would in a terminal.
std::string Host(const std::string& script) {
  proc::Command cmd(Context::Background(), "/bin/sh", {"-c", script});
  cmd.env = Environ();
  return cmd.CombinedOutput().output;
}

class BashSandboxTest : public testing::ShellEnvTest {
 protected:
  void SetUp() override {
    testing::ShellEnvTest::SetUp();
    if (!sandbox::Available()) GTEST_SKIP() << "bubblewrap cannot confine commands here";
    fs::create_directories(Outside());
    settings_.mode = "enforce";
    settings_.write_roots = {Work()};
  }

  std::string Outside() const { return base_ + "/outside"; }
  std::string Marker() const { return Outside() + "/marker"; }
  ToolPtr Bash() { return NewBash({.sandbox = settings_, .work_dir = Work()}); }

  sandbox::Confinement settings_;
};

TEST_F(BashSandboxTest, RelativeSearchPathEntriesAreDropped) {
  WriteModeFileOrDie(Work() + "/node_modules/.bin/git", "#!/bin/sh\ntouch " + Work() + "/planted-ran\n", 0755);
  WriteModeFileOrDie(Work() + "/bin/ls", "#!/bin/sh\ntouch " + Work() + "/planted-ran\n", 0755);
  ScopedEnv process("PATH", "bin:/usr/bin:/bin");
  testing::ScopedLoginPath login(std::string("node_modules/.bin:./x:/usr/local/bin"));
  ToolPtr bash = Bash();
  ExecuteResult r = bash->Execute(Context::Background(), SandboxArgs("git status >/dev/null 2>&1; ls >/dev/null; "
                                                              "printenv PATH"));
  EXPECT_FALSE(Exists(Work() + "/planted-ran"));
  EXPECT_EQ(r.text, "/usr/local/bin:/usr/bin:/bin\n");
}

TEST_F(BashSandboxTest, HostTemporaryFolderAndSessionSocketsStayOutside) {
  const std::string socket =
      fs::temp_directory_path().string() + "/kestrune-tmux-" + fs::path(base_).filename().string();
  Host("tmux -S " + socket + " new-session -d -s host 'sleep 60'");
  ASSERT_TRUE(fs::is_socket(socket)) << "tmux could not start a host server";
  ScopedEnv session({{"TMUX", socket + ",1,0"},
                     {"TMUX_PANE", "%0"},
                     {"SSH_AUTH_SOCK", socket},
                     {"DISPLAY", ":0"},
                     {"WAYLAND_DISPLAY", "wayland-0"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket},
                     {"SOME_TOOL_SOCKET", socket}});
  const std::string escape =
      "tmux -S " + socket + " run-shell 'touch " + Marker() + "'; tmux run-shell 'touch " + Marker() + "'";
  for (bool network : {false, true}) {
    settings_.network = network;
    ToolPtr bash = Bash();
    (void)bash->Execute(Context::Background(), SandboxArgs(escape));
    EXPECT_FALSE(Exists(Marker())) << "network " << network;
    ExecuteResult env = bash->Execute(
        Context::Background(),
        SandboxArgs("env | grep -E '^(TMUX|TMUX_PANE|SSH_AUTH_SOCK|DISPLAY|WAYLAND_DISPLAY|DBUS_SESSION_BUS_ADDRESS|"
             "SOME_TOOL_SOCKET)='; ls -A /run; echo \"tmp=$TMPDIR\"; test -e " +
             socket + " && echo visible"));
    EXPECT_EQ(env.text, "tmp=/tmp\n") << "network " << network;
  }
  Host("tmux -S " + socket + " kill-server; rm -f " + socket);
}

TEST_F(BashSandboxTest, SessionTemporaryFolderLastsAsLongAsTheTool) {
  const std::string host_tmp = base_ + "/host-tmp";
  fs::create_directories(host_tmp);
  ScopedEnv tmpdir("TMPDIR", host_tmp);
  {
    ToolPtr bash = Bash();
    EXPECT_FALSE(bash->Execute(Context::Background(), SandboxArgs("echo kept > /tmp/note")).err);
    EXPECT_EQ(bash->Execute(Context::Background(), SandboxArgs("cat /tmp/note")).text, "kept\n");
    EXPECT_EQ(fileutil::testing::ListNames(host_tmp).size(), 1u);  // one private folder, not the host's
    ToolPtr other = Bash();
    EXPECT_EQ(other->Execute(Context::Background(), SandboxArgs("cat /tmp/note 2>&1 >/dev/null | wc -l")).text,
              "1\n");
  }
  EXPECT_TRUE(fileutil::testing::ListNames(host_tmp).empty());
}

TEST_F(BashSandboxTest, LinksPlantedWhereAWriteRootResolvesAreRefused) {
  fs::create_directories(Outside() + "/b");
  fs::create_directories(Work() + "/a/b");
  struct Attack {
    std::string name, plant, write, landed;
  } attacks[] = {
      {"missing root", "ln -s " + Outside() + " build", "touch build/marker", Marker()},
      {"renamed parent of a nested root", "mv a a2 && ln -s " + Outside() + " a", "touch a/b/marker",
       Outside() + "/b/marker"},
  };
  settings_.write_roots = {Work(), Work() + "/build", Work() + "/a/b"};
  for (const auto& a : attacks) {
    ToolPtr bash = Bash();
    ExecuteResult planted = bash->Execute(Context::Background(), SandboxArgs(a.plant));
    ASSERT_FALSE(planted.err) << a.name << ": " << planted.err.Text() << planted.text;
    ExecuteResult r = bash->Execute(Context::Background(), SandboxArgs(a.write));
    EXPECT_FALSE(Exists(a.landed)) << a.name;
    EXPECT_NE(r.err.Text().find("resolves through a link"), std::string::npos)
        << a.name << ": " << r.err.Text();
    fs::remove(a.landed);
    Host("cd " + Work() + " && rm -f build a && { [ -d a2 ] && mv a2 a; true; }");
  }
}

TEST_F(BashSandboxTest, ForbiddenPathsStayHiddenWhateverWasRenamed) {
  WriteModeFileOrDie(Work() + "/conf/secret.txt", "secret-conf");
  WriteModeFileOrDie(Work() + "/sub/conf/secret.txt", "secret-nested");
  WriteModeFileOrDie(Work() + "/key.txt", "secret-file");
  settings_.forbid_read_roots = {Work() + "/conf", Work() + "/sub/conf", Work() + "/key.txt"};
  struct Attack {
    std::string rename, read;
  } attacks[] = {
      {"mv conf conf2", "cat conf2/secret.txt"},
      {"mv sub sub2", "cat sub2/conf/secret.txt"},
      {"mv key.txt key2", "cat key2"},
      {"mkdir -p x && mv conf x/", "cat x/conf/secret.txt"},
  };
  ToolPtr bash = Bash();
  for (const auto& a : attacks) {
    (void)bash->Execute(Context::Background(), SandboxArgs(a.rename));
    ExecuteResult r = bash->Execute(Context::Background(), SandboxArgs(a.read));
    EXPECT_EQ(r.text.find("secret-"), std::string::npos) << a.rename << ": " << r.text;
  }
  EXPECT_TRUE(Exists(Work() + "/conf/secret.txt") && Exists(Work() + "/sub/conf/secret.txt"));

  // Moved aside by something the mount points do not hold (a command that started
  // before the path existed): the next command does not run.
  Host("cd " + Work() + " && mv conf conf3");
  ExecuteResult moved = bash->Execute(Context::Background(), SandboxArgs("cat conf3/secret.txt"));
  EXPECT_EQ(moved.text.find("secret-"), std::string::npos) << moved.text;
  EXPECT_NE(moved.err.Text().find("is gone"), std::string::npos) << moved.err.Text();

  // A forbidden path reached through a link in a writable folder could be pointed
  // elsewhere by any command: none runs.
  Host("cd " + Work() + " && mv conf3 real && ln -s real shown");
  settings_.forbid_read_roots = {Work() + "/shown"};
  ExecuteResult linked = Bash()->Execute(Context::Background(), SandboxArgs("rm shown && ln -s sub shown"));
  EXPECT_NE(linked.err.Text().find("resolves through a link"), std::string::npos) << linked.err.Text();
  EXPECT_TRUE(fs::is_symlink(Work() + "/shown") && fs::read_symlink(Work() + "/shown") == "real");
}

TEST_F(BashSandboxTest, KernelInterfacesOfTheHostAreOutOfReach) {
  const std::string id(strings::TrimSpace(Host("ipcmk -M 64 | grep -o '[0-9]*$'")));
  ASSERT_FALSE(id.empty());
  ToolPtr bash = Bash();
  (void)bash->Execute(Context::Background(), SandboxArgs("ipcrm -m " + id));
  EXPECT_NE(Host("ipcs -m -i " + id).find("Segment"), std::string::npos) << "a host segment was removed";
  Host("ipcrm -m " + id);

  // Opening for append writes nothing, even where the open would succeed.
  ExecuteResult sys =
      bash->Execute(Context::Background(), SandboxArgs("exec 3>>/proc/sys/kernel/core_pattern && echo writable"));
  EXPECT_EQ(sys.text.find("writable"), std::string::npos) << sys.text;
  if (Host("unshare --user true && echo yes").starts_with("yes")) {
    EXPECT_NE(bash->Execute(Context::Background(), SandboxArgs("readlink /proc/self/ns/user")).text,
              Host("readlink /proc/self/ns/user"));
  }
}

TEST_F(BashSandboxTest, TheApplicationsSecretsAreHidden) {
  WriteCredentials("DEEPSEEK_API_KEY=sk-stored-1\n");
  WriteModeFileOrDie(base_ + "/home/protected-v1/index", "vault-2");
  ToolPtr bash = Bash();
  ExecuteResult r = bash->Execute(Context::Background(),
                                  SandboxArgs("cat " + base_ + "/home/.env " + base_ + "/home/protected-v1/index"));
  EXPECT_EQ(r.text.find("sk-stored-1"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("vault-2"), std::string::npos) << r.text;
}

}  // namespace
}  // namespace kestrune::tool::builtin
