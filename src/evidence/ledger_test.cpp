/*
 * Builds receipts from JSON tool-call arguments with small helpers, records them in fresh ledgers
 * and checks what the queries answer. Receipts are numbered from 0 in the order they are recorded,
 * so the sequence of Record calls in a test fixes the indexes its later checks use; a call
 * inserted early shifts them. Command proof, session-history proof and the context helpers are
 * covered too, along with absent ledgers and use from several threads.
 */
#include "evidence/ledger.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace kestrune::evidence {
namespace {

using Paths = std::vector<std::string>;

// Goes through ReceiptFromToolCall with marshalled arguments, so the command is read out of JSON
// rather than set on the receipt. The final false is the read_only flag.
Receipt Bash(std::string command, bool success = true) {
  return ReceiptFromToolCall("bash", MustMarshal(Json{{"command", command}}), success, false);
}
// read_only stays false unless a test passes it, even for "read_file" and "grep". The checks that
// such calls are not writes therefore cannot lean on that flag.
Receipt Call(std::string tool, Json args, bool success = true, bool read_only = false) {
  return ReceiptFromToolCall(tool, MustMarshal(args), success, read_only);
}
// Starting from Json::array() makes an empty item list marshal as [] rather than null. The receipt
// is successful and read-only.
Receipt Todos(std::vector<TodoItem> items) {
  Json list = Json::array();
  for (const auto& t : items) list.push_back(t);
  return Call("todo_write", Json{{"todos", list}}, true, true);
}
// With proof false the "evidence" key is left out altogether. That matters for failed sign-offs,
// which may count only when they carry evidence.
Receipt Step(std::string step, bool success = true, bool proof = true) {
  Json args{{"step", step}, {"result", "done"}};
  if (proof) args["evidence"] = Json::array({Json{{"kind", "manual"}, {"summary", "checked"}}});
  return Call("complete_step", args, success);
}

// Segments may match in any order, and extra recorded arguments are fine: "go test ./..." is
// proven by "go test -count=1 ./..." because all three cited tokens occur there. A bare program
// name needs an equal segment, so "git" is not proven by "git status". A citation with nothing to
// run, whether empty or just a comment, proves nothing.
TEST(CommandMatches, CitedAgainstRecorded) {
  struct Case {
    std::string cited, recorded;
    bool want;
  } cases[] = {
      {"git status", "git status --short", true},
      {"git", "git status", false},
      {"git", "git", true},
      {"go test ./...", "go test -count=1 ./...", true},
      {"go test ./pkg", "go test ./...", false},
      {"npm test && npm run lint", "npm test && npm run lint", true},
      {"npm test && npm run lint", "npm run lint; npm test", true},
      {"npm test && npm run lint", "npm test", false},
      {"'npm' \"test\"", "npm test", true},
      // The splitter refuses a here-document; the separator fallback still matches.
      {"cat <<EOF > a\nx\nEOF", "cat <<EOF > a\nx\nEOF", true},
      {"make test", "cat <<EOF\nhi\nEOF\nmake test -j4", true},
      {"", "ls", false},
      {"ls", "", false},
      {"# comment only", "ls", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CommandMatches(c.cited, c.recorded), c.want) << c.cited << " <- " << c.recorded;
}

TEST(Ledger, CommandQueries) {
  Ledger ledger = NewLedger();
  EXPECT_FALSE(ledger.HasSuccessfulCommand("npm test"));
  ledger.Record(Bash("npm test"));
  ledger.Record(Bash("npm run build", false));
  ledger.Record(Call("read_file", {{"path", "a"}}));
  // This receipt gets index 3, after the failed build at 1 and the read at 2. The surrounding
  // blanks are gone once it is stored, as the last check of this test shows.
  ledger.Record(Bash("  npm run lint  "));
  ledger.Record(Bash(""));

  // Both segments proven across two receipts.
  EXPECT_TRUE(ledger.HasSuccessfulCommand("npm test && npm run lint"));
  // The build segment has only a failed receipt, and one unproven segment is enough to reject the
  // whole citation.
  EXPECT_FALSE(ledger.HasSuccessfulCommand("npm test && npm run build"));
  EXPECT_TRUE(ledger.HasFailedCommand(" npm run build "));
  EXPECT_FALSE(ledger.HasFailedCommand("npm test"));
  // A blank citation finds nothing, even though a successful bash receipt with an empty command
  // sits at index 4.
  EXPECT_FALSE(ledger.HasSuccessfulCommand("   "));
  EXPECT_FALSE(ledger.HasFailedCommand(""));

  // The index is exclusive: the lint run at 3 comes after 2 but not after 3.
  EXPECT_TRUE(ledger.HasSuccessfulCommandAfter("npm run lint", 2));
  EXPECT_FALSE(ledger.HasSuccessfulCommandAfter("npm run lint", 3));
  EXPECT_TRUE(ledger.HasSuccessfulCommandAfter("npm test", -7));  // below -1 counts as -1
  EXPECT_FALSE(ledger.HasSuccessfulCommandAfter("npm test", 0));
  // An index past every receipt, up to the largest one, finds nothing.
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  // Adding one to this index would overflow a signed 64-bit integer, which is undefined behaviour,
  // so the three "After" queries must find their starting point without it.
  EXPECT_FALSE(ledger.HasSuccessfulCommandAfter("npm test", kLast));
  EXPECT_FALSE(ledger.HasSuccessfulAnchorRefreshReadAfter({"a"}, kLast));
  EXPECT_FALSE(ledger.HasSuccessfulCompleteStepAfter(kLast));

  // Five receipts give two commands: the failed build, the file read and the empty command are
  // skipped.
  EXPECT_EQ(ledger.SuccessfulCommands(8), (Paths{"npm run lint", "npm test"}));
  EXPECT_EQ(ledger.SuccessfulCommands(1), (Paths{"npm run lint"}));
  EXPECT_TRUE(ledger.SuccessfulCommands(0).empty());
  EXPECT_EQ(ledger.Receipts()[3].command, "npm run lint");
}

TEST(Ledger, BashMentioningPaths) {
  Ledger ledger = NewLedger();
  ledger.Record(Bash("go test .\\Internal\\Foo"));
  ledger.Record(Bash("cat docs/readme.md", false));
  ledger.Record(Bash("wc -l cmd/main.go"));
  // Each path must be mentioned, but different receipts may do it: the first here and the third.
  // Letter case, backslashes, a leading "./" and outer blanks make no difference.
  EXPECT_TRUE(ledger.HasSuccessfulBashMentioningPaths({"internal/foo", " ./cmd/main.go "}));
  // docs/readme.md appears only in a failed command, so the list as a whole is not proven.
  EXPECT_FALSE(ledger.HasSuccessfulBashMentioningPaths({"internal/foo", "docs/readme.md"}));
  // Blank paths leave nothing to look for, and that answers false rather than counting as
  // trivially proven.
  EXPECT_FALSE(ledger.HasSuccessfulBashMentioningPaths({" ", ""}));
}

TEST(Ledger, PathQueries) {
  Ledger ledger = NewLedger();
  ledger.Record(Call("write_file", {{"path", "./src/a.go"}}));          // 0
  ledger.Record(Call("edit_file", {{"path", "src/b.go"}}, false));      // 1, failed
  ledger.Record(Call("read_file", {{"path", "src/c.go"}}));             // 2
  ledger.Record(Call("grep", {{"paths", {"src\\a.go", "src/d.go"}}}));  // 3

  EXPECT_TRUE(ledger.HasSuccessfulWrite({"src/a.go"}));
  // Every listed path needs its own successful write; the edit of src/b.go at index 1 failed.
  EXPECT_FALSE(ledger.HasSuccessfulWrite({"src/a.go", "src/b.go"}));
  EXPECT_FALSE(ledger.HasSuccessfulWrite({}));
  // Proof is gathered across receipts: the write at 0, the read at 2 and the grep at 3. The
  // doubled slash is normalised away.
  EXPECT_TRUE(ledger.HasSuccessfulReadOrWrite({"src/a.go", "src//c.go", "src/d.go"}));
  EXPECT_FALSE(ledger.HasSuccessfulReadOrWrite({"src/b.go"}));
  // This tool names its target "file_path" instead of "path", and the path is still picked up.
  ledger.Record(Call("multi_edit", {{"file_path", "src/b.go"}}));  // 4
  EXPECT_TRUE(ledger.HasSuccessfulWrite({"src/a.go", "src/b.go"}));

  // Newest receipt first, each path once, at most n.
  EXPECT_EQ(ledger.TouchedPaths(8, false), (Paths{"src/b.go", "src/a.go", "src/d.go", "src/c.go"}));
  // The limit counts distinct paths, not receipts: src/b.go comes from receipt 4, src/a.go from
  // receipt 3, and src/d.go of that same receipt is cut off.
  EXPECT_EQ(ledger.TouchedPaths(2, false), (Paths{"src/b.go", "src/a.go"}));
  // With writes only, src/a.go comes from the write at 0, as the grep at 3 no longer counts.
  EXPECT_EQ(ledger.TouchedPaths(8, true), (Paths{"src/b.go", "src/a.go"}));
  EXPECT_TRUE(ledger.TouchedPaths(0, false).empty());

  auto idx = ledger.LatestSuccessfulWriteIndex({"src/a.go"});
  EXPECT_TRUE(idx.found);
  EXPECT_EQ(idx.index, 0);
  idx = ledger.LatestSuccessfulWriteIndex({"src/c.go"});
  EXPECT_FALSE(idx.found);
  EXPECT_EQ(idx.index, -1);
  // A list of blank paths behaves like an empty one and gives index 0, which is also a valid
  // position. Callers must look at found before using the index.
  EXPECT_EQ(ledger.LatestSuccessfulWriteIndex({" "}).index, 0);
  EXPECT_EQ(ledger.LatestSuccessfulWriterIndex().index, 4);
}

TEST(Ledger, AnchorRefreshNeedsAWholeFileRead) {
  Ledger ledger = NewLedger();
  ledger.Record(Call("edit_file", {{"path", "a.go"}}));
  // This is 0. The ledgers made in the loop below also record their edit first, so the same index
  // is valid for them.
  const int64_t last_write = ledger.LatestSuccessfulWriteIndex({"a.go"}).index;
  // An offset of 0 and a negative limit still mean the whole file, while offset 10 or limit 50
  // makes the read partial. A whole read of b.go says nothing about a.go.
  struct Case {
    Json args;
    bool whole;
  } reads[] = {
      {{{"path", "a.go"}, {"offset", 10}}, false},
      {{{"path", "a.go"}, {"limit", 50}}, false},
      {{{"path", "a.go"}, {"offset", 0}, {"limit", -1}}, true},
      {{{"path", "a.go"}, {"offset", "10"}, {"limit", 2.5}}, true},  // not integers: absent
      {{{"path", "b.go"}}, false},
      {{{"path", "a.go"}}, true},
  };
  for (const auto& c : reads) {
    // A fresh ledger for each row keeps a whole read in one row from satisfying the next.
    Ledger l = NewLedger();
    l.Record(Call("edit_file", {{"path", "a.go"}}));
    l.Record(Call("read_file", c.args));
    EXPECT_EQ(l.HasSuccessfulAnchorRefreshReadAfter({"a.go"}, last_write), c.whole) << c.args.dump();
  }
  // Neither a failed read nor one whose arguments do not parse refreshes the anchor, yet both take
  // an index, 1 and 2. The good read that follows is therefore at 3, and asking for reads after 3
  // finds nothing.
  ledger.Record(Call("read_file", {{"path", "a.go"}}, false));
  ledger.Record(ReceiptFromToolCall("read_file", "{not json", true, true));
  EXPECT_FALSE(ledger.HasSuccessfulAnchorRefreshReadAfter({"a.go"}, last_write));
  ledger.Record(Call("read_file", {{"path", "./a.go"}}));
  EXPECT_TRUE(ledger.HasSuccessfulAnchorRefreshReadAfter({"a.go"}, last_write));
  EXPECT_FALSE(ledger.HasSuccessfulAnchorRefreshReadAfter({"a.go"}, 3));
}

TEST(Ledger, TodoQueries) {
  Ledger ledger = NewLedger();
  // A sign-off before any todo list carries no match.
  ledger.Record(Step("1"));
  EXPECT_FALSE(ledger.Receipts()[0].todo_step.has_value());
  EXPECT_FALSE(ledger.HasSuccessfulTodoWrite());
  EXPECT_FALSE(ledger.LatestTodos().found);
  EXPECT_FALSE(ledger.MatchLatestTodoStep("1").found);
  EXPECT_TRUE(ledger.HasSuccessfulTodoProgressReceipt());  // a successful complete_step counts

  // The empty status of "Ship" is reported as "pending" further down.
  ledger.Record(Todos(
      {{"Write parser", "completed", "", 0}, {"Add tests", "in_progress", "", 1}, {"Ship", "", "", 0}}));
  // It still takes index 2, and the three-item list stays the latest one.
  ledger.Record(Call("todo_write", {{"todos", Json::array()}}, false));  // failed: not a todo receipt
  EXPECT_TRUE(ledger.HasSuccessfulTodoWrite());
  auto latest = ledger.LatestTodos();
  ASSERT_TRUE(latest.found);
  EXPECT_EQ(latest.todos.size(), 3u);

  auto open = ledger.IncompleteLatestTodos();
  ASSERT_TRUE(open.found);
  // Matches keep their position in the full list, so the first open item is number 2, not 1.
  ASSERT_EQ(open.items.size(), 2u);
  EXPECT_EQ(open.items[0], (TodoStepMatch{true, 2, "Add tests", "in_progress", ""}));
  EXPECT_EQ(open.items[1], (TodoStepMatch{true, 3, "Ship", "pending", ""}));

  auto step = ledger.MatchLatestTodoStep("add TESTS");
  EXPECT_TRUE(step.found);
  EXPECT_EQ(step.match.index, 2);
  step = ledger.MatchLatestTodoStep("nothing like it");
  EXPECT_TRUE(step.found);
  EXPECT_FALSE(step.match.found);
  EXPECT_FALSE(ledger.MatchLatestTodoStep("  ").found);

  // The only sign-off so far is at index 0. The next one lands at 3 and turns this answer true.
  EXPECT_FALSE(ledger.HasSuccessfulCompleteStepAfter(2));
  ledger.Record(Step("2"));
  const auto receipts = ledger.Receipts();
  ASSERT_TRUE(receipts.back().todo_step.has_value());
  // The position "2" was resolved against the list when the step was recorded, so the receipt
  // carries the text of the item and not just its number.
  EXPECT_EQ(receipts.back().todo_step->content, "Add tests");
  EXPECT_TRUE(ledger.HasSuccessfulCompleteStepAfter(2));
  EXPECT_TRUE(ledger.HasAnySuccessfulReceipt());

  Ledger reads_only = NewLedger();
  reads_only.Record(Call("read_file", {{"path", "a"}}));
  reads_only.Record(Todos({}));
  EXPECT_FALSE(reads_only.HasSuccessfulTodoProgressReceipt());
}

// Which completions a new todo list may claim, and which it must first prove.
TEST(Ledger, UnverifiedCompletedTodos) {
  // Item 1 is already completed here, so claiming it again needs no proof and only 2 and 3 can be
  // reported.
  const std::vector<TodoItem> before = {
      {"Write parser", "completed", "Writing parser", 0},
      {"Add parser tests", "in_progress", "Adding parser tests", 1},
      {"Update the docs", "pending", "", 0},
  };
  auto proposed_all_done = [&] {
    auto p = before;
    // The blanks check that a status is trimmed before it is compared with "completed".
    for (auto& t : p) t.status = " completed ";
    return p;
  }();
  auto unverified_indexes = [&](const Ledger& ledger) {
    auto r = ledger.UnverifiedCompletedTodos(proposed_all_done);
    std::vector<int64_t> out;
    for (const auto& m : r.items) out.push_back(m.index);
    return std::make_pair(r.found, out);
  };

  struct Case {
    std::string name;
    std::function<void(Ledger&)> fill;
    std::vector<int64_t> want;
  } cases[] = {
      {"no proof at all", [](Ledger&) {}, {2, 3}},
      {"signed off by index", [](Ledger& l) { l.Record(Step("2")); }, {3}},
      {"signed off by text", [](Ledger& l) { l.Record(Step("update the DOCS")); }, {2}},
      {"signed off before the list", [](Ledger&) {}, {2, 3}},
      {"failed sign-off alone", [](Ledger& l) { l.Record(Step("2", false)); }, {2, 3}},
      {"failed sign-off after work",
       [](Ledger& l) {
         // A failed sign-off is accepted when it carries evidence and work was done after the list
         // was recorded. This edit is that work, so item 2 is proven and only 3 remains.
         l.Record(Call("edit_file", {{"path", "p_test.go"}}));
         l.Record(Step("2", false));
       },
       {3}},
      {"failed sign-off without proof shape",
       [](Ledger& l) {
         l.Record(Call("edit_file", {{"path", "p_test.go"}}));
         // The last argument drops the evidence, so the edit before it does not help.
         l.Record(Step("2", false, false));
       },
       {2, 3}},
      {"only reads between",
       [](Ledger& l) {
         // A read is not work, so the failed sign-off after it proves nothing.
         l.Record(Call("read_file", {{"path", "p_test.go"}}));
         l.Record(Step("2", false));
       },
       {2, 3}},
  };
  for (const auto& c : cases) {
    Ledger ledger = NewLedger();
    // The list must be recorded before fill runs, since a "complete_step" receipt is matched
    // against the newest list at the moment it is recorded.
    ledger.Record(Todos(before));
    c.fill(ledger);
    auto [found, indexes] = unverified_indexes(ledger);
    EXPECT_TRUE(found) << c.name;
    EXPECT_EQ(indexes, c.want) << c.name;
  }

  // Without any todo list a first list may mark items completed freely.
  Ledger fresh = NewLedger();
  fresh.Record(Bash("make"));
  auto r = fresh.UnverifiedCompletedTodos(proposed_all_done);
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.items.empty());

  // A sign-off recorded before the list proves the item by its step text.
  Ledger early = NewLedger();
  // No list exists yet, so this receipt has no matched item, and its step text alone has to prove
  // item 3. Item 2 stays unproven.
  early.Record(Step("Update the docs"));
  early.Record(Todos(before));
  EXPECT_EQ(unverified_indexes(early).second, (std::vector<int64_t>{2}));

  // An item already completed is not reported again, even moved and respelt.
  Ledger moved = NewLedger();
  moved.Record(Todos(before));
  // The first name has a full-width W, two blanks and capitals, yet is taken as the same text as
  // "Write parser". The second item is pending and so claims nothing.
  std::vector<TodoItem> reordered = {{"Ｗrite  PARSER", "completed", "", 0},
                                     {"Add parser tests", "pending", "", 1}};
  auto rr = moved.UnverifiedCompletedTodos(reordered);
  EXPECT_TRUE(rr.found);
  EXPECT_TRUE(rr.items.empty());

  // A sign-off matched to one item does not prove an unrelated item that now sits
  // at the same position.
  Ledger shifted = NewLedger();
  shifted.Record(Todos(before));
  shifted.Record(Step("2"));  // matched to "Add parser tests"
  std::vector<TodoItem> swapped = {before[0], {"Deploy to production", "completed", "", 0}};
  auto rs = shifted.UnverifiedCompletedTodos(swapped);
  ASSERT_EQ(rs.items.size(), 1u);
  // The index is the position in the proposed list, and the sign-off of "Add parser tests" does
  // not carry over to the new text there.
  EXPECT_EQ(rs.items[0], (TodoStepMatch{true, 2, "Deploy to production", "completed", ""}));
}

TEST(Ledger, PathsProvenInSession) {
  auto call = [](std::string id, std::string name, Json args) {
    return provider::ToolCall{id, name, MustMarshal(args), "", 0, 0};
  };
  std::vector<provider::Message> history(4);
  history[0].role = "assistant";
  history[0].tool_calls = {call("c1", "write_file", {{"path", "a.go"}}),
                           call("c2", "edit_file", {{"path", "b.go"}}),
                           call("c3", "read_file", {{"path", "c.go"}})};
  history[1].role = "tool";
  history[1].tool_call_id = "c2";
  // A result that begins with "error:" marks the call with the same id as failed, so b.go is
  // unproven for reads and writes alike.
  history[1].content = "error: anchor not found";
  history[2].role = "tool";
  history[2].tool_call_id = "c1";
  // The prefix is tested without trimming, so c1 counts as a success and a.go is proven.
  history[2].content = " error: leading blank means success";
  history[3].role = "assistant";
  // This call has an empty id and no result message. It counts as not failed, and so does c3,
  // which has no result either.
  history[3].tool_calls = {call("", "write_file", {{"path", "d.go"}})};

  EXPECT_TRUE(PathsProvenInSession(history, {"./a.go", "d.go"}, true));
  EXPECT_FALSE(PathsProvenInSession(history, {"b.go"}, false));
  EXPECT_FALSE(PathsProvenInSession(history, {"c.go"}, true));
  EXPECT_TRUE(PathsProvenInSession(history, {"c.go", "a.go"}, false));
  EXPECT_FALSE(PathsProvenInSession(history, {}, false));
}

TEST(Ledger, AbsentLedgerAnswersEmpty) {
  Ledger absent;
  // Record and Reset must do nothing here instead of dereferencing the null state.
  absent.Record(Bash("ls"));
  absent.Reset();
  EXPECT_FALSE(absent);
  EXPECT_FALSE(absent.HasSuccessfulCommand("ls"));
  EXPECT_FALSE(absent.HasFailedCommand("ls"));
  EXPECT_FALSE(absent.HasSuccessfulCommandAfter("ls", -1));
  EXPECT_TRUE(absent.SuccessfulCommands(8).empty());
  EXPECT_FALSE(absent.HasSuccessfulBashMentioningPaths({"a"}));
  EXPECT_FALSE(absent.HasSuccessfulWrite({"a"}));
  EXPECT_FALSE(absent.HasSuccessfulReadOrWrite({"a"}));
  EXPECT_TRUE(absent.TouchedPaths(8, false).empty());
  // An absent ledger answers index 0, whereas one with receipts but no matching write answers -1;
  // found is false in both cases.
  EXPECT_EQ(absent.LatestSuccessfulWriteIndex({"a"}).index, 0);
  EXPECT_FALSE(absent.LatestSuccessfulWriteIndex({"a"}).found);
  EXPECT_EQ(absent.LatestSuccessfulWriterIndex().index, 0);
  EXPECT_FALSE(absent.HasSuccessfulAnchorRefreshReadAfter({"a"}, -1));
  EXPECT_FALSE(absent.HasSuccessfulCompleteStepAfter(-1));
  EXPECT_FALSE(absent.HasSuccessfulTodoWrite());
  EXPECT_FALSE(absent.HasSuccessfulTodoProgressReceipt());
  EXPECT_FALSE(absent.HasAnySuccessfulReceipt());
  EXPECT_FALSE(absent.LatestTodos().found);
  EXPECT_FALSE(absent.IncompleteLatestTodos().found);
  EXPECT_FALSE(absent.MatchLatestTodoStep("1").found);
  EXPECT_FALSE(absent.UnverifiedCompletedTodos({{"a", "completed", "", 0}}).found);
  EXPECT_TRUE(absent.Receipts().empty());
}

TEST(Ledger, ResetAndContext) {
  Ledger ledger = NewLedger();
  ledger.Record(Bash("ls"));
  // The messages are added on top of the context that holds the ledger, and both remain readable
  // from the result.
  Context ctx = WithSessionMessages(WithLedger(Context::Background(), ledger), {provider::Message{}});
  Ledger found = FromContext(ctx);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found.HasSuccessfulCommand("ls"));
  ASSERT_NE(SessionMessagesFromContext(ctx), nullptr);
  EXPECT_EQ(SessionMessagesFromContext(ctx)->size(), 1u);

  EXPECT_FALSE(FromContext(Context::Background()));
  // Storing an absent ledger reads back just like storing none.
  EXPECT_FALSE(FromContext(WithLedger(Context::Background(), Ledger())));
  EXPECT_EQ(SessionMessagesFromContext(Context::Background()), nullptr);

  ledger.Reset();  // the copy in the context shares the receipts
  EXPECT_FALSE(found.HasSuccessfulCommand("ls"));
}

TEST(Ledger, RecordsAndQueriesFromSeveralTasks) {
  Ledger ledger = NewLedger();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads already run; the ledger
    // is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ledger.Record(Bash("cmd" + std::to_string(t)));
        (void)ledger.HasSuccessfulCommand("cmd0");
        (void)ledger.UnverifiedCompletedTodos({});
      }
    });
  }
  // Every thread must be joined before the count is read, and destroying a std::thread that is
  // still joinable would end the program.
  for (auto& th : threads) th.join();
  // Four threads with 50 records each make 200; a lost append would give fewer.
  EXPECT_EQ(ledger.Receipts().size(), 200u);
}

}  // namespace
}  // namespace kestrune::evidence
