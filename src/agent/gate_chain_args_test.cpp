// The gate chain with the real built-in tools bound to a real workspace and the real
// permission gate: whatever spelling the model gives its arguments, what the gate
// judged is what the tool runs, and arguments no tool would decode are answered
// before anyone is asked to approve them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "agent/turn_test_util.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "permission/gate.h"
#include "tool/builtin/register.h"
#include "tool/builtin/shell_env_test_util.h"
#include "tool/builtin/workspace.h"
#include "tool/builtin_table.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

constexpr std::string_view kSecret = "TOPSECRET";

// Stands in for the user: approves everything, and counts how often it was asked.
class CountingApprover : public permission::Approver {
 public:
  Result<permission::Approval> Approve(const Context&, std::string_view, std::string_view,
                                       std::string_view) override {
    asked.fetch_add(1);
    return permission::Approval{true, false, ""};
  }
  std::atomic<int> asked{0};
};

// The permission gate as the session hands it to the agent.
class PermissionGate : public Gate {
 public:
  PermissionGate(permission::Policy policy, std::shared_ptr<permission::Approver> approver)
      : gate_(std::move(policy), std::move(approver)) {}
  GateDecision Check(const Context& ctx, std::string_view tool, std::string_view args,
                     bool read_only) override {
    permission::CheckResult r = gate_.Check(ctx, tool, args, read_only);
    return {r.allowed, r.reason, r.err};
  }

 private:
  permission::Gate gate_;
};

// Every file under dir with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = ReadFileOrDie(e.path().string());
  }
  return out;
}

class ArgumentSpellingTest : public tool::builtin::testing::ShellEnvTest {
 protected:
  void SetUp() override {
    ShellEnvTest::SetUp();
    root_ = Work();
    std::filesystem::create_directories(root_ + "/secret");
    WriteFileOrDie(root_ + "/secret/key", std::string(kSecret) + "\n");
    WriteFileOrDie(root_ + "/a.txt", "alpha\n");
    tool::builtin::RegisterBuiltins();
    permission::Policy policy = permission::New(
        "ask", {}, {},
        {"Bash(touch:*)", "read_file(" + root_ + "/secret/*)", "Edit(" + root_ + "/secret/*)",
         "grep(" + root_ + "/secret*)", "ls(" + root_ + "/secret*)", "code_index(" + root_ + "/secret*)"});
    policy.workspace_root = root_;
    AgentOptions options;
    options.gate = std::make_shared<PermissionGate>(std::move(policy), approver_);
    fixture_.emplace(std::move(options));
    tool::builtin::Workspace ws;
    ws.work_dir = root_;
    for (auto& t : ws.Tools({})) fixture_->registry->Add(t);
  }

  ToolOutcome Run(std::string_view name, std::string args) {
    return fixture_->agent->executeOneWithPreview(Context::Background(), nullptr,
                                                  testing::TC("1", std::string(name), std::move(args)));
  }
  std::string Marker() const { return root_ + "/marker"; }
  // Names a path of the workspace inside a JSON text.
  std::string At(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  std::string root_;
  std::shared_ptr<CountingApprover> approver_ = std::make_shared<CountingApprover>();
  std::optional<testing::TurnFixture> fixture_;
  tool::builtin::testing::ScopedLoginPath login_{"/usr/bin:/bin"};
};

// Keys that differ from the schema's only by case (also under Unicode folding: "ſ"
// folds to "s", the Kelvin sign to "k"), keys given twice, and such keys inside
// nested objects: each is refused as invalid before the gate or the approver sees
// it, and the workspace is as it was.
TEST_F(ArgumentSpellingTest, KeySpellingsAreRefusedForEveryBuiltin) {
  struct Row {
    std::string tool, args;
  };
  const std::string touch = "touch " + Marker();
  const std::vector<Row> rows = {
      {"bash", R"({"Command":")" + touch + R"(","artifact_path":"ls"})"},
      {"bash", R"({"command":"ls","command":")" + touch + R"("})"},
      {"bash", R"({"command":"ls","COMMAND":")" + touch + R"("})"},
      {"bash", R"({"comm\u0061nd":"ls","command":")" + touch + R"("})"},
      {"read_file", R"({"Path":")" + At("secret/key") + R"("})"},
      {"read_file", R"({"path":")" + At("a.txt") + R"(","PATH":")" + At("secret/key") + R"("})"},
      {"write_file", R"({"Path":")" + At("secret/new") + R"(","content":"x"})"},
      {"edit_file", R"({"pAth":")" + At("secret/key") + R"(","old_string":"TOPSECRET","new_string":"x"})"},
      {"multi_edit",
       R"({"path":")" + At("a.txt") + R"(","edits":[{"Old_string":"alpha","new_string":"b"}]})"},
      {"multi_edit", R"({"path":")" + At("a.txt") +
                         R"(","edits":[{"old_string":"alpha","new_string":"b","new_string":"c"}]})"},
      {"move_file",
       R"({"source_path":")" + At("a.txt") + R"(","de\u017ftination_path":")" + At("secret/b") + R"("})"},
      {"delete_range", R"({"Path":")" + At("secret/key") +
                           R"(","start_anchor":"TOP","end_anchor":"SECRET","inclusive":true})"},
      {"delete_symbol", R"({"path":")" + At("a.txt") + R"(","name":"alpha","\u212Aind":"func"})"},
      {"notebook_edit", R"({"Path":")" + At("secret/key") + R"(","new_source":"x"})"},
      {"glob", R"({"Pattern":"secret/*"})"},
      {"grep", R"({"pattern":"TOPSECRET","Path":")" + At("secret") + R"("})"},
      {"ls", R"({"Path":")" + At("secret") + R"("})"},
      {"code_index", R"({"action":"outline","Path":")" + At("secret") + R"("})"},
      {"web_fetch", R"({"URL":"http://127.0.0.1:9/"})"},
      {"bash_output", R"({"Job_id":"bash-1"})"},
      {"kill_shell", R"({"job_ID":"bash-1"})"},
      {"wait", R"({"Job_ids":["bash-1"]})"},
      {"todo_write", R"({"todos":[{"Content":"a","status":"pending"}]})"},
      {"complete_step", R"({"Step":"one","result":"done"})"},
  };
  std::set<std::string> covered;
  const auto before = Snapshot(root_);
  for (const auto& row : rows) {
    covered.insert(row.tool);
    ToolOutcome out = Run(row.tool, row.args);
    EXPECT_TRUE(out.output.starts_with("error: invalid args: ")) << row.args << "\n" << out.output;
    EXPECT_EQ(out.output.find(kSecret), std::string::npos) << row.args;
    EXPECT_EQ(Snapshot(root_), before) << row.args;
  }
  EXPECT_EQ(approver_->asked.load(), 0);
  for (const auto& t : tool::Builtins()) EXPECT_TRUE(covered.count(t->Name())) << "no row for " << t->Name();
}

// With the keys spelled as the schema names them, the gate judges the same values
// the tool uses: the deny rules hold and the command that asks is the one that runs.
TEST_F(ArgumentSpellingTest, ExactSpellingsAreJudgedAsTheyRun) {
  ToolOutcome denied = Run("read_file", R"({"path":")" + At("secret/key") + R"("})");
  EXPECT_TRUE(denied.blocked) << denied.output;
  EXPECT_EQ(denied.output.find(kSecret), std::string::npos);

  ToolOutcome relative = Run("read_file", R"({"path":"secret/key"})");
  EXPECT_TRUE(relative.blocked) << relative.output;
  EXPECT_EQ(relative.output.find(kSecret), std::string::npos);

  ToolOutcome read = Run("read_file", R"({"path":")" + At("a.txt") + R"("})");
  EXPECT_NE(read.output.find("alpha"), std::string::npos) << read.output;

  ToolOutcome touch_denied = Run("bash", R"({"command":"touch )" + Marker() + R"(","artifact_path":"ls"})");
  EXPECT_TRUE(touch_denied.blocked) << touch_denied.output;
  EXPECT_FALSE(std::filesystem::exists(Marker()));
  EXPECT_EQ(approver_->asked.load(), 0);

  ToolOutcome asked = Run("bash", R"({"command":"echo hi > )" + Marker() + R"("})");
  EXPECT_FALSE(asked.blocked) << asked.output;
  EXPECT_EQ(approver_->asked.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(Marker()));
}

// Arguments that do not decode (not JSON, not an object, a value of the wrong
// type) get the invalid-arguments error at once: nobody is asked, nothing runs.
TEST_F(ArgumentSpellingTest, UndecodableArgumentsAreAnsweredBeforeApproval) {
  const std::string touch = "touch " + Marker();
  const std::vector<std::string> rows = {
      "",
      "not json",
      "[]",
      R"("touch x")",
      R"({"command":5})",
      R"({"command":")" + touch + R"(","run_in_background":"yes"})",
      R"({"command":[")" + touch + R"("]})",
      R"({"command":")" + touch + R"(")",
  };
  for (const auto& args : rows) {
    ToolOutcome out = Run("bash", args);
    EXPECT_TRUE(out.output.starts_with("error: invalid args: ")) << args << "\n" << out.output;
    EXPECT_FALSE(out.blocked) << args;
  }
  EXPECT_EQ(approver_->asked.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(Marker()));
  // What the model is told when the text is not JSON at all: the schema to follow.
  ToolOutcome broken = Run("bash", "not json");
  EXPECT_NE(broken.output.find("The arguments were not valid JSON. Re-emit them exactly per this schema:\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrune::agent
