#include "evidence/receipt.h"

#include <gtest/gtest.h>

namespace kestrune::evidence {
namespace {

using Paths = std::vector<std::string>;

// Covers the tool classes and the path order. The success flag is passed as true throughout, so
// the rows vary the name, the arguments and read_only. The write_file row sets read_only and still
// expects a write without a read; the bash row with an artifact path expects both.
TEST(ToolReceipt, FromToolCall) {
  struct Case {
    std::string tool, args;
    bool read_only;
    bool want_read, want_write;
    Paths want_paths;
    std::string want_command;
  } cases[] = {
      // Arguments that are not JSON still classify the tool.
      {"edit_file", "not json", false, false, true, {}, ""},
      {"read_file", "[1,2]", false, true, false, {}, ""},
      {"write_file", R"({"path":"  a.txt ","paths":["b","c"]})", true, false, true, {"a.txt", "b", "c"}, ""},
      {"move_file", R"({"source_path":"x","destination_path":"y"})", false, false, true, {"x", "y"}, ""},
      // Single-path fields first in their fixed order, then the lists as they are.
      {"custom",
       R"({"file_paths":[" d"],"artifact_path":"e","path":"a","notebook_path":"n","file_path":"f"})",
       true,
       true,
       false,
       {"a", "f", "n", "e", " d"},
       ""},
      // A list holding a non-string contributes nothing; single fields still do.
      {"grep", R"({"paths":["a",3],"path":"p","file_path":7})", false, true, false, {"p"}, ""},
      {"bash", R"({"command":"  go test ./... "})", false, false, false, {}, "go test ./..."},
      {"bash", R"({"command":"ls","artifact_path":"out.log"})", true, true, true, {"out.log"}, "ls"},
      {"bash", R"({"command":"ls","artifact_path":"  "})", false, false, false, {}, "ls"},
      {"todo_write", R"({"todos":[]})", true, false, false, {}, ""},
      {"complete_step", R"({"step":"1","paths":["a"]})", true, false, false, {"a"}, ""},
      {"web_fetch", R"({"url":"x"})", false, false, false, {}, ""},
  };
  for (const auto& c : cases) {
    Receipt r = ReceiptFromToolCall(c.tool, c.args, true, c.read_only);
    EXPECT_EQ(r.tool_name, c.tool);
    // The arguments must come back unchanged, even where the extracted paths and command were
    // trimmed.
    EXPECT_EQ(r.args, c.args);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.read, c.want_read) << c.tool << " " << c.args;
    EXPECT_EQ(r.write, c.want_write) << c.tool << " " << c.args;
    EXPECT_EQ(r.paths, c.want_paths) << c.tool << " " << c.args;
    EXPECT_EQ(r.command, c.want_command) << c.tool << " " << c.args;
  }
}

TEST(ToolReceipt, TodoListAndStepIdentity) {
  Receipt todos = ReceiptFromToolCall(
      "todo_write",
      R"({"todos":[{"content":" Write tests ","status":" completed","activeForm":"Writing tests ","level":1},)"
      R"({"CONTENT":"Ship","extra":true}]})",
      true, true);
  // Shows three rules at once: blanks around the texts are trimmed, the key "CONTENT" is matched
  // without regard to case while "extra" is ignored, and fields not given keep their defaults of
  // empty text and level 0.
  EXPECT_EQ(todos.todos,
            (std::vector<TodoItem>{{"Write tests", "completed", "Writing tests", 1}, {"Ship", "", "", 0}}));
  for (const char* bad :
       {R"({"todos":[{"content":5}]})", R"({"todos":"x"})", R"({"todos":[{"level":1.5}]})"}) {
    EXPECT_TRUE(ReceiptFromToolCall("todo_write", bad, true, true).todos.empty()) << bad;
  }

  // The index is used only when it is a positive JSON integer. Zero, -2 and the string "4" fall
  // back to the step text; 2.0 is a float and has no step text beside it, so the identity is
  // empty.
  struct Case {
    std::string args, step;
  } steps[] = {
      {R"({"step_index":3,"step":"other"})", "3"},
      {R"({"step_index":0,"step":" Build it "})", "Build it"},
      {R"({"step_index":-2,"step":"x"})", "x"},
      {R"({"step_index":"4","step":"y"})", "y"},
      {R"({"step_index":2.0})", ""},
  };
  for (const auto& c : steps)
    EXPECT_EQ(ReceiptFromToolCall("complete_step", c.args, true, false).step, c.step) << c.args;
}

// The rows come in near pairs that differ in one requirement, such as a blank command or blank
// paths. The row with the "guess" item shows that one bad item spoils a good one before it, and
// the row with paths [1] that a badly typed field fails even a manual item, which needs no paths.
TEST(ToolReceipt, ProofShape) {
  struct Case {
    std::string args;
    bool proof;
  } cases[] = {
      {R"({"result":"done","evidence":[{"kind":"manual","summary":"checked by hand"}]})", true},
      {R"({"result":"done","evidence":[{"kind":" verification ","summary":"s","command":"make test"}]})",
       true},
      {R"({"result":"done","evidence":[{"kind":"verification","summary":"s","command":"  "}]})", false},
      {R"({"result":"done","evidence":[{"kind":"diff","summary":"s","paths":["  ",""]}]})", false},
      {R"({"result":"done","evidence":[{"kind":"files","summary":"s","paths":[" ","a.go"]}]})", true},
      {R"({"result":"done","evidence":[{"Kind":"manual","SUMMARY":"case-insensitive keys"}]})", true},
      {R"({"result":"done","evidence":[{"kind":"manual","summary":"s"},{"kind":"guess","summary":"s"}]})",
       false},
      {R"({"result":"done","evidence":[{"kind":"manual","summary":" "}]})", false},
      {R"({"result":"done","evidence":[{"kind":"manual","summary":"s","paths":[1]}]})", false},
      {R"({"result":"done","evidence":[]})", false},
      {R"({"result":"  ","evidence":[{"kind":"manual","summary":"s"}]})", false},
      {R"({"evidence":[{"kind":"manual","summary":"s"}]})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReceiptFromToolCall("complete_step", c.args, true, false).step_proof, c.proof) << c.args;
}

TEST(ToolReceipt, StepTextNormalisation) {
  using detail::normalizeStepText;
  // U+3000, the ideographic space, must go like any other white space; it lies outside the
  // full-width range that is folded to ASCII.
  EXPECT_EQ(normalizeStepText(" Run  The\tTests\u3000"), "runthetests");
  EXPECT_EQ(normalizeStepText("\uFF13\uFF0E"), "3.");  // full-width "3."
  EXPECT_EQ(normalizeStepText("\uFF21bc"), "abc");
  // The literal is split because a hex escape takes as many hex digits as follow, so an unsplit
  // "\xFFb" would be read as one escape.
  EXPECT_EQ(normalizeStepText("a\xFF"
                              "b"),
            "a\uFFFD"
            "b");
  EXPECT_TRUE(detail::sameStepText("Run tests", " run  TESTS"));
  // Both sides normalise to empty text, which must not count as equal.
  EXPECT_FALSE(detail::sameStepText("  ", ""));
  // Containment needs at least 6 code points in the shorter text.
  EXPECT_FALSE(detail::textOverlaps("fixes", "fixes the bug"));
  // "fixbug" has exactly 6 code points, the least allowed, and lies in "fixthebug;fixbugnow".
  EXPECT_TRUE(detail::textOverlaps("fix bug", "fix the bug; fix bug now"));
  // The shorter text has 6 code points but 18 bytes in UTF-8. A limit on bytes would also pass
  // this row, so it shows that such text can match, not which unit is counted.
  EXPECT_TRUE(detail::textOverlaps("测试用例编写", "为解析器测试用例编写完成"));
}

// The list is built so that the tiers can be told apart: "parser" occurs in two items,
// "documentation" in one, and the last item has no active form.
TEST(MatchStep, IndexThenEqualityThenUniqueContainment) {
  const std::vector<TodoItem> todos = {
      {"Write the parser", "completed", "Writing the parser", 0},
      {"Write parser tests", "pending", "Writing parser tests", 1},
      {"Update documentation", "pending", "", 0},
  };
  struct Case {
    std::string step;
    int64_t want;  // 0: no match
  } cases[] = {
      {"3", 3},
      {"3.", 3},
      {"\uFF13", 3},
      {" 2 ", 2},
      {"+1", 1},
      // Out of range or not positive: the text rules, which find nothing here.
      {"0", 0},
      {"-1", 0},
      {"4", 0},
      {"write PARSER tests", 2},
      {"Writing the parser", 1},
      {"documentation", 3},  // contained in exactly one item
      {"parser", 0},         // in two items: never the first of them
      {"Write", 0},          // 5 code points: equality only
      {"", 0},
      {"   ", 0},
  };
  for (const auto& c : cases) {
    TodoStepMatch m = MatchStep(c.step, todos);
    EXPECT_EQ(m.found, c.want != 0) << c.step;
    EXPECT_EQ(m.index, c.want) << c.step;
    // A row without a match has want 0, and want - 1 would then index outside the list.
    if (c.want) {
      EXPECT_EQ(m.content, todos[c.want - 1].content);
      EXPECT_EQ(m.status, todos[c.want - 1].status);
    }
  }
  // With an empty list even "1" is out of range, and no text is left to compare.
  EXPECT_FALSE(MatchStep("1", {}).found);
}

TEST(ToolReceipt, JsonForm) {
  Receipt r = ReceiptFromToolCall("bash", R"({"command":"ls"})", true, true);
  EXPECT_EQ(MustMarshal(Json(r)),
            R"({"tool_name":"bash","args":{"command":"ls"},"success":true,"command":"ls","read":true})");
  Receipt bare;
  bare.tool_name = "x";
  // A false success is still written, unlike the other flags, so a failed call stays visible.
  EXPECT_EQ(MustMarshal(Json(bare)), R"({"tool_name":"x","success":false})");
  EXPECT_EQ(MustMarshal(Json(TodoItem{"a", "pending", "", 0})), R"({"content":"a","status":"pending"})");
}

}  // namespace
}  // namespace kestrune::evidence
