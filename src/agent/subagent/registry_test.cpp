/*
 * Checks which tools a sub-agent, a planner and a reviewer receive from a parent's registry, and
 * how the wrapped shell behaves once they hold it. The registry tests build a session of fake
 * tools and compare the names that survive each filter, where both the set and the order count.
 * The shell tests put a real bash tool into the same session, fetch the wrapped one back by name
 * and run commands in the fixture's work directory. Each test builds its own parent, so none
 * depends on another.
 */
#include "agent/subagent/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "fileutil/test_util.h"
#include "tool/builtin/bash_tool.h"
#include "tool/builtin/shell_env_test_util.h"
#include "tool/test_tool.h"

namespace kestrune::agent {
namespace {

using tool::testing::FakeTool;

// A tool of the plain kind, or one that reports read-only only on an MCP server's word.
struct UntrustedTool : FakeTool, tool::PlanModeUntrustedReadOnlyDeclarer {
  // Keeps FakeTool's defaults, so the tool says it is read-only while the second base marks that
  // claim as untrusted.
  explicit UntrustedTool(std::string name) : FakeTool(std::move(name)) {}
  bool PlanModeUntrustedReadOnly() const override { return true; }
};
// The reverse case: a tool that reports itself a writer, by the final false, yet declares itself
// fit for plan mode.
struct PlanSafeTool : FakeTool, tool::PlanModeClassifier {
  explicit PlanSafeTool(std::string name) : FakeTool(std::move(name), R"({"type":"object"})", "fake", false) {}
  bool PlanModeSafe() const override { return true; }
};

tool::ToolPtr Reader(std::string name) { return std::make_shared<FakeTool>(std::move(name)); }
tool::ToolPtr Writer(std::string name) {
  return std::make_shared<FakeTool>(std::move(name), R"({"type":"object"})", "fake", false);
}

// Every tool a session may hold: delegation and boundary tools (read_only_task,
// read_skill and read_only_skill report read-only), job and interactive tools,
// readers, writers, an MCP tool that only claims to read, and a shell.
RegistryPtr SessionRegistry(tool::ToolPtr bash = Writer("bash")) {
  // Registration order matters, since the expected name lists below follow it; a tool added in
  // another place changes them.
  auto reg = tool::NewRegistry();
  for (auto n : kRecursiveSubagentTools) {
    std::string name(n);
    // Three delegation tools report read-only and the others are writers, which is why only those
    // three can turn up in a read-only sub-agent's list.
    reg->Add(name == "read_only_task" || name == "read_skill" || name == "read_only_skill" ? Reader(name)
                                                                                             : Writer(name));
  }
  for (auto n : kSubagentBoundaryTools) reg->Add(Writer(std::string(n)));
  for (auto n : {"wait", "bash_output", "ask", "complete_step", "slash_command", "todo_write"})
    reg->Add(Reader(n));
  reg->Add(Writer("kill_shell"));
  reg->Add(Reader("connect_tool_source"));
  reg->Add(Reader("read_file"));
  reg->Add(Reader("grep"));
  reg->Add(Writer("write_file"));
  reg->Add(std::make_shared<UntrustedTool>("mcp__docs__search"));
  // Added last, so "bash" closes each list it survives in. Tests that need a working shell pass
  // their own instead of the fake writer.
  reg->Add(std::move(bash));
  return reg;
}

bool Has(const RegistryPtr& reg, std::string_view name) { return reg->Get(name) != nullptr; }

TEST(SubagentRegistry, WriterToolsByDepth) {
  auto parent = SessionRegistry();
  // Withheld at every depth and limit tried below, even where delegation is allowed.
  const std::vector<std::string> never = {"parallel_tasks", "worker",      "install_skill", "install_source",
                                          "wait",           "bash_output", "kill_shell"};
  // Delegation needs a depth below the limit: 1 of 2 and 2 of 3 delegate, 2 of 2 and 3 of 2 do
  // not, and a limit of 0 or -3 turns it off even at depth 1.
  struct Case {
    int64_t depth, limit;
    bool delegates;
  } cases[] = {{1, 2, true}, {2, 2, false}, {3, 2, false}, {1, 0, false}, {1, -3, false}, {2, 3, true}};
  for (const auto& c : cases) {
    auto reg = SubagentToolRegistryForDepth(parent, {}, c.depth, c.limit);
    // Delegation tools come and go as one group, so each of them must match the expected flag.
    for (auto n : kRecursiveSubagentTools) EXPECT_EQ(Has(reg, n), c.delegates) << n << " " << c.depth << "/" << c.limit;
    for (const auto& n : never) EXPECT_FALSE(Has(reg, n)) << n;
    for (auto n : {"read_file", "grep", "write_file", "ask", "todo_write", "bash", "mcp__docs__search"})
      EXPECT_TRUE(Has(reg, n)) << n;
  }
  // Naming them in the whitelist does not bring them back.
  auto listed = SubagentToolRegistryForDepth(parent, never, 1, 2);
  // The whitelist holds nothing but withheld names, and an empty result shows it can narrow the
  // selection but not widen it.
  EXPECT_EQ(listed->Len(), 0u);
  EXPECT_EQ(parent->Len(), SessionRegistry()->Len()) << "the parent is never changed";
}

TEST(SubagentRegistry, ReadOnlyToolsByDepth) {
  auto parent = SessionRegistry();
  auto below = ReadOnlySubagentToolRegistryForDepth(parent, {}, 1, 2);
  // At depth 1 of 2 the read-only delegation tools remain. Readers such as "ask" and "wait" are
  // gone although they report read-only, and so is the MCP tool whose claim is untrusted.
  EXPECT_EQ(below->Names(),
            (std::vector<std::string>{"read_only_task", "read_only_skill", "read_skill", "read_file", "grep", "bash"}));
  auto at_limit = ReadOnlySubagentToolRegistryForDepth(parent, {}, 2, 2);
  EXPECT_EQ(at_limit->Names(), (std::vector<std::string>{"read_file", "grep", "bash"}));
  // A shell that reports itself a writer is still offered, but wrapped read-only.
  EXPECT_TRUE(at_limit->Get("bash")->ReadOnly());
  // The wrapper belongs to the child registry alone; the parent's own shell still reports itself a
  // writer.
  EXPECT_FALSE(parent->Get("bash")->ReadOnly());
  // A null parent gives an empty registry rather than a crash.
  EXPECT_EQ(ReadOnlySubagentToolRegistryForDepth(nullptr, {}, 1, 2)->Len(), 0u);
}

TEST(SubagentRegistry, Whitelists) {
  auto parent = SessionRegistry();
  std::vector<std::string> wl = {"grep", "nope", "read_file"};
  // The unknown "nope" is dropped without an error, and the result follows the whitelist's order:
  // the session registered "read_file" before "grep".
  EXPECT_EQ(SubagentToolRegistryForDepth(parent, wl, 1, 2)->Names(), (std::vector<std::string>{"grep", "read_file"}));
  std::vector<std::string> writers = {"write_file", "task", "ask", "mcp__docs__search"};
  // None of the four gets in by being named: the read-only rules apply to whitelisted tools too.
  EXPECT_EQ(ReadOnlySubagentToolRegistryForDepth(parent, writers, 1, 2)->Len(), 0u);
  // The last argument excludes names and wins over the whitelist, so "grep", present in both, is
  // left out.
  EXPECT_EQ(FilterRegistry(parent, wl, std::vector<std::string>{"grep"})->Names(),
            (std::vector<std::string>{"read_file"}));
}

TEST(SubagentRegistry, PlannerAndReviewer) {
  auto parent = SessionRegistry();
  parent->Add(std::make_shared<PlanSafeTool>("plan_safe_writer"));
  // "plan_safe_writer" is missing here, so declaring itself fit for plan mode does not make up for
  // reporting itself a writer.
  EXPECT_EQ(PlannerToolRegistry(parent)->Names(), (std::vector<std::string>{"connect_tool_source", "read_file", "grep"}));
  auto reviewer = FilterReadOnlyRegistry(parent, SubagentMetaTools());
  // Only the meta tools and the tools not accepted as read-only are removed, so the job and
  // interactive readers that the planner lacks stay. The fake "bash" goes because it is a writer.
  EXPECT_EQ(reviewer->Names(), (std::vector<std::string>{"wait", "bash_output", "ask", "complete_step", "slash_command",
                                                         "todo_write", "connect_tool_source", "read_file", "grep"}));
  // Pins size and last entry, so a change to the list has to be made here as well.
  EXPECT_EQ(SubagentMetaTools().size(), 13u);
  EXPECT_EQ(SubagentMetaTools().back(), "install_source");
}

class SubagentBash : public tool::builtin::testing::ShellEnvTest {
 protected:
  tool::ToolPtr RealBash() { return tool::builtin::NewBash({.work_dir = Work()}); }
  static std::string Args(std::string_view command, Json extra = Json::object()) {
    // Set after the extra keys, so the command argument wins over a "command" key among them.
    extra["command"] = command;
    return MustMarshal(extra);
  }
};

TEST_F(SubagentBash, ForegroundOnlyInWriters) {
  // Uses depth 1 of 2 with no whitelist; the parent's real shell comes back wrapped.
  auto reg = SubagentToolRegistryForDepth(SessionRegistry(RealBash()), {}, 1, 2);
  tool::ToolPtr bash = reg->Get("bash");
  EXPECT_FALSE(bash->ReadOnly());
  EXPECT_TRUE(bash->Description().starts_with("Execute a foreground command in the shell"));
  EXPECT_TRUE(bash->Description().ends_with(" Background execution is unavailable inside subagents."));
  // Only "command" may be offered; the two flags must not appear in the schema.
  EXPECT_EQ(ParseJson(bash->Schema())->at("properties").size(), 1u);

  // The flagged sleeps cost no time, because the wrapper refuses them before the inner shell is
  // called. The last two rows cover a flag of the wrong type and arguments that are not an object.
  struct Case {
    std::string args;
    std::string want_text;
    std::string want_err;
  } cases[] = {
      {Args("echo hi > out.txt; cat out.txt"), "hi", ""},
      {Args("sleep 30", {{"run_in_background", true}}), "",
       "background bash is unavailable in subagents; run a foreground command or ask the parent agent to start a "
       "background job"},
      {Args("sleep 30 &", {{"preserve_background_processes", true}}), "",
       "preserve_background_processes is unavailable in subagents"},
      {Args("echo x", {{"run_in_background", "yes"}}), "", "invalid args: json: cannot unmarshal string"},
      {"[1]", "", "invalid args: json: cannot unmarshal array into Go value of type object"},
  };
  for (const auto& c : cases) {
    tool::ExecuteResult r = bash->Execute(Context::Background(), c.args);
    // An empty want_text matches any output, so the failing rows are really decided by the error
    // check below.
    EXPECT_TRUE(r.text.starts_with(c.want_text)) << c.args << " => " << r.text;
    if (c.want_err.empty()) {
      EXPECT_FALSE(r.err) << c.args << " => " << r.err.Text();
    } else {
      EXPECT_TRUE(r.err.Text().starts_with(c.want_err)) << c.args << " => " << r.err.Text();
    }
  }
}

TEST_F(SubagentBash, PlanModeSafeOnlyInReadOnlySubagents) {
  fileutil::testing::WriteFileOrDie(Work() + "/notes.txt", "alpha\n");
  tool::ToolPtr bash = ReadOnlySubagentToolRegistryForDepth(SessionRegistry(RealBash()), {}, 1, 2)->Get("bash");
  EXPECT_TRUE(bash->Description().starts_with("Execute a foreground read-only command in the shell"));
  // The wrapper reports read-only but implements no plan-mode declaration, so classification finds
  // nothing declared.
  EXPECT_EQ(tool::ClassifyPlanMode(*bash), tool::PlanModeClass::kNotDeclared);

  tool::ExecuteResult read = bash->Execute(Context::Background(), Args("cat notes.txt"));
  EXPECT_FALSE(read.err);
  EXPECT_TRUE(read.text.starts_with("alpha")) << read.text;
  // Covers a redirect, a write command, a chained command and both process flags; the last two
  // show that a permitted "cat" is refused because of its other arguments.
  for (const std::string& args : {Args("echo pwned > notes.txt"), Args("rm notes.txt"), Args("cat notes.txt; rm -f notes.txt"),
                                  Args("cat notes.txt", {{"run_in_background", true}}),
                                  Args("cat notes.txt", {{"preserve_background_processes", true}})}) {
    tool::ExecuteResult r = bash->Execute(Context::Background(), args);
    // A refusal arrives as text with no error set, unlike in the foreground-only wrapper.
    EXPECT_FALSE(r.err) << args;
    EXPECT_TRUE(r.text.starts_with("blocked: ")) << args << " => " << r.text;
  }
  // Unchanged content shows that none of the refused commands ran: the redirect would have
  // replaced it and either "rm" would have removed the file.
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(Work() + "/notes.txt"), "alpha\n");
}

// git's read-only rows are judged for the workspace the sub-agent works in: the
// repository's own configuration may name a program that "git log -p" would run.
TEST_F(SubagentBash, ReadOnlyGitIsJudgedForItsWorkspace) {
  ASSERT_EQ(std::system(("git init -q " + Work()).c_str()), 0);
  auto run = [&](std::string_view root, const std::string& command) {
    // Builds a new session and wrapper per call, so that each command is judged with the root
    // given for it.
    tool::ToolPtr bash =
        ReadOnlySubagentToolRegistryForDepth(SessionRegistry(RealBash()), {}, 1, 2, root)->Get("bash");
    return bash->Execute(Context::Background(), Args(command)).text;
  };
  EXPECT_TRUE(run("", "git status").starts_with("blocked: ")) << "an unknown workspace";
  EXPECT_FALSE(run(Work(), "git status").starts_with("blocked: "));
  // Must come after the "git status" check, which expects a repository without this setting.
  ASSERT_EQ(std::system(("git -C " + Work() + " config diff.x.textconv ./conv").c_str()), 0);
  EXPECT_TRUE(run(Work(), "git log -p").starts_with("blocked: "));
}

}  // namespace
}  // namespace kestrune::agent
