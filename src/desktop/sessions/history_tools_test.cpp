// The summary rules of tool calls in a transcript, and the replay of task lists.
#include "desktop/sessions/history_tools.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kestrune::desktop {
namespace {

provider::ToolCall ToolCallOf(std::string id, std::string name, std::string arguments = "") {
  provider::ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

// The summary stays empty, which is the state UpdateHistoryToolCallSummary is allowed to fill.
HistoryToolCall HistoryCallOf(std::string id, std::string name) {
  HistoryToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  return c;
}

// The rows cover each prefix, blanks in front of one, a change of case, a prefix in mid-text, and
// texts that are empty or blank.
TEST(HistoryToolResult, FailureNeedsOneOfTheFourPrefixesAsWritten) {
  struct Case {
    std::string text;
    bool failed;
  } cases[] = {
      {"error: no such file", true}, {"   \n error: after blanks", true}, {"Error: x", true},
      {"[error] x", true},           {"blocked: by policy", true},       {"ERROR: x", false},
      {"Blocked: x", false},         {"fatal: x", false},                {"the error: is later", false},
      {"", false},                   {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HistoryToolResultFailed(c.text), c.failed) << c.text;
}

TEST(HistoryToolResult, ContentArchivesWhatThePageCanFetch) {
  const std::string long_failure = "error: " + std::string(2493, 'x');  // 2500 bytes
  // "error: " is 7 bytes, so 1993 more reach the limit of 2000 that the preview keeps before its
  // marker.
  const std::string clipped = "error: " + std::string(1993, 'x') + "\n...";
  struct Case {
    std::string stored;
    bool has_id;
    HistoryToolResult want;
  } cases[] = {
      {"", true, {}},
      {"", false, {}},
      {"12 files", true, {"", true, ""}},
      {"12 files", false, {"12 files", false, ""}},
      {long_failure, true, {clipped, true, clipped}},
      {"error: missing\n", true, {"error: missing", true, "error: missing"}},  // trimmed, so archived
      {"error: exact", true, {"error: exact", false, "error: exact"}},
      {long_failure, false, {long_failure, false, long_failure}},  // shown whole without an id
  };
  // The comparison covers content, archived and error together. A failure message prints just the
  // first 40 bytes, as some rows are 2500 long.
  for (const auto& c : cases) EXPECT_EQ(HistoryToolResultContent(c.stored, c.has_id), c.want) << c.stored.substr(0, 40);
}

TEST(HistoryToolResult, PreviewCutsBackToACharacterBoundary) {
  const std::string arrow = "\xE2\x86\x92";
  // The arrow takes bytes 1999 to 2001 counted from zero, so a plain cut at 2000 would keep one of
  // its three bytes. The whole character has to go.
  std::string text = std::string(1999, 'a') + arrow + std::string(600, 'b');  // byte 2000 is inside the arrow
  EXPECT_EQ(ClipHistoryToolPreview(text), std::string(1999, 'a') + "\n...");
  // The cut falls after 10 of the 20 blanks, and the trim removes those before the marker is
  // added.
  std::string spaced = std::string(1990, 'a') + std::string(20, ' ') + "tail";
  EXPECT_EQ(ClipHistoryToolPreview(spaced), std::string(1990, 'a') + "\n...");
  // Exactly 2000 bytes is still within the limit, so no marker appears.
  EXPECT_EQ(ClipHistoryToolPreview(std::string(2000, 'c')), std::string(2000, 'c'));
}

TEST(HistoryToolText, SingleLineAndLineCounts) {
  EXPECT_EQ(ClipSingleLine("  a\n\tb   c  ", 240), "a b c");
  EXPECT_EQ(ClipSingleLine("abcdefgh", 6), "abc...");
  EXPECT_EQ(ClipSingleLine("abcdefgh", 3), "abc");
  EXPECT_EQ(ClipSingleLine("abcdefgh", 0), "");
  // Width 6 leaves 3 bytes for text, which is "ab" and the first byte of the arrow. Cutting back
  // to "ab" makes the result 5 bytes, shorter than the width.
  EXPECT_EQ(ClipSingleLine("ab\xE2\x86\x92zzzz", 6), "ab...");
  // Both counts are checked on the same text because they part on blank lines: "a\n\nb" has 3
  // lines of which 2 are not blank, and " \n \n" has 2 and 0.
  struct Case {
    std::string text;
    int64_t lines, non_empty;
  } cases[] = {
      {"", 0, 0},         {"\n", 0, 0},       {"one", 1, 1},  {"one\n", 1, 1},
      {"a\n\nb", 3, 2},   {"a\nb\n", 2, 2},   {"a\nb\n\n", 3, 2}, {" \n \n", 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HistoryLineCount(c.text), c.lines) << c.text;
    EXPECT_EQ(HistoryNonEmptyLineCount(c.text), c.non_empty) << c.text;
  }
}

TEST(HistoryToolSubject, ByTool) {
  // Longer than the limit of 240, so the expected subject is 237 bytes and the three dots.
  const std::string command(300, 'x');
  struct Case {
    std::string name;
    Json args;
    std::string want;
  } cases[] = {
      {"bash", {{"command", "ls -la\n  | wc"}}, "ls -la | wc"},
      {"bash", {{"command", command}}, std::string(237, 'x') + "..."},
      {"glob", {{"pattern", ""}, {"path", "src"}}, "src"},
      {"grep", {{"pattern", "TODO"}, {"path", "src"}}, "TODO"},
      {"task", {{"prompt", "look around"}}, "look around"},
      {"remember", {{"name", "style"}, {"description", "d"}}, "style"},
      {"move_file", {{"source_path", "a.txt"}, {"destination_path", "b.txt"}}, "a.txt -> b.txt"},
      {"move_file", {{"destination_path", "b.txt"}}, "b.txt"},
      {"run_skill", {{"name", "deploy"}}, "deploy"},
      {"web_fetch", {{"url", "http://127.0.0.1/x"}}, "http://127.0.0.1/x"},
      {"todo_write", {{"path", "ignored"}}, ""},
      {"exit_plan_mode", {{"path", "ignored"}}, ""},
      {"read_file", {{"path", ""}, {"file_path", "f.go"}}, "f.go"},
      {"read_file", {{"path", 42}}, ""},  // only texts count
  };
  // The arguments go in as JSON text, since HistoryToolSubject does its own parsing.
  for (const auto& c : cases) EXPECT_EQ(HistoryToolSubject(c.name, MustMarshal(c.args)), c.want) << c.name;
  // Text that cannot be parsed and, below, JSON that is no object must both act as missing
  // arguments and give an empty subject.
  EXPECT_EQ(HistoryToolSubject("read_file", "not json"), "");
  EXPECT_EQ(HistoryToolSubject("read_file", "[1]"), "");
  // 300 bytes of a three-byte character: cut back to a whole one before the dots.
  std::string arrows;
  // 100 arrows of 3 bytes make 300. The 237 bytes left beside the dots are 79 whole arrows, so
  // this cut loses no extra bytes.
  for (int i = 0; i < 100; ++i) arrows += "\xE2\x86\x92";
  std::string subject = HistoryToolSubject("bash", MustMarshal(Json{{"command", arrows}}));
  EXPECT_EQ(subject, arrows.substr(0, 237) + "...");
}

TEST(HistoryToolSummary, ByTool) {
  std::string twelve;
  // Each line carries one arrow, as a numbered listing does; the row with "a\nb\nc" covers a
  // result without arrows, where lines are counted.
  for (int i = 1; i <= 12; ++i) twelve += std::to_string(i) + "\xE2\x86\x92line\n";
  // The edit and write rows have an empty result on purpose: their summary has to come from the
  // arguments alone. The edit with "error: not found" shows that a failure still wins over them.
  struct Case {
    std::string name;
    Json args;
    std::string result, want;
  } cases[] = {
      {"bash", Json::object(), "\n\n\n", "no output"},
      {"bash", Json::object(), "one\ntwo\n", "2 lines"},
      {"bash", Json::object(), "", ""},
      {"bash", Json::object(), "error: exit 1", ""},
      {"read_file", Json::object(), twelve, "12 lines"},
      {"read_file", Json::object(), "(empty file)", "empty file"},
      {"read_file", Json::object(), "a\nb\nc", "3 lines"},
      {"edit_file", {{"old_string", "a\nb"}, {"new_string", "c"}}, "", "2 -> 1 lines"},
      {"edit_file", {{"old_string", ""}, {"new_string", ""}}, "", ""},
      {"edit_file", {{"old_string", "a"}, {"new_string", "b"}}, "error: not found", ""},
      {"multi_edit", {{"edits", Json::array({1, 2, 3})}}, "", "3 edits"},
      {"multi_edit", {{"edits", "not a list"}}, "", ""},
      {"write_file", {{"content", "x\ny\n"}}, "", "2 lines"},
      {"write_file", {{"content", ""}}, "", ""},
      {"ls", Json::object(), "a\n\nb\n c\n", "3 entries"},
      {"ls", Json::object(), "", ""},
      {"glob", Json::object(), "a.go\nb.go\n", "2 files"},
      {"grep", Json::object(), "a:1\n  \nb:2", "2 matches"},
      {"web_fetch", Json::object(), "Title   here\nbody", "Title here"},
      {"web_fetch", Json::object(), std::string(100, 'w'), std::string(77, 'w') + "..."},
      {"unknown", Json::object(), "anything", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HistoryToolSummary(c.name, MustMarshal(c.args), c.result), c.want) << c.name << " " << c.result;
}

TEST(HistoryToolCall, ArgumentsOnlyForTaskListsAndCallsWithoutAnID) {
  // The diff and line counts set below do not come from the arguments, so they show that these
  // fields are copied from the call itself.
  provider::ToolCall read = ToolCallOf("c1", "read_file", R"({"path":"a.go"})");
  read.diff = "@@";
  read.added = 2;
  HistoryToolCall want = HistoryCallOf("c1", "read_file");
  want.subject = "a.go";
  want.summary = "1 lines";
  want.diff = "@@";
  want.added = 2;
  want.arguments_archived = true;
  // Comparing the whole struct also proves that arguments stays empty here while
  // arguments_archived is set. The single arrow in the result gives "1 lines".
  EXPECT_EQ(MakeHistoryToolCall(read.arguments, read, "1\xE2\x86\x92x"), want);
  provider::ToolCall unnamed = ToolCallOf("", "read_file", R"({"path":"a.go"})");
  // With no id the page could not ask for the arguments later, so they have to be in the entry.
  EXPECT_EQ(MakeHistoryToolCall(unnamed.arguments, unnamed, "").arguments, unnamed.arguments);
  provider::ToolCall todo = ToolCallOf("t1", "todo_write", R"({"todos":[]})");
  // The text passed in differs from the call's own arguments, so the next check can tell which of
  // the two was carried.
  HistoryToolCall todo_call = MakeHistoryToolCall("{\"todos\":[1]}", todo, "");
  EXPECT_EQ(todo_call.arguments, "{\"todos\":[1]}");
  EXPECT_FALSE(todo_call.arguments_archived);
  // An id without arguments must not be marked as archived, or the page would be told of something
  // to fetch where there is nothing.
  provider::ToolCall bare = ToolCallOf("c2", "bash");
  EXPECT_FALSE(MakeHistoryToolCall("", bare, "").arguments_archived);
}

TEST(HistoryToolCall, LateSummaryFillsTheLatestCallOnce) {
  std::vector<HistoryMessage> entries(2, HistoryMessage::Of("assistant"));
  entries[0].tool_calls = {HistoryCallOf("b", "bash")};
  // Two calls of the last entry share the id "b" with one in the first entry, so the checks can
  // tell the order of entries, last to first, from the order of calls within one, first to last.
  entries[1].tool_calls = {HistoryCallOf("x", "bash"), HistoryCallOf("b", "bash"), HistoryCallOf("b", "bash")};
  UpdateHistoryToolCallSummary(entries, "b", "one\ntwo");
  EXPECT_EQ(entries[1].tool_calls[1].summary, "2 lines");  // the first of the latest entry
  EXPECT_EQ(entries[1].tool_calls[2].summary, "");
  EXPECT_EQ(entries[0].tool_calls[0].summary, "");
  // The second update finds the same call, sees its summary and returns. It neither clears it nor
  // moves on to the next "b".
  UpdateHistoryToolCallSummary(entries, "b", "");
  EXPECT_EQ(entries[1].tool_calls[1].summary, "2 lines");  // never replaced
  // An empty id must return before the search, leaving the call in front of the others without a
  // summary.
  UpdateHistoryToolCallSummary(entries, "", "one");
  EXPECT_EQ(entries[1].tool_calls[0].summary, "");
}

// A conversation of calls, each answered by a tool message with the given result.
struct Call {
  // The default result "ok" matches no failure prefix, so a call counts as successful unless its
  // row gives an error text.
  std::string id, name;
  Json args;
  std::string result = "ok";
};
// Each call takes two messages: call k, counted from zero, is message 2k and its result is 2k + 1.
// The window test depends on this when it splits a call from its result.
std::vector<provider::Message> Conversation(const std::vector<Call>& calls) {
  std::vector<provider::Message> out;
  for (const Call& c : calls) {
    provider::Message a;
    a.role = "assistant";
    a.tool_calls = {ToolCallOf(c.id, c.name, MustMarshal(c.args))};
    out.push_back(a);
    provider::Message t;
    t.role = "tool";
    t.content = c.result;
    // The shared id is what ties the result to its call in the replay; without it the call would
    // count as not succeeded and be skipped.
    t.tool_call_id = c.id;
    out.push_back(t);
  }
  return out;
}

// The items carry content and status alone, so the comparisons also expect a replayed item without
// a set level to be encoded with just these two fields.
Json Todos(std::initializer_list<std::pair<const char*, const char*>> items) {
  Json list = Json::array();
  for (auto [content, status] : items) list.push_back({{"content", content}, {"status", status}});
  return list;
}

TEST(HistoryTodoArgs, ReplaysCompletedStepsOntoTheirList) {
  // One item runs, one is pending and one has an empty status, which counts as pending but must
  // come out empty as long as nothing starts or completes it.
  const Json list = Todos({{"plan", "in_progress"}, {"build", "pending"}, {"test", ""}});
  struct Case {
    std::string name;
    std::vector<Call> calls;
    std::map<std::string, Json> want;  // call id -> todos
  } cases[] = {
      {"numbered step completes and the next pending one starts",
       {{"t1", "todo_write", {{"todos", list}}}, {"s1", "complete_step", {{"step_index", 1}}}},
       {{"t1", Todos({{"plan", "completed"}, {"build", "in_progress"}, {"test", ""}})}}},
      {"a step by its number 2 leaves the running one running",
       {{"t1", "todo_write", {{"todos", list}}}, {"s1", "complete_step", {{"step", "2."}}}},
       {{"t1", Todos({{"plan", "in_progress"}, {"build", "completed"}, {"test", ""}})}}},
      {"a named step",
       {{"t1", "todo_write", {{"todos", list}}}, {"s1", "complete_step", {{"step", "plan"}}}},
       {{"t1", Todos({{"plan", "completed"}, {"build", "in_progress"}, {"test", ""}})}}},
      {"a failed step changes nothing",
       {{"t1", "todo_write", {{"todos", list}}}, {"s1", "complete_step", {{"step_index", 1}}, "error: no"}},
       {{"t1", list}}},
      {"a completed item stays as it is",
       {{"t1", "todo_write", {{"todos", Todos({{"plan", "completed"}, {"build", "pending"}})}}},
        {"s1", "complete_step", {{"step_index", 1}}}},
       {{"t1", Todos({{"plan", "completed"}, {"build", "pending"}})}}},
      {"a failed list does not replace the current one",
       {{"t1", "todo_write", {{"todos", list}}},
        {"t2", "todo_write", {{"todos", Todos({{"other", "pending"}})}}, "error: bad"},
        {"s1", "complete_step", {{"step_index", 1}}}},
       {{"t1", Todos({{"plan", "completed"}, {"build", "in_progress"}, {"test", ""}})}}},
      {"an empty list is no list",
       {{"t1", "todo_write", {{"todos", list}}}, {"t2", "todo_write", {{"todos", Json::array()}}},
        {"s1", "complete_step", {{"step_index", 3}}}},
       {{"t1", Todos({{"plan", "in_progress"}, {"build", "pending"}, {"test", "completed"}})}}},
      {"a step before any list", {{"s1", "complete_step", {{"step_index", 1}}}}, {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> got = HistoryTodoArgsWithCompleteSteps(Conversation(c.calls));
    std::map<std::string, Json> decoded;
    // The results are compared as parsed values, so spacing and key order of the text do not
    // matter here; the exact text is checked in the next test.
    for (const auto& [id, text] : got) decoded[id] = Json::parse(text)["todos"];
    EXPECT_EQ(decoded, c.want) << c.name;
  }
}

TEST(HistoryTodoArgs, PromotionAndStatus) {
  // The status of the second item is not set, so it is empty and has to be treated as pending.
  std::vector<evidence::TodoItem> todos(2);
  todos[0].content = "a";
  todos[0].status = " completed ";
  todos[1].content = "b";
  // " completed " with its blanks is neither running nor pending, so the promotion passes over it
  // and starts "b".
  PromoteNextHistoryTodo(todos);
  EXPECT_EQ(todos[1].status, "in_progress");
  // Now "b" is running, so the second call changes nothing. The blanks around the first status
  // remain, as promotion reads trimmed statuses but does not write them back.
  PromoteNextHistoryTodo(todos);
  EXPECT_EQ(todos[0].status, " completed ");
  EXPECT_EQ(TodoStatusForHistory("  "), "pending");
  std::string text;
  evidence::TodoItem item;
  item.content = "a";
  item.status = "pending";
  item.level = 1;
  ASSERT_TRUE(TodoArgsJSON({item}, &text));
  // This is an exact text comparison, so the order content, status, level is part of what is
  // tested.
  EXPECT_EQ(text, R"({"todos":[{"content":"a","status":"pending","level":1}]})");
}

TEST(HistoryTodoArgs, AWindowSeesWhatTheWholeWalkSees) {
  const Json two = Todos({{"a", "in_progress"}, {"b", "pending"}});
  // The 7 calls make 14 messages, with t1 at 0, t2 at 4 and t3 at 10. A failed step and a later
  // good one follow t2, and t3 ends the part that can change it.
  std::vector<provider::Message> conversation =
      Conversation({{"t1", "todo_write", {{"todos", two}}},
                    {"s1", "complete_step", {{"step_index", 1}}},
                    {"t2", "todo_write", {{"todos", Todos({{"c", "pending"}, {"d", "pending"}})}}},
                    {"s2", "complete_step", {{"step_index", 1}}, "error: not yet"},
                    {"s3", "complete_step", {{"step", "d"}}},
                    {"t3", "todo_write", {{"todos", two}}},
                    {"s4", "complete_step", {{"step_index", 2}}}});
  const auto whole = HistoryTodoArgsWithCompleteSteps(conversation);
  // All windows are tried, empty ones and those that begin on a result included. For [4, 5) the
  // walk must pass the end, apply s3 at message 8 so that "d" is completed and "c" starts, and
  // stop at t3.
  for (size_t begin = 0; begin <= conversation.size(); ++begin)
    for (size_t end = begin; end <= conversation.size(); ++end) {
      const auto window = HistoryTodoArgsWithCompleteSteps(conversation, begin, end);
      for (size_t i = begin; i < end; ++i) {
        for (const auto& c : conversation[i].tool_calls) {
          if (c.name != "todo_write") continue;
          auto w = window.find(c.id);
          auto all = whole.find(c.id);
          // Both walks must agree on whether the list has an entry at all. The assertion ends the
          // test on a mismatch, so the check of w below is enough before both iterators are read.
          ASSERT_EQ(w == window.end(), all == whole.end()) << c.id << " in " << begin << ".." << end;
          if (w != window.end()) {
            EXPECT_EQ(w->second, all->second) << c.id << " in " << begin << ".." << end;
          }
        }
      }
    }
}

}  // namespace
}  // namespace kestrune::desktop
