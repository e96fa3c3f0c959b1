// Planner and transcript displays stored through the tab event sink's Emit, read back
// from the side files in the session directory.
#include "desktop/tabs/display_recording.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "fileutil/mkdir.h"

namespace kestrune::desktop {
namespace {

// A controller stub with a fixed directory and path whose history a test replaces between events.
// The code under test asks for the history anew at each flush, so a new assignment takes effect at
// the next one.
class HistorySession : public testing::StubSession {
 public:
  HistorySession(std::string dir, std::string path) {
    dir_ = std::move(dir);
    session_path_ = std::move(path);
  }
  std::vector<provider::Message> History() const override { return history; }
  std::vector<provider::Message> history;
};

// Events carry the "planner" source by default; a test that needs another source overwrites it
// afterwards.
event::Event Planner(event::Kind kind, std::string text = "") {
  event::Event e;
  e.kind = kind;
  e.text = std::move(text);
  e.source = "planner";
  return e;
}

// The arguments are the same for every call, and their path is what the stored call shows as its
// subject.
event::Event PlannerTool(event::Kind kind, std::string id, std::string name, std::string output = "",
                         std::string err = "") {
  event::Event e = Planner(kind);
  e.tool.id = std::move(id);
  e.tool.name = std::move(name);
  e.tool.args = R"({"path":"src/a.cc"})";
  e.tool.output = std::move(output);
  e.tool.err = std::move(err);
  return e;
}

provider::Message Msg(std::string role, std::string content, int64_t created = 0) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.created_at = created;
  return m;
}

// Runs the real sink and sessions service over a private root, with only the controller stubbed.
// Tests go in through Emit and look at the files that result, so the order in which the sink calls
// the recording steps is covered too.
class DisplayRecordingTest : public testing::PrivateRootsTest {
 protected:
  DisplayRecordingTest() {
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means the directory was
    // made.
    EXPECT_FALSE(fileutil::MkdirAllPath(SessionDir(), 0700));
    tabs_ = std::make_unique<testing::TabOwners>(testing::TabOwners::Parts{.sessions = NewDesktopSessions()});
    tab_ = std::make_shared<WorkspaceTab>();
    tab_->id = "tab_1";
    ctrl_ = std::make_shared<HistorySession>(SessionDir(), SessionDir() + "/s.jsonl");
    tab_->ctrl = ctrl_;
    tabs_->tab_steps().AddTab(tab_);
    // The sink is made once the tab has its controller and is registered. The null last argument
    // is the window: these tests read files, not page events.
    tab_->sink = TabEventSink::ForTab(tab_.get(), tabs_.get(), nullptr);
  }
  std::string SessionDir() const { return dir_.Join("sessions"); }
  void Emit(const std::vector<event::Event>& events) {
    for (const auto& e : events) tab_->sink->Emit(e);
  }
  // The turns stored for s.jsonl in the side file; null when there is none.
  Json Turns(const char* file) {
    // The file is read again on each call, so a result taken before an Emit does not show what
    // that Emit stored.
    std::string text = Read(SessionDir() + "/" + file);
    if (text.empty()) return nullptr;
    return Json::parse(text)["s.jsonl"];
  }

  std::unique_ptr<testing::TabOwners> tabs_;
  std::shared_ptr<WorkspaceTab> tab_;
  std::shared_ptr<HistorySession> ctrl_;
};

TEST_F(DisplayRecordingTest, PlannerTurnIsStoredUnderTheLastUserMessage) {
  // Two user messages, so that filing under the wrong one would show in the hash checked below.
  ctrl_->history = {Msg("user", "first"), Msg("assistant", "ok"), Msg("user", "plan the change")};
  // 7 + 3000 characters, well past the 2000 at which the stored text is clipped.
  std::string long_failure = "error: " + std::string(3000, 'x');
  event::Event executor = Planner(event::Kind::kText, "executor text");
  executor.source = "executor";
  event::Event warn = Planner(event::Kind::kNotice, "slow");
  warn.level = event::Level::kWarn;
  // The result has an id but no name, so "grep" can only come from the dispatch with the same id,
  // c2.
  event::Event nameless = PlannerTool(event::Kind::kToolResult, "c2", "", "", long_failure);
  Emit({Planner(event::Kind::kTurnStarted), Planner(event::Kind::kReasoning, "think"),
        Planner(event::Kind::kText, "Look"), Planner(event::Kind::kText, "ing"), executor,
        PlannerTool(event::Kind::kToolDispatch, "c1", "read_file"),
        PlannerTool(event::Kind::kToolDispatch, "c2", "grep"),
        PlannerTool(event::Kind::kToolDispatch, "c2", "grep"),
        PlannerTool(event::Kind::kToolResult, "c1", "read_file", "contents\nmore"), nameless,
        Planner(event::Kind::kText, "Done"), warn, Planner(event::Kind::kPhase, "executing"),
        Planner(event::Kind::kTurnDone)});

  Json turns = Turns(".planner-display.json");
  ASSERT_TRUE(turns.is_array());
  // One record for the whole turn, although the history holds two user messages.
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["userHash"], MessageDisplayKey("plan the change"));
  const Json& m = turns[0]["messages"];
  ASSERT_EQ(m.size(), 7u) << m.dump(1);
  // Two texts extend one message; the executor's never enter.
  EXPECT_EQ(m[0]["content"], "Looking");
  EXPECT_EQ(m[0]["reasoning"], "think");
  EXPECT_FALSE(m[0].contains("toolCalls"));
  // A call after text opens a text-less message; the next call joins it, and a
  // repeated dispatch replaces its call.
  EXPECT_EQ(m[1]["content"], "");
  ASSERT_EQ(m[1]["toolCalls"].size(), 2u);
  EXPECT_EQ(m[1]["toolCalls"][0]["subject"], "src/a.cc");
  // "contents\nmore" has one line break and counts as two lines. The summary sits on the call,
  // while the result message itself stays without text.
  EXPECT_EQ(m[1]["toolCalls"][0]["summary"], "2 lines");
  // A successful result without text, a failed one clipped in both fields with the
  // name remembered at dispatch.
  EXPECT_EQ(m[2], Json({{"role", "tool"}, {"content", ""}, {"toolCallId", "c1"}, {"toolName", "read_file"}}));
  EXPECT_EQ(m[3]["toolName"], "grep");
  std::string clipped = m[3]["content"];
  // 2000 kept characters plus a line break and three dots make 2004.
  EXPECT_EQ(clipped.size(), 2000u + 4);
  EXPECT_TRUE(clipped.ends_with("\n..."));
  EXPECT_EQ(m[3]["toolResultError"], clipped);
  // Text after a tool result starts a new message.
  EXPECT_EQ(m[4]["content"], "Done");
  EXPECT_EQ(m[5], Json({{"role", "notice"}, {"content", "slow"}, {"level", "warn"}}));
  EXPECT_EQ(m[6], Json({{"role", "phase"}, {"content", "executing"}}));

  // The turn was taken: the next turn's end stores nothing more.
  Emit({Planner(event::Kind::kTurnStarted), Planner(event::Kind::kTurnDone)});
  EXPECT_EQ(Turns(".planner-display.json").size(), 1u);
}

TEST_F(DisplayRecordingTest, TurnWithoutUserMessageStoresNothingAndDiscards) {
  // Two ways of having nothing to file under: no message at all, and a user message of spaces
  // only.
  for (auto history : {std::vector<provider::Message>{}, std::vector{Msg("user", "  ")}}) {
    ctrl_->history = history;
    // No turn start is sent in this test, so "lost" can only be discarded by the turn's end taking
    // the messages, not by a reset.
    Emit({Planner(event::Kind::kText, "lost"), Planner(event::Kind::kTurnDone)});
  }
  ctrl_->history = {Msg("user", "now")};
  Emit({Planner(event::Kind::kText, "kept"), Planner(event::Kind::kTurnDone)});
  Json turns = Turns(".planner-display.json");
  ASSERT_EQ(turns.size(), 1u);
  // Had either "lost" survived, its text would stand in front of "kept" here.
  EXPECT_EQ(turns[0]["messages"], Json::parse(R"([{"role":"assistant","content":"kept"}])"));
}

TEST_F(DisplayRecordingTest, CompactionStoresEveryTurnAndTurnDoneOnlyTheLast) {
  provider::Message call = Msg("assistant", "");
  // The call and its result are joined by the id t1; without the result the summary could not be
  // worked out.
  call.tool_calls.resize(1);
  call.tool_calls[0].id = "t1";
  call.tool_calls[0].name = "read_file";
  call.tool_calls[0].arguments = R"({"path":"b.txt"})";
  provider::Message result = Msg("tool", "line one");
  result.tool_call_id = "t1";
  // Three user turns: "one" with a plain reply, "empty" followed at once by the next user message,
  // and "two" with a tool call, its result and a reply.
  ctrl_->history = {Msg("system", "sys"),
                    Msg("user", "one", 10),
                    Msg("assistant", "reply one"),
                    Msg("user", "empty", 20),
                    Msg("user", "two", 30),
                    call,
                    result,
                    Msg("assistant", "reply two")};
  // Only the last turn is written, so "one" is still absent from the file although its reply is in
  // the history.
  Emit({Planner(event::Kind::kTurnDone)});
  Json turns = Turns(".transcript-display.json");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["userHash"], MessageDisplayKey("two"));
  EXPECT_EQ(turns[0]["userCreatedAt"], 30);
  // "line one" has no line break and counts as one; the word "lines" does not change with the
  // number.
  EXPECT_EQ(turns[0]["messages"][0]["toolCalls"][0]["summary"], "1 lines");

  Emit({Planner(event::Kind::kCompactionStarted)});
  turns = Turns(".transcript-display.json");
  ASSERT_EQ(turns.size(), 2u);  // "two" merged in place, "empty" has no messages
  EXPECT_EQ(turns[0]["userHash"], MessageDisplayKey("two"));
  // Records stand in the order they were first stored, not by creation time: "one" was created at
  // 10 and "two" at 30, yet "one" comes second because only the compaction stored it.
  EXPECT_EQ(turns[1]["userHash"], MessageDisplayKey("one"));
  EXPECT_EQ(turns[1]["messages"], Json::parse(R"([{"role":"assistant","content":"reply one"}])"));
}

TEST_F(DisplayRecordingTest, DamagedSideFilesLoseNothing) {
  // The creation time 5 tells this turn's record apart from the one planted further down, which
  // has 3.
  ctrl_->history = {Msg("user", "q", 5), Msg("assistant", "a")};
  const std::string path = SessionDir() + "/.transcript-display.json";
  // Unreadable as a whole: its bytes are kept aside, the new turn is written, and the
  // planner's side file is written too.
  Write(path, "{broken");
  Emit({Planner(event::Kind::kText, "plan"), Planner(event::Kind::kTurnDone)});
  EXPECT_EQ(Turns(".transcript-display.json").size(), 1u);
  EXPECT_EQ(Turns(".planner-display.json").size(), 1u);
  // The kept copy's name goes on after "corrupt-" with a part the test does not know, so it is
  // found by prefix.
  int copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(SessionDir()))
    if (e.path().filename().string().starts_with(".transcript-display.json.corrupt-")) {
      ++copies;
      EXPECT_EQ(Read(e.path().string()), "{broken");
    }
  EXPECT_EQ(copies, 1);
  // An earlier version's file: the records that still decode are kept beside the new
  // turn, those of another shape are left out.
  Write(path, R"({"sessions":{"s.jsonl":[1,{"user":5,"createdAt":"x"},{"user":"other","createdAt":3,)"
              R"("messages":[{"role":"assistant","content":"old"}]}]}})");
  // Of the three planted records, the bare number and the one with a numeric user and a text time
  // do not decode; only "other" does. They sit under a "sessions" object, while Turns finds
  // "s.jsonl" at the top level, so this store also rewrites the file's shape.
  Emit({Planner(event::Kind::kTurnDone)});
  Json turns = Turns(".transcript-display.json");
  ASSERT_EQ(turns.size(), 2u) << turns;
  // The planted record holds the plain text "other" and comes back under its display key, ahead of
  // the new turn.
  EXPECT_EQ(turns[0]["userHash"], MessageDisplayKey("other"));
  EXPECT_EQ(turns[0]["messages"][0]["content"], "old");
  EXPECT_EQ(turns[1]["userCreatedAt"], 5);
}

}  // namespace
}  // namespace kestrune::desktop
