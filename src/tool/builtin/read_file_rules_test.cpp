// read_file under the permission rules: the file is judged by the path of the
// handle it opened, so a deny rule holds for every spelling that reaches the file
// and for a link swapped after the gate judged the call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "fileutil/test_util.h"
#include "permission/denied_tree_test_util.h"
#include "permission/gate.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/read_file.h"
#include "tool/builtin/workspace.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::WriteFileOrDie;

std::string ReadArgs(std::string_view path) {
  return MustMarshal(Json{{"path", path}});
}

class ReadFileRules : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Make(*realPath(tmp_.path()));
    base_ = tree_.base();
    ws_ = tree_.ws();
    sleeper_ = tree_.sleeper();
    fs::create_directories(base_ + "/pub");
    WriteFileOrDie(base_ + "/pub/key", "public\n");
    WriteFileOrDie(ws_ + "/notes", "notes\n");
  }

  permission::Policy PolicyDenying(const std::string& rule) const {
    permission::Policy policy = permission::New("allow", {}, {}, {rule});
    policy.workspace_root = ws_;
    return policy;
  }

  // read_file bound to the workspace as a session binds it, judging by the policy.
  ToolPtr ReadFileUnder(const permission::Policy& policy) const {
    Workspace ws;
    ws.work_dir = ws_;
    ws.read_refused = [policy](std::string_view real) { return policy.DeniesOpenedPath("read_file", real); };
    auto tools = ws.Tools({"read_file"});
    return tools.size() == 1 ? tools[0] : nullptr;
  }

  // Every spelling of base/secret/key that read_file opens as it: from the
  // workspace, or through this process's /proc/self/cwd, the denied folder.
  std::vector<std::string> Spellings() const {
    std::vector<std::string> out = tree_.Spellings();
    for (const char* path : {"/proc/self/cwd/key", "/proc/thread-self/cwd/key"}) out.push_back(path);
    return out;
  }

  fileutil::testing::TempDir tmp_;
  permission::testing::DeniedTree tree_;
  std::string base_, ws_;
  pid_t sleeper_ = -1;
};

TEST_F(ReadFileRules, EverySpellingOfADeniedFileIsRefused) {
  for (const auto& rule : {"read_file(" + base_ + "/secret/*)", "read_file(" + base_ + "/alias/*)",
                           std::string("read_file(../secret/key)")}) {
    ToolPtr tool = ReadFileUnder(PolicyDenying(rule));
    ASSERT_NE(tool, nullptr);
    for (const auto& path : Spellings()) {
      auto r = tool->Execute(Context::Background(), ReadArgs(path));
      EXPECT_TRUE(r.err) << rule << " " << path;
      EXPECT_EQ(r.text.find("s3cret"), std::string::npos) << rule << " " << path;
      EXPECT_NE(r.err.Text().find(kReadRefusedText), std::string::npos) << rule << " " << path << ": " << r.err.Text();
    }
  }
  // Without rules every spelling reads the file: each is a way there.
  ToolPtr plain = ReadFileUnder(permission::New("allow", {}, {}, {}));
  for (const auto& path : Spellings()) {
    auto r = plain->Execute(Context::Background(), ReadArgs(path));
    EXPECT_FALSE(r.err) << path << ": " << r.err.Text();
    EXPECT_NE(r.text.find("s3cret"), std::string::npos) << path;
  }
}

TEST_F(ReadFileRules, OrdinaryFilesStillRead) {
  ToolPtr tool = ReadFileUnder(PolicyDenying("read_file(" + base_ + "/secret/*)"));
  for (const std::string& path : std::vector<std::string>{"notes", ws_ + "/notes", "/proc/self/root" + ws_ + "/notes",
                                                          "/proc/" + std::to_string(::getpid()) + "/root" + ws_ + "/./notes",
                                                          "sdir/../notes"}) {
    auto r = tool->Execute(Context::Background(), ReadArgs(path));
    EXPECT_FALSE(r.err) << path << ": " << r.err.Text();
  }
}

// The gate judges the call while a link leads somewhere harmless; the link is then
// pointed into the denied folder before the tool runs. The tool reads what its
// handle opened, so it refuses.
TEST_F(ReadFileRules, ALinkSwappedAfterTheGateIsJudgedByWhatOpens) {
  const permission::Policy policy = PolicyDenying("read_file(" + base_ + "/secret/*)");
  fs::create_directory_symlink(base_ + "/pub", ws_ + "/d");
  permission::Gate gate(policy, nullptr);
  ASSERT_TRUE(gate.Check(Context::Background(), "read_file", ReadArgs("d/key"), true).allowed);
  fs::remove(ws_ + "/d");
  fs::create_directory_symlink(base_ + "/secret", ws_ + "/d");
  auto r = ReadFileUnder(policy)->Execute(Context::Background(), ReadArgs("d/key"));
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.text.find("s3cret"), std::string::npos);
  EXPECT_FALSE(gate.Check(Context::Background(), "read_file", ReadArgs("d/key"), true).allowed);
}

}  // namespace
}  // namespace kestrune::tool::builtin
