#include "tool/builtin/complete_step.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "evidence/host_checks.h"
#include "evidence/ledger.h"
#include "evidence/receipt.h"
#include "tool/builtin/todo_write.h"

namespace kestrune::tool::builtin {
namespace {

// The fixed tail of every confirmation, kept once so that the expected texts below state just the
// part that varies.
constexpr std::string_view kAdvanced = " The host advanced the task list; continue with the next step.";

std::string Outcome(const ExecuteResult& r) {
  return r.err ? "error: " + r.err.Text() : r.text;
}

// Makes a new tool for each call; what carries over between calls lives in the context.
std::string RunStep(const Context& ctx, std::string_view args) {
  return Outcome(NewCompleteStep()->Execute(ctx, args));
}

// Arguments of a sign-off of step with the given evidence items.
std::string SignOff(std::string_view step, Json evidence) {
  return MustMarshal(Json{{"step", step}, {"result", "done"}, {"evidence", std::move(evidence)}});
}
// The fixed summary satisfies the argument check, so a failing case fails for its kind, command or
// paths. Fields of extra are written last and would replace the defaults.
Json Item(std::string kind, Json extra = Json::object()) {
  Json item{{"kind", kind}, {"summary", "checked"}};
  for (auto& [k, v] : extra.items()) item[k] = v;
  return item;
}
Json Verification(std::string command) { return Item("verification", {{"command", command}}); }
Json Paths(std::string kind, std::vector<std::string> paths) { return Item(kind, {{"paths", paths}}); }

TEST(CompleteStep, Contract) {
  ToolPtr t = NewCompleteStep();
  EXPECT_EQ(t->Name(), "complete_step");
  EXPECT_TRUE(t->ReadOnly());
  // Unsafe in plan mode although ReadOnly is true: the tool's own PlanModeSafe answer has to win
  // over the read-only flag.
  EXPECT_EQ(ClassifyPlanMode(*t), PlanModeClass::kUnsafe);
  Json schema = *ParseJson(t->Schema());
  EXPECT_EQ(schema["required"], Json::array({"result", "evidence"}));
  std::vector<std::string> keys;
  for (auto& [k, v] : schema["properties"].items()) keys.push_back(k);
  // Compares the order as well as the names, so it relies on Json keeping keys as inserted; sorted
  // keys would put evidence first.
  EXPECT_EQ(keys, (std::vector<std::string>{"step", "step_index", "result", "evidence", "notes"}));
  EXPECT_EQ(schema["properties"]["step_index"]["minimum"], 1);
  EXPECT_EQ(schema["properties"]["evidence"]["minItems"], 1);
  EXPECT_EQ(schema["properties"]["evidence"]["items"]["required"], Json::array({"kind", "summary"}));
  EXPECT_TRUE(t->Description().starts_with("Record the evidence-backed completion of ONE step of an approved plan. "));
}

// Without a ledger only the arguments are checked, in their order.
TEST(CompleteStep, ArgumentChecks) {
  // Valid remaining fields without the opening brace, so that a case can put its own step fields
  // in front and fail, or pass, because of those alone.
  const std::string manual = R"("result":"r","evidence":[{"kind":"manual","summary":"s"}])";
  struct Case {
    // The refusals follow the order of the checks: identity, sign of the number, result, evidence,
    // then each item. With -2 the outcome depends on the step text: without one the identity is
    // empty, with one the number itself is refused.
    std::string args, want;
  } cases[] = {
      {"{}", "error: step or step_index is required — name the plan step you are completing, or cite its 1-based "
             "task-list number"},
      {R"({"step":"  ","step_index":0,)" + manual + "}", "error: step or step_index is required — name the plan "
                                                         "step you are completing, or cite its 1-based task-list number"},
      {R"({"step_index":-2,)" + manual + "}", "error: step or step_index is required — name the plan step you are "
                                              "completing, or cite its 1-based task-list number"},
      {R"({"step":"Add the parser","step_index":-2,)" + manual + "}",
       "error: step_index must be a positive 1-based task-list number"},
      {R"({"step":"a","result":" \n","evidence":[{"kind":"manual","summary":"s"}]})",
       "error: result is required — state what is now true after finishing this step"},
      {R"({"step":"a","result":"r"})", "error: at least one evidence item is required — don't mark a step complete "
                                       "without showing why it's done (run a check, cite the diff, or confirm manually)"},
      {R"({"step":"a","result":"r","evidence":[]})",
       "error: at least one evidence item is required — don't mark a step complete without showing why it's done "
       "(run a check, cite the diff, or confirm manually)"},
      {R"({"step":"a","result":"r","evidence":[{"kind":"manual","summary":"s"},{"kind":"Manual","summary":"s"}]})",
       "error: evidence 2: invalid kind \"Manual\" (want verification|diff|files|manual)"},
      {R"({"step":"a","result":"r","evidence":[{"kind":"diff","summary":" "}]})",
       "error: evidence 1: summary is required — the evidence is the summary, not just its kind"},
      // The number is the identity; 0 falls back to the text.
      {R"({"step":"Add the parser","step_index":2,)" + manual + "}",
       "Step \"2\" signed off with 1 evidence item(s) [manual]." + std::string(kAdvanced)},
      {R"({"step":" Add the parser ","step_index":0,"notes":"n",)" + manual + "}",
       "Step \"Add the parser\" signed off with 1 evidence item(s) [manual]." + std::string(kAdvanced)},
      // Nothing to verify against: paths and commands are not demanded.
      {R"({"step":"a","result":"r","evidence":[{"kind":"diff","summary":"s"},{"kind":"verification","summary":"s"}]})",
       "Step \"a\" signed off with 2 evidence item(s) [diff, verification]." + std::string(kAdvanced)},
  };
  for (const auto& c : cases) EXPECT_EQ(RunStep(Context::Background(), c.args), c.want) << c.args;
  // Each of these fails while decoding: broken JSON, a number given as a string, a fraction, an
  // object for the list, a string for paths, a number as an item, and an array at the top. Several
  // also lack a step, so the prefix shows that decoding errors come before the argument checks.
  for (std::string_view bad : {"{", R"({"step_index":"1"})", R"({"step_index":1.5})", R"({"evidence":{}})",
                               R"({"evidence":[{"paths":"a"}]})", R"({"evidence":[3]})", "[]"}) {
    EXPECT_TRUE(RunStep(Context::Background(), bad).starts_with("error: invalid args: ")) << bad;
  }
}

// A turn of tool calls: each call's receipt goes to the ledger and its call and
// result to the session's messages, the way the agent runtime keeps them.
class CompleteStepTurn : public ::testing::Test {
 protected:
  // Records just in the ledger, as work of the current turn. A false ok makes a failed call, which
  // must never prove anything but still has to be told apart from one that did not run.
  void Receipt(std::string_view tool, const Json& args, bool ok = true, bool read_only = false) {
    ledger_.Record(evidence::ReceiptFromToolCall(tool, MustMarshal(args), ok, read_only));
  }
  void Bash(std::string command, bool ok = true) { Receipt("bash", {{"command", command}}, ok); }
  // A call of an earlier turn: only in the messages.
  void Earlier(std::string tool, const Json& args, std::string result = "ok") {
    // Each call adds two messages, so the size gives call-0, call-2, call-4 and so on, with no
    // repeats.
    std::string id = "call-" + std::to_string(messages_.size());
    provider::Message call;
    call.role = provider::kRoleAssistant;
    provider::ToolCall tc;
    tc.id = id;
    tc.name = tool;
    tc.arguments = MustMarshal(args);
    call.tool_calls.push_back(tc);
    provider::Message answer;
    answer.role = provider::kRoleTool;
    // The result text carries success or failure: there is no separate flag, so the tests pass
    // texts starting with "error:" or "blocked:" to make a failed call.
    answer.content = result;
    // Ties the answer to its call; without it a failure could not be traced back to the call it
    // belongs to.
    answer.tool_call_id = id;
    messages_.push_back(call);
    messages_.push_back(answer);
  }
  // Records a new list for the turn with the items pending. The latest list is the one matched, so
  // calling this again replaces the earlier one for the checks.
  void Todos(std::vector<std::string> contents) {
    Json list = Json::array();
    for (auto& c : contents) list.push_back({{"content", c}, {"status", "pending"}});
    Receipt("todo_write", {{"todos", list}}, true, true);
  }
  // Built anew for each run, so receipts and messages added between two sign-offs are seen by the
  // second. The host checks are attached just when a test has set some, which leaves the other
  // tests without a project part.
  Context Ctx() const {
    Context c = evidence::WithSessionMessages(evidence::WithLedger(Context::Background(), ledger_), messages_);
    return checks_.empty() ? c : evidence::WithHostChecks(c, checks_);
  }
  // Runs a sign-off and records its receipt.
  std::string Sign(const std::string& args) {
    // Runs before its own receipt is recorded, so a sign-off cannot serve as evidence for itself.
    // Tests that need no trace of the call use RunStep instead.
    std::string out = RunStep(Ctx(), args);
    ledger_.Record(evidence::ReceiptFromToolCall("complete_step", args, !out.starts_with("error:"), true));
    return out;
  }
  std::string Sign(std::string_view step, Json evidence) { return Sign(SignOff(step, std::move(evidence))); }

  evidence::Ledger ledger_ = evidence::NewLedger();
  std::vector<provider::Message> messages_;
  std::vector<evidence::VerifyCheck> checks_;
};

std::string Accepted(std::string_view step, std::string_view kinds, int n, int verified, int manual,
                     std::string_view more = "") {
  return Sprintf("Step %q signed off with %d evidence item(s) [%s]. Host evidence: host-verified %d, "
                 "manual/unverified %d.%s%s",
                 step, n, kinds, verified, manual, more, kAdvanced);
}

TEST_F(CompleteStepTurn, EvidenceProvenByThisTurnsReceipts) {
  // Cited below as "go test ./...": the directory change in front and the added flag must not
  // prevent the match.
  Bash("cd src && go test -count=1 ./...");
  // The failed command must get the message about its exit status, not the one about an unknown
  // command.
  Bash("make lint", false);
  Receipt("write_file", {{"path", "src/a.go"}});
  // A failed edit proves no diff for src/b.go, and the path must stay out of the hint of written
  // files as well.
  Receipt("edit_file", {{"path", "src/b.go"}}, false);
  Receipt("read_file", {{"path", "docs/x.md"}}, true, true);
  // Cited below as docs\y.md: separators and letter case may differ from the command. This file
  // has no read receipt, so the mention in the shell command is its sole proof.
  Bash("cat docs/Y.md");
  // The cases cite one item or two and share the same records. An error in a second item must
  // carry number 2 even when the first passed, as the blank verification after a manual item
  // shows. In the hints the newest entry comes first, so "cat docs/Y.md" stands before the test
  // run, and "make lint" is absent because it failed.
  struct Case {
    Json evidence;
    std::string want;
  } cases[] = {
      {Json::array({Verification("go test ./..."), Item("manual")}),
       Accepted("s", "verification, manual", 2, 1, 1)},
      {Json::array({Verification("go vet ./...")}),
       "error: evidence 1: verification command \"go vet ./...\" has no matching successful receipt — cite the "
       "command exactly as it ran in the session; commands that ran: [\"cat docs/Y.md\" \"cd src && go test "
       "-count=1 ./...\"] — pick the matching one and retry complete_step"},
      {Json::array({Verification("make lint")}),
       "error: evidence 1: verification command \"make lint\" ran but exited non-zero, so it can't prove the step; "
       "if the non-zero exit is itself the expected proof (e.g. a file is gone), re-run it so it succeeds (append "
       "\"|| true\") and sign off again"},
      {Json::array({Item("manual"), Verification("  ")}),
       "error: evidence 2: verification command is required for host verification — cite the command you ran, "
       "or use kind \"manual\""},
      {Json::array({Paths("diff", {"./src//a.go"})}), Accepted("s", "diff", 1, 1, 0)},
      {Json::array({Paths("diff", {"src/b.go"})}),
       "error: evidence 1: diff paths have no matching successful writer receipt in this turn; files written "
       "this turn: [\"src/a.go\"] — cite one as it actually ran, or run the check now"},
      {Json::array({Item("diff")}),
       "error: evidence 1: diff evidence requires paths for host verification — cite the files you changed"},
      {Json::array({Paths("files", {"docs/x.md", "src/a.go"})}), Accepted("s", "files", 1, 1, 0)},
      {Json::array({Paths("files", {"docs\\y.md"})}), Accepted("s", "files", 1, 1, 0)},
      // Each alternative must cover both paths on its own.
      {Json::array({Paths("files", {"docs/x.md", "docs/Y.md"})}),
       "error: evidence 1: file paths have no matching successful read/write receipt in this turn; files touched "
       "this turn: [\"docs/x.md\" \"src/a.go\"] — cite one as it actually ran, or run the check now"},
      {Json::array({Item("files")}),
       "error: evidence 1: files evidence requires paths for host verification — cite the files you touched"},
      {Json::array({Item("manual"), Item("manual")}), Accepted("s", "manual, manual", 2, 0, 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(RunStep(Ctx(), SignOff("s", c.evidence)), c.want) << c.evidence.dump();
}

// The ledger stays empty here, so each accepted case is proven through the messages. The context
// still carries the ledger, without which nothing would be checked and the false cases would pass.
TEST_F(CompleteStepTurn, EvidenceProvenByEarlierTurnsMessages) {
  Earlier("write_file", {{"path", "src/a.go"}});
  Earlier("edit_file", {{"path", "src/b.go"}}, "error: old_string not found");
  Earlier("read_file", {{"path", "docs/x.md"}});
  Earlier("bash", {{"command", "go test -count=1 ./..."}});
  Earlier("bash", {{"command", "make lint --fix"}});
  // A call that was refused has a result too, so its presence in the messages must not count as a
  // run.
  Earlier("bash", {{"command", "rm -rf build"}}, "blocked: not allowed in plan mode");
  // Lets a cited shell grep be accepted although the search was made with the tool of that name.
  Earlier("grep", {{"pattern", "TODO"}});
  Earlier("todo_write", {{"todos", Json::array()}});
  // A trailing "..." or "…" makes the cited command a prefix, so "make lint..." finds "make lint
  // --fix". The dots alone prove nothing, since they would otherwise fit any command.
  struct Case {
    Json evidence;
    bool ok;
  } cases[] = {
      {Json::array({Paths("diff", {"src/a.go"})}), true},
      {Json::array({Paths("diff", {"src/b.go"})}), false},  // the edit failed
      {Json::array({Paths("diff", {"docs/x.md"})}), false},  // read, never written
      {Json::array({Paths("files", {"docs/x.md", "src/a.go"})}), true},
      {Json::array({Verification("go test ./...")}), true},  // its own "..." is not an abbreviation
      {Json::array({Verification("make lint...")}), true},
      {Json::array({Verification("make lint…")}), true},
      {Json::array({Verification("go vet ./...")}), false},
      {Json::array({Verification("rm -rf build")}), false},   // blocked
      {Json::array({Verification("grep -rn TODO src")}), true},  // a grep tool call
      {Json::array({Verification("...")}), false},
  };
  for (const auto& c : cases) {
    std::string out = RunStep(Ctx(), SignOff("s", c.evidence));
    // Compares the verdict only; the message is printed on failure, so a wrong refusal can be read
    // without running the case again.
    EXPECT_EQ(!out.starts_with("error:"), c.ok) << c.evidence.dump() << " -> " << out;
  }
  // The hints name what the session ran, leaving out failed calls and the task tools.
  EXPECT_EQ(RunStep(Ctx(), SignOff("s", Json::array({Verification("cargo test")}))),
            "error: evidence 1: verification command \"cargo test\" has no matching successful receipt — cite the "
            "command exactly as it ran in the session; commands that ran: [\"write_file src/a.go\" \"read_file "
            "docs/x.md\" \"go test -count=1 ./...\" \"make lint --fix\" \"grep\"] — pick the matching one and retry "
            "complete_step");
}

TEST_F(CompleteStepTurn, HintsAreBoundedAndClipped) {
  // "echo " and 74 letters take 79 bytes, so the two bytes of é are the 80th and 81st. A plain cut
  // after 80 bytes would split it; the expected hint ends after the last x.
  const std::string long_command = "echo " + std::string(74, 'x') + "é tail";  // é straddles byte 80
  for (int i = 0; i < 10; i++) Bash("step " + std::to_string(i));
  // Run twice to show that a repeat takes one place. The eight ledger places then hold this
  // command and step 9 down to step 3, and step 2 is dropped.
  Bash(long_command);
  Bash(long_command);
  // Four places remain of twelve, and session calls come oldest first, so old 0 to old 3 fill
  // them.
  for (int i = 0; i < 10; i++) Earlier("bash", {{"command", "old " + std::to_string(i)}});
  std::string out = RunStep(Ctx(), SignOff("s", Json::array({Verification("cargo test")})));
  EXPECT_NE(out.find("[\"echo " + std::string(74, 'x') + "…\" \"step 9\" \"step 8\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"step 3\" \"old 0\" \"old 1\" \"old 2\" \"old 3\"]"), std::string::npos) << out;

  // Ten files are written and eight are named, newest first, so f1 and f0 fall out.
  for (int i = 0; i < 10; i++) Receipt("write_file", {{"path", "f" + std::to_string(i)}});
  out = RunStep(Ctx(), SignOff("s", Json::array({Paths("diff", {"nope"})})));
  EXPECT_NE(out.find("files written this turn: [\"f9\" \"f8\" \"f7\" \"f6\" \"f5\" \"f4\" \"f3\" \"f2\"] —"),
            std::string::npos)
      << out;
}

TEST_F(CompleteStepTurn, StepNamesAnItemOfThisTurnsList) {
  EXPECT_EQ(Sign("anything", Json::array({Item("manual")})), Accepted("anything", "manual", 1, 0, 1));
  Todos({"Write the lexer", "Add the parser", "Test the parser", "Run all tests"});
  // A number may carry a dot, and text is compared without regard to case, outer spaces or
  // full-width letters. A part of an item is enough when it fits one item alone, as "the lexer"
  // does. The confirmation quotes the trimmed step as given, and the item as the list has it.
  struct Case {
    std::string step, want;
  } cases[] = {
      {"2.", Accepted("2.", "manual", 1, 0, 1, " Todo step: todo-matched 2 (\"Add the parser\").")},
      {"  add THE parser ", Accepted("add THE parser", "manual", 1, 0, 1, " Todo step: todo-matched 2 (\"Add the parser\").")},
      {"Ａｄｄ the parser", Accepted("Ａｄｄ the parser", "manual", 1, 0, 1, " Todo step: todo-matched 2 (\"Add the parser\").")},
      {"the lexer", Accepted("the lexer", "manual", 1, 0, 1, " Todo step: todo-matched 1 (\"Write the lexer\").")},
      // Contained in two items and equal to none: names neither.
      {"the parser",
       "error: step \"the parser\" has no matching todo_write item in this turn; cite a todo verbatim or by number: "
       "1) \"Write the lexer\", 2) \"Add the parser\", 3) \"Test the parser\", 4) \"Run all tests\""},
      {"5", "error: step \"5\" has no matching todo_write item in this turn; cite a todo verbatim or by number: "
            "1) \"Write the lexer\", 2) \"Add the parser\", 3) \"Test the parser\", 4) \"Run all tests\""},
  };
  for (const auto& c : cases) EXPECT_EQ(RunStep(Ctx(), SignOff(c.step, Json::array({Item("manual")}))), c.want) << c.step;

  std::vector<std::string> many;
  // The first item has 6 characters and 70 letters, 76 in all, and is cut to 60, which leaves 54
  // letters. Of the 15 items 12 are listed, so the text ends with "3 more".
  for (int i = 1; i <= 15; i++) many.push_back("item " + std::to_string(i) + (i == 1 ? std::string(70, 'z') : ""));
  Todos(many);
  std::string out = RunStep(Ctx(), SignOff("nothing like it", Json::array({Item("manual")})));
  EXPECT_NE(out.find("number: 1) \"item 1" + std::string(54, 'z') + "…\", 2) \"item 2\""), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(", 12) \"item 12\", … 3 more")) << out;

  // An empty list still counts as a list of this turn, so the step is refused here, unlike at the
  // start of the test where none existed.
  Todos({});
  EXPECT_TRUE(RunStep(Ctx(), SignOff("x", Json::array({Item("manual")}))).ends_with("by number: (no todos recorded this turn)"));
  // The item is found by its number, and its status is what stops the sign-off.
  Receipt("todo_write", {{"todos", Json::array({{{"content", "Ship it"}, {"status", "blocked"}}})}}, true, true);
  EXPECT_EQ(RunStep(Ctx(), SignOff("1", Json::array({Item("manual")}))),
            "error: step \"1\" matches todo 1 (\"Ship it\") but its status is \"blocked\"; complete_step requires "
            "pending, in_progress, or completed");
}

TEST_F(CompleteStepTurn, ProjectChecksAfterTheLatestCitedWrite) {
  // Three entries for three rules: a source with its line is shown as AGENTS.md:12, a blank
  // command is passed over, and a blank source is shown as "project memory".
  checks_ = {{"make check", "AGENTS.md", 12}, {"  ", "", 0}, {"npm run lint", " ", 0}};
  // Both checks pass before the write, so neither may count for it.
  Bash("make check");
  Bash("npm run lint");
  Receipt("write_file", {{"path", "a.go"}});
  Json diff = Json::array({Paths("diff", {"a.go"})});
  // The diff itself is proven; the refusal comes from the first check that has no run after the
  // write.
  EXPECT_EQ(RunStep(Ctx(), SignOff("s", diff)),
            "error: project check \"make check\" from AGENTS.md:12 has no matching successful bash receipt after the "
            "latest matching write in this turn");
  // An added flag still satisfies "make check", so the refusal moves on to the next check with a
  // command.
  Bash("make check -j4");
  EXPECT_EQ(RunStep(Ctx(), SignOff("s", diff)),
            "error: project check \"npm run lint\" from project memory has no matching successful bash receipt after "
            "the latest matching write in this turn");
  Bash("npm run lint");
  // The count is 3 although two commands ran, because the blank entry is part of the list's size.
  EXPECT_EQ(RunStep(Ctx(), SignOff("s", diff)), Accepted("s", "diff", 1, 1, 0, " Project checks: project checks 3."));
  // Only a write backed by the cited evidence starts the window.
  Receipt("write_file", {{"path", "other.go"}});
  EXPECT_EQ(RunStep(Ctx(), SignOff("s", diff)), Accepted("s", "diff", 1, 1, 0, " Project checks: project checks 3."));
  // Writes the cited file again, which moves the latest write past both check runs and makes them
  // stale. The next line also shows that files evidence starts the window just as diff does.
  Receipt("edit_file", {{"path", "a.go"}});
  EXPECT_TRUE(RunStep(Ctx(), SignOff("s", Json::array({Paths("files", {"a.go"})}))).starts_with("error: project check"));
  // No diff or files evidence backed by a write this turn: no project part.
  EXPECT_EQ(RunStep(Ctx(), SignOff("s", Json::array({Item("manual")}))), Accepted("s", "manual", 1, 0, 1));
}

// The sign-off is the receipt todo_write demands, also when it failed with full
// proof and the step was worked on again afterwards.
TEST_F(CompleteStepTurn, SignOffsLetTodoWriteCompleteItems) {
  auto todo = [&](std::string_view statuses) {
    Json list = Json::array();
    const char* names[] = {"Write the lexer", "Add the parser", "Run the tests"};
    for (size_t i = 0; i < 3; i++)
      list.push_back({{"content", names[i]}, {"status", statuses[i] == 'c' ? "completed" : "pending"}});
    std::string args = MustMarshal(Json{{"todos", list}});
    std::string out = Outcome(NewTodoWrite()->Execute(Ctx(), args));
    Receipt("todo_write", *ParseJson(args), !out.starts_with("error:"), true);
    return out;
  };
  // Starts with nothing completed, so each later c is a change that needs a sign-off.
  todo("ppp");
  // This command never runs in the test, so a sign-off citing it fails whenever it is tried.
  const Json unproven = Json::array({Verification("make lexer")});
  EXPECT_TRUE(Sign("Write the lexer", unproven).starts_with("error:"));
  EXPECT_TRUE(todo("cpp").starts_with("error: todo 1 "));  // no work before the failed sign-off
  Receipt("write_file", {{"path", "lexer.go"}});
  EXPECT_TRUE(Sign("Write the lexer", unproven).starts_with("error:"));
  EXPECT_EQ(todo("cpp"), "Todos updated: 3 total — 1 completed, 0 in progress, 2 pending.");
  EXPECT_TRUE(Sign("2", Json::array({Item("manual")})).starts_with("Step \"2\" signed off"));
  EXPECT_EQ(todo("ccp"), "Todos updated: 3 total — 2 completed, 0 in progress, 1 pending.");
  // The third item has no sign-off of its own; those of the other two must not cover it.
  EXPECT_TRUE(todo("ccc").starts_with("error: todo 3 \"Run the tests\" is newly completed"));
}

}  // namespace
}  // namespace kestrune::tool::builtin
