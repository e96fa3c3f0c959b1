// The preview of session files without a controller: transcripts with their journal's
// checkpoint turns, and event logs read record by record.
#include "desktop/sessions/session_preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/store/session_store.h"
#include "base/format.h"
#include "checkpoint/names.h"
#include "checkpoint/records.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

// Creates the parent folders, which the checkpoint journal needs, and replaces a file already
// there, so a loop can reuse one name. Binary mode keeps line ends and NUL bytes as given.
void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Ends every record with a newline, the last one too, so that results can be joined with each
// other or with broken text in between.
std::string Lines(std::initializer_list<Json> records) {
  std::string out;
  for (const Json& r : records) out += MustMarshal(r) + "\n";
  return out;
}

provider::Message PreviewMsg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Each test gets a fixture of its own and with it a separate session directory, so files of the
// same name do not meet.
class SessionPreviewTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Join(name); }
  fileutil::testing::TempDir dir_;
};

// Saves a real transcript, then puts a checkpoint and a display text beside it, and checks that
// the preview joins all three with no controller.
TEST_F(SessionPreviewTest, TranscriptTakesCheckpointTurnsFromTheJournalOnDisk) {
  const std::string path = Path("s.jsonl");
  auto session = agent::NewSessionWithMessages(
      {PreviewMsg("user", "first"), PreviewMsg("assistant", "one"), PreviewMsg("user", "second"), PreviewMsg("assistant", "two")});
  ASSERT_FALSE(agent::Save(*session, path));
  checkpoint::Checkpoint c;
  // Turn 4 differs on purpose from the message's place: "second" is the user turn with index 1, so
  // the expected 4 can only come from the journal.
  c.turn = 4;
  c.prompt = "second";
  // Folder and file name come from the checkpoint code itself, so the test follows its layout on
  // disk.
  WriteText(checkpoint::JournalDirForTranscript(path) + "/" + checkpoint::canonicalCheckpointName(4),
            MustMarshal(Json(c)));
  ASSERT_TRUE(RecordSessionDisplayText(dir_.path(), path, "first", "first, as typed").ok());

  auto messages = PreviewSessionMessages(dir_.path(), "s.jsonl");  // relative to the directory
  ASSERT_TRUE(messages) << messages.error().Text();
  ASSERT_EQ(messages->size(), 4u);
  EXPECT_EQ((*messages)[0].content, "first, as typed");
  EXPECT_EQ((*messages)[0].submit_text, "first");
  // No checkpoint has the prompt "first", so this message gets no turn, not 0.
  EXPECT_EQ((*messages)[0].checkpoint_turn, std::nullopt);
  EXPECT_EQ((*messages)[2].checkpoint_turn, std::optional<int64_t>(4));

  // Two turns with a page size of 1 leave turn 1, that is "second" and "two". The checkpoint turn
  // must stay with its message, now at index 0 instead of 2.
  auto page = PreviewSessionPage(dir_.path(), path, 0, 1);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->total_turns, 2);
  EXPECT_EQ(page->start_turn, 1);
  ASSERT_EQ(page->messages.size(), 2u);
  EXPECT_EQ(page->messages[0].checkpoint_turn, std::optional<int64_t>(4));
}

// The wanted texts are those of the path check, which shows that the preview passes its errors on
// unchanged, for the whole reading and the page alike.
TEST_F(SessionPreviewTest, PathsOutsideTheDirectoryAndMissingFilesFail) {
  fileutil::testing::TempDir other;
  // The file really exists, so its refusal is owed to where it lies and not to its absence.
  WriteText(other.Join("x.jsonl"), "");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "empty session path"},
      {"notes.txt", "not a session file: notes.txt"},
      {other.Join("x.jsonl"), "session path outside session dir: " + other.Join("x.jsonl")},
      {"../x.jsonl", "session path outside session dir: ../x.jsonl"},
  };
  for (const auto& c : cases) {
    auto got = PreviewSessionMessages(dir_.path(), c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.want);
    auto page = PreviewSessionPage(dir_.path(), c.path, 0, 60);
    EXPECT_FALSE(page);
  }
  // A missing file passes the path check, which does not ask for existence, and fails only when it
  // is opened. The system's part of the message may vary, so just the name is looked for.
  auto missing = PreviewSessionMessages(dir_.path(), "gone.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("gone.jsonl"), std::string::npos) << missing.error().Text();
}

// One log with every kind the reader knows, in an order where results follow their calls. Between
// them the records use both spellings of the paired fields, a padded type in place of kind, and a
// function nested in its call.
TEST_F(SessionPreviewTest, EventLogRecordsBecomeEntries) {
  const std::string path = Path("events.jsonl");
  WriteText(path, Lines({
                      {{"kind", "user.message"}, {"text", "list it"}, {"time", "2026-01-02T03:04:05Z"}},
                      {{"kind", "phase"}, {"content", "planning"}},
                      {{"kind", "notice"}, {"text", "careful"}, {"level", "warn"}},
                      {{"kind", "notice"}, {"text", "fyi"}, {"level", "WARN"}},
                      {{"type", " model.final "},
                       {"content", "running"},
                       {"reasoningContent", "why"},
                       {"createdAt", 1767323045000},
                       {"toolCalls", Json::array({{{"id", "c1"}, {"function", {{"name", "bash"}, {"arguments", R"({"command":"ls"})"}}}}})}},
                      {{"kind", "tool.result"}, {"callId", "c1"}, {"output", "a\nb\n"}},
                      {{"kind", "tool.result"}, {"toolCallId", "c9"}, {"content", "error: nope"}},
                      {{"kind", "something.new"}, {"text", "ignored"}},
                      {{"kind", "compaction_started"}, {"trigger", "auto"}},
                      {{"kind", "compaction_done"}, {"compaction", {{"trigger", "auto"}, {"messages", 12}, {"summary", "s"}, {"archive", "a.jsonl"}}}},
                      {{"role", "user"}, {"content", "no kind: skipped"}},
                  }));
  auto got = PreviewEventSessionMessages(path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->found);
  const auto& m = got->messages;
  // Eleven records give nine entries: "something.new" and the record without a kind add nothing,
  // and reading goes on past the unknown kind.
  ASSERT_EQ(m.size(), 9u);
  EXPECT_EQ(m[0].role, "user");
  // The time text 2026-01-02T03:04:05Z in milliseconds since 1970; the "model.final" record gives
  // the same instant as a number in createdAt, so both forms must agree.
  EXPECT_EQ(m[0].created_at, 1767323045000);
  EXPECT_EQ(m[1].role, "phase");
  EXPECT_EQ(m[1].content, "planning");
  EXPECT_EQ(m[2].level, "warn");
  // The level was "WARN": the comparison minds case.
  EXPECT_EQ(m[3].level, "info");
  EXPECT_EQ(m[4].role, "assistant");
  EXPECT_EQ(m[4].reasoning, "why");
  EXPECT_EQ(m[4].created_at, 1767323045000);
  ASSERT_EQ(m[4].tool_calls.size(), 1u);
  EXPECT_EQ(m[4].tool_calls[0].name, "bash");
  // The subject is taken from the arguments, here the command in {"command":"ls"}, and the
  // arguments themselves are then marked as archived.
  EXPECT_EQ(m[4].tool_calls[0].subject, "ls");
  EXPECT_EQ(m[4].tool_calls[0].summary, "2 lines");  // filled in by the result that came later
  EXPECT_TRUE(m[4].tool_calls[0].arguments_archived);
  EXPECT_EQ(m[5].tool_name, "bash");  // the name of the call it answers
  EXPECT_TRUE(m[5].tool_result_archived);
  EXPECT_EQ(m[5].content, "");
  EXPECT_EQ(m[6].tool_call_id, "c9");
  // No call "c9" was read, so there is no name to borrow, but the error text is still shown.
  EXPECT_EQ(m[6].tool_result_error, "error: nope");
  EXPECT_EQ(m[6].tool_name, "");
  EXPECT_TRUE(m[7].pending);
  EXPECT_EQ(m[7].trigger, "auto");
  EXPECT_EQ(m[8].messages, 12);
  EXPECT_EQ(m[8].archive, "a.jsonl");
  EXPECT_FALSE(m[8].pending);
}

// Separates two questions: whether a file counts as an event log, and how many entries it gives. A
// record with a kind settles the first even when it adds no entry; a record that does not decode
// ends the reading but keeps what came before.
TEST_F(SessionPreviewTest, WhatMakesAFileAnEventLog) {
  struct Case {
    std::string name, text;
    bool found;
    size_t entries;
  } cases[] = {
      {"only empty user messages", Lines({{{"kind", "user.message"}, {"text", ""}}}), true, 0},
      {"an unknown kind", Lines({{{"kind", "future.thing"}}}), true, 0},
      {"no kind anywhere", Lines({{{"role", "user"}, {"content", "hi"}}}), false, 0},
      {"a blank kind", Lines({{{"kind", "  "}, {"type", ""}}}), false, 0},
      {"reading stops at a value that does not decode",
       Lines({{{"kind", "phase"}, {"text", "a"}}}) + "{broken\n" + Lines({{{"kind", "phase"}, {"text", "b"}}}), true, 1},
      {"a record of the wrong shape ends it too",
       Lines({{{"kind", "phase"}, {"text", "a"}}, {{"kind", "phase"}, {"text", 5}}, {{"kind", "phase"}, {"text", "c"}}}),
       true, 1},
      {"records need not be one per line", R"({"kind":"phase","text":"a"} {"kind":"phase","text":"b"})", true, 2},
      {"an empty file", "", false, 0},
  };
  for (const auto& c : cases) {
    const std::string path = Path("case.jsonl");
    WriteText(path, c.text);
    auto got = PreviewEventSessionMessages(path);
    // Every case succeeds, the broken ones too: bad content is never an error at this level, just
    // an earlier end.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->found, c.found) << c.name;
    EXPECT_EQ(got->messages.size(), c.entries) << c.name;
  }
  // A file whose only user messages are empty is not read as a transcript either.
  WriteText(Path("empty-users.jsonl"), Lines({{{"kind", "user.message"}, {"text", ""}}}));
  // Goes through the function that chooses between the two readings, where a transcript would
  // otherwise be tried next.
  auto shown = PreviewSessionMessages(dir_.path(), "empty-users.jsonl");
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_TRUE(shown->empty());
}

// Builds "before" and then five pairs u0, a0 to u4, a4, with the third user text replaced by a
// marked one, to check that the paging goes by role alone and not by text.
TEST_F(SessionPreviewTest, EventLogPagesCountEveryUserEntry) {
  std::string text;
  text += MustMarshal(Json{{"kind", "phase"}, {"text", "before"}}) + "\n";
  for (int i = 0; i < 5; ++i) {
    text += MustMarshal(Json{{"kind", "user.message"}, {"text", i == 2 ? "<kestrune-recovery>x" : Sprintf("u%d", i)}}) + "\n";
    text += MustMarshal(Json{{"kind", "model.final"}, {"content", Sprintf("a%d", i)}}) + "\n";
  }
  WriteText(Path("log.jsonl"), text);
  // With end 5 and size 2 the start is 3, so the page holds u3, a3, u4 and a4.
  auto newest = PreviewSessionPage(dir_.path(), "log.jsonl", 0, 2);
  ASSERT_TRUE(newest) << newest.error().Text();
  EXPECT_EQ(newest->total_turns, 5);  // the synthetic one counts here
  EXPECT_EQ(newest->start_turn, 3);
  EXPECT_TRUE(newest->has_older);
  ASSERT_EQ(newest->messages.size(), 4u);
  EXPECT_EQ(newest->messages[0].content, "u3");
  // The end is turn 1 and 1 - 2 is below 0, so the start is held at 0 and nothing older is left.
  // The page has u0 and a0 with the phase entry ahead of them.
  auto oldest = PreviewSessionPage(dir_.path(), "log.jsonl", 1, 2);
  ASSERT_TRUE(oldest);
  EXPECT_FALSE(oldest->has_older);
  ASSERT_EQ(oldest->messages.size(), 3u);
  EXPECT_EQ(oldest->messages[0].content, "before");  // only the first page has what came before
  // With no entries all numbers stay 0 and the page equals a default one.
  EXPECT_EQ(HistoryPageFromMessages({}, 0, 60), HistoryPage{});
}

// What the page or a file may hand the preview: paths that leave the directory, and
// file contents no writer of ours makes. Each gives an error or a preview, never a
// crash or a read outside the directory.
TEST_F(SessionPreviewTest, HostileInput) {
  fileutil::testing::TempDir outside;
  WriteText(outside.Join("secret.jsonl"), Lines({{{"kind", "user.message"}, {"text", "secret"}}}));
  // Two ways out by link: the session file itself, and a folder further up its path. Both names
  // lie inside the directory, so only following the links tells.
  std::filesystem::create_symlink(outside.Join("secret.jsonl"), Path("link.jsonl"));
  std::filesystem::create_directories(Path("sub"));
  std::filesystem::create_directory_symlink(outside.path(), Path("sub/escape"));
  struct PathCase {
    std::string path;
    std::string error_prefix;
  } paths[] = {
      {"link.jsonl", "session path escapes session dir: "},
      {"sub/escape/secret.jsonl", "session path escapes session dir: "},
      {"../" + std::filesystem::path(outside.path()).filename().string() + "/secret.jsonl",
       "session path outside session dir: "},
      {outside.Join("secret.jsonl"), "session path outside session dir: "},
      {std::string("s\0.jsonl", 8), ""},  // a NUL inside the name: refused, whatever the text
      {"s.jsonl\n", "open "},  // trimmed first, so a name that is not there
      {" ", "empty session path"},
  };
  for (const auto& c : paths) {
    auto got = PreviewSessionMessages(dir_.path(), c.path);
    ASSERT_FALSE(got) << c.path;
    // Prefixes suffice, as the rest repeats the path or comes from the system. An empty prefix
    // fits any text, so for the NUL case only the refusal counts.
    EXPECT_TRUE(got.error().Text().starts_with(c.error_prefix)) << c.path << ": " << got.error().Text();
    // The closing quote tells the file's content, where the text reads "secret" in quotes, from
    // the file name secret.jsonl, which the message may rightly repeat.
    EXPECT_EQ(got.error().Text().find("secret\""), std::string::npos);
  }
  struct FileCase {
    std::string name, text;
  } files[] = {
      {"deep", std::string(200000, '[')},
      {"deep object", R"({"kind":"phase","text":)" + std::string(100000, '[')},
      {"bad utf-8", Lines({{{"kind", "phase"}, {"text", "ok"}}}) + "{\"kind\":\"phase\",\"text\":\"\xff\xfe\"}\n"},
      {"huge numbers", R"({"kind":"compaction_done","messages":1e400})"},
      {"nul bytes", std::string("{\"kind\":\"phase\"}\0\0\0", 20)},
      {"a transcript line that is no message", "[1,2,3]\n"},
  };
  for (const auto& c : files) {
    WriteText(Path("hostile.jsonl"), c.text);
    auto got = PreviewSessionMessages(dir_.path(), "hostile.jsonl");  // an error or a preview
    auto page = PreviewSessionPage(dir_.path(), "hostile.jsonl", 0, 60);
    // Which of error or preview comes out is left open for each file; what must hold is that the
    // whole reading and the page agree, since both load the file the same way.
    EXPECT_EQ(got.has_value(), page.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::desktop
