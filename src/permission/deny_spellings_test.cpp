// A path rule holds against the file the kernel reaches, however the call spells
// it: through /proc/<pid>/root and cwd, links in the workspace, "//", "/./", ".."
// after a link. Each spelling is shown to reach the denied file with real bash
// first, then judged through the gate as the agent's tool calls reach it.
#include <gtest/gtest.h>
#include <stdlib.h>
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
#include "permission/denied_tree_test_util.h"
#include "permission/gate.h"

namespace kestrune::permission {
namespace {

namespace fs = std::filesystem;

using testing::RecordingApprover;
using testing::ShellQuoted;

using enum Decision;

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
    tree_.Make(fs::canonical(templ).string());
    base_ = tree_.base();
    ws_ = tree_.ws();
    sleeper_ = tree_.sleeper();
    std::ofstream(ws_ + "/notes") << "notes\n";
    fs::create_directories(ws_ + "/sub");
    std::ofstream(ws_ + "/sub/a.txt") << "a\n";
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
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
    std::vector<std::string> out = tree_.Spellings();
    out.push_back("./lnk");
    return out;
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

  testing::DeniedTree tree_;
  std::string base_, ws_;
  pid_t sleeper_ = -1;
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
