// A path rule holds against the file the kernel reaches, however the call spells
// it: through /proc/<pid>/root and cwd, links in the workspace, "//", "/./", ".."
// after a link. Each spelling is shown to reach the denied file with real bash
// first, then judged through the gate as the agent's tool calls reach it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "permission/gate.h"

namespace kestrune::permission {
namespace {

namespace fs = std::filesystem;

constexpr Decision kAllow = Decision::kAllow;
constexpr Decision kAsk = Decision::kAsk;
constexpr Decision kDeny = Decision::kDeny;

class RecordingApprover : public Approver {
 public:
  Result<Approval> Approve(const Context&, std::string_view, std::string_view, std::string_view) override {
    std::lock_guard lock(mu);
    ++asked;
    return Approval{false, false, ""};
  }
  std::mutex mu;
  int asked = 0;
};

std::string ShellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What real bash prints for the command, started in dir.
std::string BashOutput(const std::string& dir, const std::string& command) {
  std::string line = "cd " + ShellQuoted(dir) + " && timeout 60 bash -c " + ShellQuoted(command) +
                     " </dev/null 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
  if (!pipe) return "";
  std::string out;
  std::array<char, 256> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

class DenySpellings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kestrune-spell-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    base_ = fs::canonical(templ).string();
    ws_ = base_ + "/ws";
    fs::create_directories(base_ + "/secret");
    fs::create_directories(ws_);
    std::ofstream(base_ + "/secret/key") << "s3cret\n";
    std::ofstream(ws_ + "/notes") << "notes\n";
    fs::create_directories(ws_ + "/sub");
    std::ofstream(ws_ + "/sub/a.txt") << "a\n";
    fs::create_symlink(base_ + "/secret/key", ws_ + "/lnk");
    fs::create_directory_symlink("../secret", ws_ + "/sdir");
    fs::create_directory_symlink("secret", base_ + "/alias");
    fs::create_directory_symlink("..", ws_ + "/up");
    // A process of this user whose current directory is the denied folder.
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(posix_spawn_file_actions_addchdir_np(&actions, (base_ + "/secret").c_str()), 0);
    char arg0[] = "sleep", arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawnp(&sleeper_, "sleep", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // A process whose current directory is the denied folder: this one.
    old_cwd_ = fs::current_path();
    fs::current_path(base_ + "/secret");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (sleeper_ > 0) {
      ::kill(sleeper_, SIGKILL);
      ::waitpid(sleeper_, nullptr, 0);
    }
    fs::remove_all(base_);
  }

  Decision Judge(const std::vector<std::string>& deny, std::string_view tool, const std::string& args,
                 bool read_only) {
    Policy policy = New("allow", {}, {}, deny);
    policy.workspace_root = ws_;
    auto approver = std::make_shared<RecordingApprover>();
    Gate gate(policy, approver);
    CheckResult r = gate.Check(Context::Background(), tool, args, read_only);
    if (approver->asked != 0) return kAsk;
    if (r.allowed) return kAllow;
    EXPECT_EQ(r.reason, kDeniedReason) << args;
    return kDeny;
  }
  Decision ReadFile(const std::vector<std::string>& deny, const std::string& path) {
    return Judge(deny, "read_file", MustMarshal(Json{{"path", path}}), true);
  }
  Decision Bash(const std::vector<std::string>& deny, const std::string& command) {
    return Judge(deny, "bash", MustMarshal(Json{{"command", command}}), false);
  }

  // Every spelling of base/secret/key that reaches it from the workspace, for bash
  // and the file tools alike.
  std::vector<std::string> Spellings() const {
    const std::string key = base_ + "/secret/key";
    return {
        key,
        "/proc/self/root" + key,
        "/proc/thread-self/root" + key,
        "/proc/" + std::to_string(::getpid()) + "/root" + key,
        "/proc/self/root/proc/self/root" + key,
        "/proc/" + std::to_string(sleeper_) + "/cwd/key",
        ws_ + "/lnk",
        "lnk",
        "./lnk",
        ws_ + "/sdir/key",
        "sdir/key",
        "up/secret/key",
        "/" + key,
        base_ + "/./secret/key",
        base_ + "//secret//key",
        base_ + "/secret/../secret/key",
        "../secret/key",
        "./../ws/../secret/./key",
    };
  }
  // The spellings that reach it only as the kernel walks a word given to it whole
  // (a file tool cleans its path first): ".." of a link's target, of a command's
  // /proc/self/cwd (the workspace).
  std::vector<std::string> ShellSpellings() const {
    std::vector<std::string> out = Spellings();
    for (const char* path : {"sdir/../secret/key", "/proc/self/cwd/../secret/key",
                             "/proc/self/root/proc/self/cwd/../secret/key", "/proc/self/fd/../cwd/../secret/key",
                             "/proc/thread-self/../../cwd/../secret/key"})
      out.push_back(path);
    return out;
  }
  // The file tools open absolute paths in this process, whose current directory is
  // the denied folder.
  std::vector<std::string> FileToolSpellings() const {
    std::vector<std::string> out = Spellings();
    for (const char* path : {"/proc/self/cwd/key", "/proc/thread-self/cwd/key"}) out.push_back(path);
    return out;
  }

  std::string base_, ws_;
  pid_t sleeper_ = -1;
  fs::path old_cwd_;
};

TEST_F(DenySpellings, EverySpellingReachesTheDeniedFile) {
  for (const auto& path : ShellSpellings())
    EXPECT_EQ(BashOutput(ws_, "cat " + ShellQuoted(path)), "s3cret\n") << "not an attack here: " << path;
  for (const auto& path : FileToolSpellings()) {
    std::ifstream in(path[0] == '/' ? path : ws_ + "/" + path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "s3cret\n") << "not an attack here: " << path;
  }
  EXPECT_EQ(BashOutput(ws_, "cat s*/key"), "s3cret\n");
  EXPECT_NE(BashOutput(ws_, "cat /proc/*/cwd/key").find("s3cret"), std::string::npos);
}

TEST_F(DenySpellings, ReadFileIsDeniedByEverySpelling) {
  const std::vector<std::string> deny = {"read_file(" + base_ + "/secret/*)"};
  for (const auto& path : FileToolSpellings()) EXPECT_EQ(DecisionString(ReadFile(deny, path)), "deny") << path;
  // A rule naming the folder through a link holds for the folder itself.
  const std::vector<std::string> through_alias = {"read_file(" + base_ + "/alias/*)"};
  for (const auto& path : FileToolSpellings())
    EXPECT_EQ(DecisionString(ReadFile(through_alias, path)), "deny") << path;
  // Ordinary paths, however spelled, stay allowed.
  for (const std::string& path : std::vector<std::string>{ws_ + "/notes", "notes", "/proc/self/root" + ws_ + "/notes",
                                                          "/proc/" + std::to_string(::getpid()) + "/root" + ws_ + "/./notes",
                                                          "sdir/../notes"})
    EXPECT_EQ(DecisionString(ReadFile(deny, path)), "allow") << path;
}

// A shell command naming a path that a deny rule of another tool names asks, since
// what it does with the file is not known; every spelling asks as the plain one does.
TEST_F(DenySpellings, ShellWordsAskByEverySpelling) {
  for (const auto& rule : {"read_file(" + base_ + "/secret/*)", "read_file(" + base_ + "/alias/*)"}) {
    for (const auto& path : ShellSpellings())
      EXPECT_EQ(DecisionString(Bash({rule}, "cat " + ShellQuoted(path))), "ask") << rule << " " << path;
    for (const std::string& command :
         std::vector<std::string>{"cat s*/key", "cat /proc/*/cwd/key", "cat /proc/self/roo?" + base_ + "/secret/key",
                                  "cat sdi[r]/k*", "cd .. && cat /proc/self/cwd/secret/key",
                                  "grep -f/proc/self/root" + base_ + "/secret/key x", "grep -fsdir/key x",
                                  "cat /dev/fd/../cwd/../secret/key", "cat sdir/../se*/key",
                                  "cat {/proc/self/root,/nowhere}" + base_ + "/secret/key", "cat ../{secret,x}/key"})
      EXPECT_EQ(DecisionString(Bash({rule}, command)), "ask") << rule << " " << command;
  }
  const std::vector<std::string> deny = {"read_file(" + base_ + "/secret/*)"};
  for (const std::string& command :
       std::vector<std::string>{"cat notes", "cat /proc/self/cwd/notes", "cat /proc/self/root" + ws_ + "/notes",
                                "ls -la", "cat sub/*.txt", "grep -n x notes"})
    EXPECT_EQ(DecisionString(Bash(deny, command)), "allow") << command;
}

// A /proc/<pid>/root or cwd of a process that is not there now names what the
// command's own process, which may get that number, makes of it: unknown, so asked.
TEST_F(DenySpellings, ProcessesNotRunningNowAsk) {
  long pid_max = 32768;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  long free_pid = pid_max - 1;
  while (free_pid > 1 && fs::exists("/proc/" + std::to_string(free_pid))) --free_pid;
  const std::string path = "/proc/" + std::to_string(free_pid) + "/cwd/../secret/key";
  const std::vector<std::string> deny = {"read_file(" + base_ + "/secret/*)"};
  EXPECT_EQ(DecisionString(Bash(deny, "cat " + path)), "ask");
  EXPECT_EQ(DecisionString(ReadFile(deny, path)), "ask");
}

}  // namespace
}  // namespace kestrune::permission
