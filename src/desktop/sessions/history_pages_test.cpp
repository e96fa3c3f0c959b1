// The transcript conversion and its pages over built conversations: what is shown of
// each message, which recorded display stands in for what, and how user messages
// find their checkpoint turns. The same over a real controller's session is in
// history_app_test.cpp.
#include "desktop/sessions/history_pages.h"

#include <gtest/gtest.h>

#include "agent/steering.h"
#include "base/format.h"

namespace kestrune::desktop {
namespace {

// Leaves every other field at its default. A created_at of 0 counts as no time at all when a
// recorded transcript display is looked up, so messages built without one can only take displays
// that were recorded without a time.
provider::Message Msg(std::string role, std::string content, int64_t created_at = 0) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.created_at = created_at;
  return m;
}

// An empty id makes a result that no call can claim, because results are looked up by call id.
provider::Message ToolMsg(std::string id, std::string name, std::string content) {
  provider::Message m = Msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  m.name = std::move(name);
  return m;
}

// The content stays empty, so such a message shows up as a bare "assistant:" in Contents. Its id
// has to equal that of a ToolMsg for the call to get a summary from the result.
provider::Message Call(std::string id, std::string name, std::string arguments) {
  provider::Message m = Msg("assistant", "");
  provider::ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  m.tool_calls.push_back(std::move(c));
  return m;
}

// Shows the stored text unchanged, so expected contents and hashes can be written straight from
// what a test stores. Synthetic user messages and steers still take no turn under it, so hiding
// them does not depend on the resolver.
std::string Identity(std::string_view s) { return std::string(s); }
const SessionDisplayResolver kPlain = Identity;

// Puts role and text into one string per entry, so a single comparison checks order, role and
// content together. Other fields are not covered and need their own expectations.
std::vector<std::string> Contents(const std::vector<HistoryMessage>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.role + ":" + e.content);
  return out;
}

// A user message with this text is expected to give no entry and to count as no turn.
const std::string kSynthetic = "<kestrune-recovery>resume the work";
// Stored text with a block in front of what the user typed. The resolver built from a session map
// shows it as "hi", while the identity resolver would show all of it.
const std::string kComposed = "<response-language>\nen\n</response-language>\n\nhi";

// Ten messages go in and nine entries come out: the synthetic one is dropped, which shifts every
// later index by one, so the composed message stored at 6 is checked at got[5].
TEST(HistoryConversion, ShowsEachMessageAsTheTranscriptDoes) {
  provider::Message reply = Msg("assistant", "done");
  reply.reasoning_content = "thought";
  reply.images = {"data:image/png;base64,AA"};
  std::vector<provider::Message> conversation = {
      Msg("system", "rules"),
      Msg("user", "first", 11),
      reply,
      Msg("user", std::string(agent::kSteerPrefix) + "\nlook left"),
      Msg("user", kSynthetic),
      Msg("assistant", "after the synthetic turn"),
      Msg("user", kComposed),
      Call("c1", "bash", R"({"command":"ls"})"),
      ToolMsg("c1", "bash", "a\nb\n"),
      ToolMsg("", "bash", "shown whole"),
  };
  // The map is empty, so no display is recorded for any message and "hi" can only come from
  // stripping the stored text itself.
  std::vector<HistoryMessage> got =
      HistoryMessagesWithSessionDisplays(conversation, SessionDisplayResolverFromMap({}, "s.jsonl"), {}, {}, {});
  // The escaped bytes are the UTF-8 form of the arrow U+21AA, which the notice carries in place of
  // the steer prefix.
  EXPECT_EQ(Contents(got), (std::vector<std::string>{"system:rules", "user:first", "assistant:done",
                                                     "notice:\xE2\x86\xAA look left",
                                                     "assistant:after the synthetic turn", "user:hi", "assistant:",
                                                     "tool:", "tool:shown whole"}));
  EXPECT_EQ(got[1].created_at, 11);
  EXPECT_EQ(got[2].reasoning, "thought");
  EXPECT_EQ(got[2].images, reply.images);
  // The stored text is kept for submitting again only where it differs from what is shown; "first"
  // is shown as stored, so its field stays empty.
  EXPECT_EQ(got[5].submit_text, kComposed);
  EXPECT_EQ(got[1].submit_text, "");
  ASSERT_EQ(got[6].tool_calls.size(), 1u);
  EXPECT_EQ(got[6].tool_calls[0].subject, "ls");
  EXPECT_EQ(got[6].tool_calls[0].summary, "2 lines");  // from its result
  EXPECT_TRUE(got[6].tool_calls[0].arguments_archived);
  // The flag goes with the emptied content: the result of c1 is listed as a bare "tool:", while
  // the one without a call id keeps its text and has no flag.
  EXPECT_TRUE(got[7].tool_result_archived);
  EXPECT_EQ(got[7].tool_call_id, "c1");
  EXPECT_EQ(got[7].tool_name, "bash");
  EXPECT_FALSE(got[8].tool_result_archived);
}

// Here too the shown text differs from the stored one, as it is read from source_event inside the
// block, yet submit_text must stay empty, unlike for a composed message.
TEST(HistoryConversion, ExecutionBlockIsNoTextToSubmitAgain) {
  std::string stored = "<memory-compiler-execution>\n{\"source_event\":\"fix the build\"}\n</memory-compiler-execution>";
  std::vector<HistoryMessage> got =
      HistoryMessagesWithSessionDisplays({Msg("user", stored)}, SessionDisplayResolverFromMap({}, "s.jsonl"), {}, {}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "fix the build");
  EXPECT_EQ(got[0].submit_text, "");
}

TEST(HistoryConversion, RecordedDisplaysGoToTheirTurnsInOrder) {
  auto shown = [](std::string text) { return std::vector<HistoryMessage>{HistoryMessage::Of("assistant", text)}; };
  // All three user messages store the same text and so share this hash, which leaves only queue
  // order and creation time to tell them apart.
  const std::string hash = MessageDisplayKey("again");
  std::vector<PlannerDisplayTurn> planner = {{hash, shown("plan 1")}, {hash, shown("plan 2")}, {"", shown("x")}};
  // The message at 111 finds no display with its time and takes "display a"; the one at 222 takes
  // its own; the one at 333 finds both queues empty and keeps its stored reply.
  std::vector<TranscriptDisplayTurn> transcript = {
      {hash, 0, shown("display a")},
      {hash, 222, shown("display at 222")},
      {hash, 0, {}},  // no messages: dropped
  };
  std::vector<provider::Message> conversation = {
      Msg("user", "again", 111), Msg("assistant", "stored 1"), ToolMsg("t", "bash", "ok"),
      Msg("user", "again", 222), Msg("assistant", "stored 2"),
      Msg("user", "again", 333), Msg("assistant", "stored 3"),
  };
  std::vector<HistoryMessage> got = HistoryMessagesWithSessionDisplays(conversation, kPlain, planner, {}, transcript);
  EXPECT_EQ(Contents(got), (std::vector<std::string>{
                               "user:again", "assistant:plan 1", "assistant:display a",        // stored ones replaced
                               "user:again", "assistant:plan 2", "assistant:display at 222",  // its own time first
                               "user:again", "assistant:stored 3",                            // nothing left
                           }));
}

TEST(HistoryPages, PageWindowsOverVisibleTurns) {
  std::vector<provider::Message> conversation = {Msg("system", "before any turn")};
  for (int i = 0; i < 130; ++i) {
    conversation.push_back(Msg("user", Sprintf("turn %d", i)));
    // The steer and the synthetic message below are user messages inside turns 5 and 6, yet the
    // total must stay 130.
    if (i == 5) conversation.push_back(Msg("user", std::string(agent::kSteerPrefix) + "\nsteer"));
    if (i == 6) conversation.push_back(Msg("user", kSynthetic));
    conversation.push_back(Msg("assistant", Sprintf("reply %d", i)));
  }
  // With 130 turns, before 70 and size 60 give 70 - 60 = 10 as start, and before 10 stops at 0
  // instead of -50. A before of 0, -3 or 131 means the end, 130, and a size of 0 means 60.
  struct Case {
    int64_t before, size;
    int64_t start, end;
    bool older;
  } cases[] = {
      {0, 60, 70, 130, true},   {70, 60, 10, 70, true},   {10, 60, 0, 10, false}, {131, 60, 70, 130, true},
      {-3, 60, 70, 130, true},  {0, 0, 70, 130, true},    {0, 500, 0, 130, false}, {130, 200, 0, 130, false},
  };
  for (const auto& c : cases) {
    HistoryPage page =
        HistoryPageFromProviderMessagesWithSessionDisplays(conversation, kPlain, {}, {}, c.before, {}, c.size);
    SCOPED_TRACE(Sprintf("before %d size %d", c.before, c.size));
    EXPECT_EQ(page.total_turns, 130);
    EXPECT_EQ(page.start_turn, c.start);
    EXPECT_EQ(page.end_turn, c.end);
    EXPECT_EQ(page.has_older, c.older);
    ASSERT_FALSE(page.messages.empty());
    // The system message precedes turn 0, so it belongs only to a page that starts there, where it
    // pushes the first user message to the second entry.
    bool has_preamble = page.messages.front().content == "before any turn";
    EXPECT_EQ(has_preamble, c.start == 0);
    const HistoryMessage& first_user = page.messages[has_preamble ? 1 : 0];
    EXPECT_EQ(first_user.content, Sprintf("turn %d", c.start));
    EXPECT_EQ(page.messages.back().content, Sprintf("reply %d", c.end - 1));
  }
  // A page size above 200 is 200.
  EXPECT_EQ(HistoryPageFromProviderMessagesWithSessionDisplays(conversation, kPlain, {}, {}, 0, {}, 500).start_turn, 0);
  // With 130 turns a size of 200 and one of 500 both reach turn 0, so the cap shows only on a
  // longer conversation: 300 - 200 = 100. The added turns have no replies, as a user message alone
  // makes a turn.
  std::vector<provider::Message> longer = conversation;
  for (int i = 130; i < 300; ++i) longer.push_back(Msg("user", Sprintf("turn %d", i)));
  EXPECT_EQ(HistoryPageFromProviderMessagesWithSessionDisplays(longer, kPlain, {}, {}, 0, {}, 500).start_turn, 100);
}

// The page stays empty although "hello" comes before any visible user message and would belong to
// a page starting at 0: with a total of zero turns there is no page to put it on.
TEST(HistoryPages, NoVisibleTurnGivesAnEmptyPageButTheWholeHistoryShowsIt) {
  std::vector<provider::Message> conversation = {Msg("assistant", "hello"), Msg("user", kSynthetic)};
  HistoryPage page = HistoryPageFromProviderMessagesWithSessionDisplays(conversation, kPlain, {}, {}, 0, {}, 60);
  EXPECT_EQ(page, HistoryPage{});
  EXPECT_EQ(Contents(HistoryMessagesWithSessionDisplays(conversation, kPlain, {}, {}, {})),
            std::vector<std::string>{"assistant:hello"});
  Json j = Json(page);
  // Pins the key names and their order, and that zeros, false and the empty list are written out.
  EXPECT_EQ(MustMarshal(j), R"({"messages":[],"startTurn":0,"endTurn":0,"totalTurns":0,"hasOlder":false})");
}

TEST(HistoryPages, CallsSeeResultsAndCompletedStepsOfOtherPages) {
  std::vector<provider::Message> conversation = {
      Msg("user", "plan it"),
      Call("t1", "todo_write", R"({"todos":[{"content":"a","status":"in_progress"},{"content":"b","status":"pending"}]})"),
      ToolMsg("t1", "todo_write", "ok"),
      Call("r1", "bash", R"({"command":"ls"})"),
      Msg("user", "go on"),
      ToolMsg("r1", "bash", "one\ntwo\nthree"),
      Call("s1", "complete_step", R"({"step_index":1})"),
      ToolMsg("s1", "complete_step", "ok"),
  };
  // Turn 0 is the user message, both calls and the first result, four entries; the result of r1
  // and the completed step come after "go on" and so lie in turn 1.
  HistoryPage older = HistoryPageFromProviderMessagesWithSessionDisplays(conversation, kPlain, {}, {}, 1, {}, 1);
  ASSERT_EQ(older.messages.size(), 4u);
  // step_index counts from 1, so it completes "a", and the next pending step "b" moves to
  // in_progress in the arguments shown for the earlier call.
  EXPECT_EQ(older.messages[1].tool_calls[0].arguments,
            R"({"todos":[{"content":"a","status":"completed"},{"content":"b","status":"in_progress"}]})");
  EXPECT_EQ(older.messages[3].tool_calls[0].summary, "3 lines");
}

// Without an association a record can be bound only through the controller's bindings or its
// prompt.
checkpoint::Meta Meta(int64_t turn, std::string prompt, std::string association = "") {
  checkpoint::Meta m;
  m.turn = turn;
  m.prompt = std::move(prompt);
  m.association_id = std::move(association);
  return m;
}

// Carries both the turn and the id, since the id alone does not bind: the stored turn has to agree
// with that of the record.
provider::Message Associated(std::string content, int64_t turn, std::string association) {
  provider::Message m = Msg("user", std::move(content));
  m.checkpoint_turn = turn;
  m.checkpoint_association_id = std::move(association);
  return m;
}

TEST(HistoryCheckpoints, ThreePassesBindOnlyWhatIsUnambiguous) {
  const SessionDisplayResolver strip = SessionDisplayResolverFromMap({}, "s.jsonl");
  using Bindings = std::map<int64_t, int64_t>;
  // In the cases where an association id fails, the prompt "a" would match the record, yet the
  // expected turn is -1: such a message does not fall back to its prompt.
  struct Case {
    std::string name;
    std::vector<provider::Message> conversation;
    std::vector<checkpoint::Meta> checkpoints;
    // The key places the message and the value is its turn, so {1, 2} gives the second message
    // turn 2. A dropped binding does not use up its turn: with {1, 1} refused, message "a" still
    // gets turn 1 by prompt.
    std::optional<Bindings> bindings;
    // Hidden messages take no slot here, so the case with a steer, a synthetic message and "a"
    // expects a single value.
    std::vector<int64_t> want;  // per visible user message
  } cases[] = {
      {"by prompt", {Msg("user", "a"), Msg("assistant", "x"), Msg("user", "b")}, {Meta(1, "a"), Meta(2, "b")}, {}, {1, 2}},
      {"a prompt that two messages match binds neither",
       {Msg("user", "same"), Msg("user", "same"), Msg("user", "c")}, {Meta(1, "same"), Meta(3, "c")}, {}, {-1, -1, 3}},
      {"a message that two records name is bound to neither",
       {Msg("user", "dup"), Msg("user", "c")}, {Meta(1, "dup"), Meta(2, "dup"), Meta(3, "c")}, {}, {-1, 3}},
      {"prompts match through the resolver", {Msg("user", kComposed)}, {Meta(4, "hi")}, {}, {4}},
      {"by association id, even against a prompt",
       {Associated("a", 7, "x1"), Msg("user", "b")}, {Meta(7, "other", "x1"), Meta(8, "b")}, {}, {7, 8}},
      {"an association id shared by two messages binds none",
       {Associated("a", 7, "x1"), Associated("b", 7, "x1")}, {Meta(7, "a", "x1")}, {}, {-1, -1}},
      {"an association id with another stored turn binds none", {Associated("a", 6, "x1")}, {Meta(7, "a", "x1")}, {}, {-1}},
      {"controller bindings decide between equal prompts",
       {Msg("user", "same"), Msg("user", "same")}, {Meta(1, "same"), Meta(2, "same")}, Bindings{{0, 1}, {1, 2}}, {1, 2}},
      {"a binding whose prompt does not match is dropped",
       {Msg("user", "a"), Msg("user", "b")}, {Meta(1, "a")}, Bindings{{1, 1}}, {1, -1}},
      {"a binding outside the conversation is dropped", {Msg("user", "a")}, {Meta(1, "zzz")}, Bindings{{9, 1}}, {-1}},
      {"a later record of a turn replaces an earlier one", {Msg("user", "new")}, {Meta(1, "old"), Meta(1, "new")}, {}, {1}},
      {"steers and synthetic messages take no turn",
       {Msg("user", std::string(agent::kSteerPrefix) + "\na"), Msg("user", kSynthetic), Msg("user", "a")},
       {Meta(1, "a")}, {}, {1}},
      {"no checkpoints", {Msg("user", "a")}, {}, {}, {-1}},
  };
  for (const auto& c : cases) {
    HistoryCheckpointTurnMap turns =
        ResolveHistoryCheckpointTurns(c.conversation, strip, c.checkpoints, c.bindings ? &*c.bindings : nullptr);
    EXPECT_EQ(HistoryCheckpointTurns(c.conversation, strip, turns), c.want) << c.name;
  }
}

TEST(HistoryCheckpoints, PageEntriesCarryTheirTurnAndZeroIsATurn) {
  std::vector<provider::Message> conversation = {Msg("user", "a"), Msg("assistant", "x"), Msg("user", "b")};
  HistoryCheckpointTurnMap turns = ResolveHistoryCheckpointTurns(conversation, kPlain, {Meta(0, "a"), Meta(5, "b")}, nullptr);
  // The window holds only "b", which is at index 2 in the conversation and 0 in the window; looked
  // up by its old index it would lose turn 5.
  HistoryPage page = HistoryPageFromProviderMessagesWithSessionDisplays(conversation, kPlain, {}, turns, 2, {}, 1);
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_EQ(page.messages[0].checkpoint_turn, std::optional<int64_t>(5));  // re-keyed to the window
  std::vector<HistoryMessage> all = HistoryMessagesWithSessionDisplays(conversation, kPlain, {}, turns, {});
  EXPECT_EQ(all[0].checkpoint_turn, std::optional<int64_t>(0));
  // Turn 0 is written to the JSON, so a missing turn has to be nullopt and cannot be told by a
  // zero.
  EXPECT_EQ(MustMarshal(Json(all[0])), R"({"role":"user","content":"a","checkpointTurn":0})");
  EXPECT_EQ(all[1].checkpoint_turn, std::nullopt);
}

}  // namespace
}  // namespace kestrune::desktop
