/*
 * Checks the session side files against real files in temporary folders: their exact bytes, the
 * older layout, the merging of turns, the repair of damaged files and the checkpoint records. Most
 * tests record through the public functions, then read back through the display loads or compare
 * the raw file text. Damage and foreign writers are played by writing the files directly between
 * two records. The last tests use child processes to show that a failed save, a killed writer or
 * two writers at once leave whole files and lose no finished record.
 */
#include "desktop/sessions/session_side_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>


#include "agent/steering.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json.h"
#include "control/compose.h"
#include "desktop/sessions/session_trash.h"
#include "fileutil/temp_file.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

HistoryMessage SideMsg(const std::string& role, const std::string& content) { return HistoryMessage::Of(role, content); }

HistoryToolCall SideCall(const std::string& id, const std::string& name = "", const std::string& arguments = "") {
  HistoryToolCall c;
  c.id = id;
  c.name = name;
  c.arguments = arguments;
  return c;
}

// Pins the file text byte for byte: two-space indent, no newline at the end, keys in sorted order
// and unset fields left out. A change of field names or order shows up here first.
TEST(SessionSideFilesFormat, GoldenBytes) {
  TempDir tmp;
  std::string dir = tmp.path();
  HistoryMessage a = SideMsg("assistant", "a");
  // Zero is a real checkpoint turn, so it must be written as "checkpointTurn": 0, while the tool
  // message below, which sets none, gets no such key.
  a.checkpoint_turn = 0;
  HistoryMessage t = SideMsg("tool", "");
  t.tool_call_id = "c";
  // An empty list of calls must leave out the "toolCalls" key altogether.
  t.tool_calls = {};
  HistoryMessage call = SideMsg("assistant", "");
  call.tool_calls = {SideCall("c", "read", "{}")};
  // Session b is recorded before a, yet the file lists a first, because the map orders sessions by
  // name. Its creation time of 0 is left out, while the 5 given for a is written.
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, dir + "/b.jsonl", "hi", 0, {call}));
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, dir + "/a.jsonl", "hi", 5, {a, t}));
  std::string h = MessageDisplayKey("hi");
  EXPECT_EQ(h, Sha256Hex("hi"));
  EXPECT_EQ(ReadFileOrDie(dir + "/.transcript-display.json"),
            "{\n"
            "  \"a.jsonl\": [\n"
            "    {\n"
            "      \"userHash\": \"" + h + "\",\n"
            "      \"userCreatedAt\": 5,\n"
            "      \"messages\": [\n"
            "        {\n"
            "          \"role\": \"assistant\",\n"
            "          \"content\": \"a\",\n"
            "          \"checkpointTurn\": 0\n"
            "        },\n"
            "        {\n"
            "          \"role\": \"tool\",\n"
            "          \"content\": \"\",\n"
            "          \"toolCallId\": \"c\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"b.jsonl\": [\n"
            "    {\n"
            "      \"userHash\": \"" + h + "\",\n"
            "      \"messages\": [\n"
            "        {\n"
            "          \"role\": \"assistant\",\n"
            "          \"content\": \"\",\n"
            "          \"toolCalls\": [\n"
            "            {\n"
            "              \"id\": \"c\",\n"
            "              \"name\": \"read\",\n"
            "              \"arguments\": \"{}\"\n"
            "            }\n"
            "          ]\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
  ASSERT_FALSE(RecordSessionPlannerDisplayTurn(dir, dir + "/a.jsonl", "hi", {SideMsg("assistant", "plan")}));
  EXPECT_EQ(ReadFileOrDie(dir + "/.planner-display.json"),
            "{\n  \"a.jsonl\": [\n    {\n      \"userHash\": \"" + h +
                "\",\n      \"messages\": [\n        {\n          \"role\": \"assistant\",\n"
                "          \"content\": \"plan\"\n        }\n      ]\n    }\n  ]\n}");
  // The outer blanks are trimmed before the save, so the file holds "B". The bare file name is
  // accepted as well as a full path.
  ASSERT_FALSE(SetSessionTitle(dir, "b.jsonl", "  B  "));
  ASSERT_FALSE(SetSessionTitle(dir, "a.jsonl", "A"));
  EXPECT_EQ(ReadFileOrDie(dir + "/.titles.json"), "{\n  \"a.jsonl\": \"A\",\n  \"b.jsonl\": \"B\"\n}");
  ASSERT_FALSE(RecordSessionDisplayText(dir, "a.jsonl", "stored", "shown"));
  EXPECT_EQ(ReadFileOrDie(dir + "/.display.json"),
            "{\n  \"a.jsonl\": {\n    \"" + MessageDisplayKey("stored") + "\": \"shown\"\n  }\n}");
  // The owner-only mode has to hold for all four files, since each goes through its own record
  // function.
  for (const char* name : {".titles.json", ".display.json", ".planner-display.json", ".transcript-display.json"})
    EXPECT_EQ(fileutil::testing::ModeOf(dir + "/" + name), 0600) << name;
  // Every field of a message goes through the file and back.
  HistoryMessage full = SideMsg("compaction", "c");
  full.images = {"data:image/png;base64,AA=="};
  full.image_generation.emplace();
  full.image_generation->request_id = "r";
  full.image_generation->count = 1;
  full.created_at = 7;
  full.submit_text = "s";
  full.checkpoint_turn = 3;
  full.reasoning = "why";
  full.memory_citations.emplace_back();
  full.memory_citations[0].id = "m";
  full.memory_citations[0].source = "MEMORY.md";
  full.level = "info";
  full.tool_calls = {SideCall("i", "n", "{}")};
  // Set on the call inside the message, so the nested values have to survive the round trip as
  // well.
  full.tool_calls[0].added = 1;
  full.tool_calls[0].arguments_archived = true;
  full.tool_name = "n";
  full.tool_result_archived = true;
  full.tool_result_error = "e";
  full.pending = true;
  full.trigger = "auto";
  full.messages = 12;
  full.summary = "sum";
  full.archive = "arch";
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, "c.jsonl", "x", 1, {full}));
  auto turns = SessionTranscriptDisplayTurns(dir, "c.jsonl");
  ASSERT_EQ(turns.size(), 1u);
  // The message is compared as one value, so no field needs a check of its own here.
  EXPECT_EQ(turns[0].messages, std::vector<HistoryMessage>{full});
}

// A file the earlier form wrote keeps its turns: read, merged with a new turn and
// written in the current form.
TEST(SessionSideFilesFormat, InterimFormIsReadAndRewritten) {
  TempDir tmp;
  std::string dir = tmp.path();
  // The older layout nests the sessions under "sessions" and keeps the user's text itself under
  // "user", where the current one has the text's hash under "userHash".
  WriteFileOrDie(dir + "/.transcript-display.json",
                 R"({"sessions":{"s.jsonl":[)"
                 R"({"user":"first","createdAt":10,"messages":[{"role":"assistant","content":"one"}]},)"
                 R"({"user":"second","createdAt":20,"messages":[{"role":"assistant","content":"two"}]}]}})");
  WriteFileOrDie(dir + "/.planner-display.json",
                 R"({"sessions":{"s.jsonl":[{"user":"first","messages":[{"role":"assistant","content":"p"}]}]}})");
  // Text and time match the second old turn, so [two] and [two, n] merge into [two, n] in that
  // turn. Only the "third" record below adds one, which makes three in all.
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, "s.jsonl", "second", 20,
                                                  {SideMsg("assistant", "two"), SideMsg("notice", "n")}));
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, "s.jsonl", "third", 30, {SideMsg("assistant", "three")}));
  auto turns = SessionTranscriptDisplayTurns(dir, "s.jsonl");
  ASSERT_EQ(turns.size(), 3u);
  // The old turn's plain text has been turned into its display key, the same key a new record of
  // "first" would get.
  EXPECT_EQ(turns[0].user_hash, MessageDisplayKey("first"));
  EXPECT_EQ(turns[0].user_created_at, 10);
  EXPECT_EQ(turns[1].messages, (std::vector<HistoryMessage>{SideMsg("assistant", "two"), SideMsg("notice", "n")}));
  EXPECT_EQ(turns[2].user_hash, MessageDisplayKey("third"));
  auto doc = ParseJson(ReadFileOrDie(dir + "/.transcript-display.json"));
  ASSERT_TRUE(doc);
  // The record writes the whole document anew, so the old wrapper must be gone and the session
  // name must stand at the top.
  EXPECT_FALSE(doc->contains("sessions"));
  EXPECT_TRUE(doc->contains("s.jsonl"));
  // No planner turn was recorded, so this file is still in the older layout; the plain read has to
  // understand it without a rewrite.
  auto planner = SessionPlannerDisplayTurns(dir, "s.jsonl");
  ASSERT_EQ(planner.size(), 1u);
  EXPECT_EQ(planner[0].user_hash, MessageDisplayKey("first"));
}

// The turns of some hashes, read without decoding the others, are exactly the whole
// read's turns of those hashes, in its order, for every shape a file can have.
TEST(SessionSideFilesDisplay, TheTurnsOfSomeHashesAreThoseOfTheWholeRead) {
  // The hashes a and b are asked for; c stands for the turns that have to be passed over.
  const std::string a = MessageDisplayKey("first"), b = MessageDisplayKey("second"),
                    c = MessageDisplayKey("other");
  // Extra is placed between the hash and the messages and must bring its own leading comma.
  auto rec = [](const std::string& hash, const std::string& content, const std::string& extra = "") {
    return R"({"userHash":")" + hash + R"(")" + extra + R"(,"messages":[{"role":"assistant","content":")" + content +
           R"("}]})";
  };
  // Five records of one session: two answers under a with c and b between them, then one under a
  // whose only message has the role "user".
  const std::string mine = rec(a, "a1", R"(,"userCreatedAt":10)") + "," + rec(c, "c1") + "," + rec(b, "b1") + "," +
                           rec(a, "a2") + "," + R"({"userHash":")" + a + R"(","messages":[{"role":"user","content":"x"}]})";
  struct Case {
    const char* name;
    std::string text;
  };
  // The first case gives z.jsonl a turn of hash a too, so a read that ignored the session would
  // return "theirs". The others run from wrong shapes and doubled keys to text that is no JSON at
  // all.
  const Case cases[] = {
      {"two sessions, other hashes between", R"({"z.jsonl":[)" + rec(a, "theirs") + R"(],"s.jsonl":[)" + mine + "]}"},
      {"records of the wrong shape", R"({"s.jsonl":[1,"x",null,[],{"userHash":5,"messages":[]},)" + rec(a, "kept") +
                                         R"(,{"userHash":")" + b + R"(","messages":{"role":1}},)" +
                                         R"({"userHash":")" + b + R"(","userCreatedAt":"late","messages":[]}]})"},
      {"a hash given twice", R"({"s.jsonl":[{"userHash":")" + c + R"(","userHash":")" + a +
                                 R"(","messages":[{"role":"assistant","content":"dup"}]}]})"},
      {"the session's list is no list", R"({"s.jsonl":{"userHash":")" + a + R"("}})"},
      {"the session listed twice", R"({"s.jsonl":[)" + rec(a, "one") + R"(],"s.jsonl":[)" + rec(b, "two") + "]}"},
      {"an older file's layout", R"({"sessions":{"s.jsonl":[{"user":"first","messages":[{"role":"assistant","content":"i"}]}]}})"},
      {"damaged", R"({"s.jsonl":[)" + rec(a, "cut")},
      {"trailing bytes", R"({"s.jsonl":[)" + rec(a, "t") + "]} x"},
      {"no object", R"([)" + rec(a, "arr") + "]"},
      {"empty", ""},
  };
  const std::set<std::string> hashes = {a, b};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    // Both files get the same text, though the two kinds of turn treat some fields differently,
    // such as "userCreatedAt".
    WriteFileOrDie(tmp.path() + "/.planner-display.json", tc.text);
    WriteFileOrDie(tmp.path() + "/.transcript-display.json", tc.text);
    std::vector<PlannerDisplayTurn> planner;
    // The expected list is the full read filtered by hash, so no outcome is spelled out for the
    // odd shapes. The two ways of reading only have to agree.
    for (auto& t : SessionPlannerDisplayTurns(tmp.path(), "s.jsonl"))
      if (hashes.contains(t.user_hash)) planner.push_back(t);
    std::vector<TranscriptDisplayTurn> transcript;
    for (auto& t : SessionTranscriptDisplayTurns(tmp.path(), "s.jsonl"))
      if (hashes.contains(t.user_hash)) transcript.push_back(t);
    EXPECT_EQ(SessionPlannerDisplayTurnsOf(tmp.path(), "s.jsonl", hashes), planner);
    EXPECT_EQ(SessionTranscriptDisplayTurnsOf(tmp.path(), "s.jsonl", hashes), transcript);
  }
  // The first case keeps the order of each hash's turns and leaves the others out.
  TempDir tmp;
  WriteFileOrDie(tmp.path() + "/.planner-display.json", cases[0].text);
  WriteFileOrDie(tmp.path() + "/.transcript-display.json", cases[0].text);
  std::vector<std::string> shown;
  for (const auto& t : SessionTranscriptDisplayTurnsOf(tmp.path(), "s.jsonl", hashes))
    shown.push_back(t.messages.front().content);
  // The c1 turn is left out by its hash and the "user" message by its role; what remains keeps the
  // file's order, not an order grouped by hash.
  EXPECT_EQ(shown, (std::vector<std::string>{"a1", "b1", "a2"}));
  // Planner turns keep the "user" message, so four of the five records match here against three in
  // the transcript.
  EXPECT_EQ(SessionPlannerDisplayTurnsOf(tmp.path(), "s.jsonl", hashes).size(), 4u);
  // An empty set selects nothing; it does not mean every turn.
  EXPECT_TRUE(SessionPlannerDisplayTurnsOf(tmp.path(), "s.jsonl", {}).empty());
}

TEST(SessionSideFilesDisplay, ResolverKeepsRecordedTextAndStripsOtherwise) {
  TempDir tmp;
  std::string dir = tmp.path();
  std::string composed = std::string(control::kPlanModePrefix) + "fix it";
  std::string referenced = "Referenced context:\n\n<file path=\"a.go\">\npackage a\n</file>\n\nlook here";
  // The outer blanks are part of what the user saw, so the resolver has to return them unchanged
  // below.
  ASSERT_FALSE(RecordSessionDisplayText(dir, "s.jsonl", composed, "  typed text  "));
  ASSERT_FALSE(RecordSessionDisplayText(dir, "s.jsonl", "same", "same"));  // equal: nothing
  ASSERT_FALSE(RecordSessionDisplayText(dir, "s.jsonl", "blank", "   "));  // blank: nothing
  ASSERT_FALSE(RecordSessionDisplayText(dir, "s.jsonl", "twice", "first"));
  ASSERT_FALSE(RecordSessionDisplayText(dir, "s.jsonl", "twice", "second"));
  // Two keys remain, the composed text and "twice". The equal and the blank record left nothing,
  // and the second record of "twice" replaced the first.
  EXPECT_EQ(LoadSessionDisplays(dir)["s.jsonl"].size(), 2u);
  // A blank record, as a damaged or hand-edited file may hold, is passed over.
  SessionDisplayMap displays = LoadSessionDisplays(dir);
  // Put in through the map and a whole save, because RecordSessionDisplayText refuses a blank
  // text.
  displays["s.jsonl"][MessageDisplayKey(referenced)] = " ";
  ASSERT_FALSE(SaveSessionDisplays(dir, displays));
  // Built after the save, since the resolver copies the texts when it is made. The full path finds
  // what was recorded under the bare name, as both reduce to "s.jsonl".
  auto resolve = SessionDisplayResolverFor(dir, dir + "/s.jsonl");
  EXPECT_EQ(resolve(composed), "  typed text  ");
  EXPECT_EQ(resolve("twice"), "second");
  // The blank record is skipped and the referenced-context block is stripped from the stored text,
  // which leaves the request itself.
  EXPECT_EQ(resolve(referenced), "look here");
  EXPECT_EQ(resolve(std::string(control::kPlanModePrefix) + "other"), "other");
  // Another session has no record of this text, so only the prefix is taken off. The record made
  // for s.jsonl must not show through.
  EXPECT_EQ(SessionDisplayResolverFor(dir, "other.jsonl")(composed), "fix it");
  // Visible user turns: not a steer, not synthetic.
  EXPECT_TRUE(IsVisibleHistoryUserMessage(resolve, "user", "hello"));
  EXPECT_FALSE(IsVisibleHistoryUserMessage(resolve, "assistant", "hello"));
  EXPECT_FALSE(IsVisibleHistoryUserMessage(resolve, "user", "<kestrune-recovery>x"));
  EXPECT_FALSE(IsVisibleHistoryUserMessage(resolve, "user", std::string(agent::kSteerPrefix) + "more"));
}

TEST(SessionSideFilesTitles, SetTrimRemoveRefuseAndRepair) {
  TempDir tmp;
  std::string dir = tmp.path();
  // A full path inside the folder and a bare name both end up as the base name, which is the key
  // in the file.
  ASSERT_FALSE(SetSessionTitle(dir, dir + "/a.jsonl", "  Spaced  "));
  ASSERT_FALSE(SetSessionTitle(dir, "b.jsonl", "B"));
  EXPECT_EQ(LoadSessionTitles(dir), (SessionTitleMap{{"a.jsonl", "Spaced"}, {"b.jsonl", "B"}}));
  // A title of blanks is trimmed to nothing and so removes the entry instead of storing an empty
  // title.
  ASSERT_FALSE(SetSessionTitle(dir, "b.jsonl", "   "));
  EXPECT_EQ(LoadSessionTitles(dir), (SessionTitleMap{{"a.jsonl", "Spaced"}}));
  std::string before = ReadFileOrDie(dir + "/.titles.json");
  EXPECT_EQ(SetSessionTitle(dir, "/elsewhere/c.jsonl", "C").Text(),
            "session path outside session dir: /elsewhere/c.jsonl");
  // The path is refused before the file is loaded, so the bytes must be exactly those of before.
  EXPECT_EQ(ReadFileOrDie(dir + "/.titles.json"), before);
  // A damaged file lists nothing; the next rename keeps its bytes aside once.
  WriteFileOrDie(dir + "/.titles.json", "{damaged");
  EXPECT_TRUE(LoadSessionTitles(dir).empty());
  ASSERT_FALSE(SetSessionTitle(dir, "c.jsonl", "C"));
  // The damaged content was read as empty for the change, so the new title is the only one.
  EXPECT_EQ(LoadSessionTitles(dir), (SessionTitleMap{{"c.jsonl", "C"}}));
  // The same damage again: its bytes equal those of the copy made before, so the second repair
  // must reuse that copy and the count below stays at one.
  WriteFileOrDie(dir + "/.titles.json", "{damaged");
  ASSERT_FALSE(SetSessionTitle(dir, "d.jsonl", "D"));
  int copies = 0;
  for (const std::string& name : ListNames(dir))
    if (name.starts_with(".titles.json.corrupt-")) {
      ++copies;
      EXPECT_EQ(ReadFileOrDie(dir + "/" + name), "{damaged");
    }
  EXPECT_EQ(copies, 1);
  // A value of the wrong type does not decode for an update either.
  WriteFileOrDie(dir + "/.titles.json", R"({"a.jsonl":"A","b.jsonl":7})");
  // For display the value 7 is skipped and the good title still shows.
  EXPECT_EQ(LoadSessionTitles(dir), (SessionTitleMap{{"a.jsonl", "A"}}));
  ASSERT_FALSE(SetSessionTitle(dir, "e.jsonl", "E"));
  // For a change the same file counts as damaged as a whole, so "A" is not carried over and only
  // the new title remains.
  EXPECT_EQ(LoadSessionTitles(dir), (SessionTitleMap{{"e.jsonl", "E"}}));
}

TEST(SessionSideFilesTranscript, MergeAsTable) {
  HistoryMessage A = SideMsg("assistant", "A"), B = SideMsg("tool", "B"), C = SideMsg("assistant", "C"),
                 X = SideMsg("notice", "X");
  using L = std::vector<HistoryMessage>;
  // In "overlap" the B that ends the old list and starts the new one is joined once, giving A, B,
  // C. In "contained" the old list already holds the new run and stays as it is. The last row
  // shows that both lists are filtered by role before they are joined.
  struct Case {
    const char* name;
    L old_list, new_list, want;
  } cases[] = {
      {"extension", {A, B}, {A, B, C}, {A, B, C}},
      {"overlap", {A, B}, {B, C}, {A, B, C}},
      {"no overlap", {A, B}, {X}, {A, B, X}},
      {"contained", {A, B}, {A}, {A, B}},
      {"empty old", {}, {A}, {A}},
      {"empty new", {A}, {}, {A}},
      {"user entries dropped", {A, SideMsg("user", "u")}, {SideMsg("system", "s"), B}, {A, B}},
  };
  for (const Case& c : cases) EXPECT_EQ(MergeTranscriptDisplayMessages(c.old_list, c.new_list), c.want) << c.name;
  EXPECT_TRUE(HistoryMessageSequenceContains({A, B, C}, {B, C}));
  // A and C are both present but not next to each other; a run has to match without gaps.
  EXPECT_FALSE(HistoryMessageSequenceContains({A, B, C}, {A, C}));
  HistoryMessage B2 = B;
  // Role and content equal those of B, so only the nested call can tell the two apart.
  B2.tool_calls = {SideCall("1")};
  EXPECT_FALSE(HistoryMessageSequenceContains({A, B}, {B2}));  // nested values count
}

TEST(SessionSideFilesTranscript, RecordsMergeByTextAndTime) {
  TempDir tmp;
  std::string dir = tmp.path();
  HistoryMessage A = SideMsg("assistant", "A"), B = SideMsg("tool", "B"), C = SideMsg("assistant", "C");
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, "s.jsonl", "same text", 100, {A, B}));
  // Text and time equal the first record's, so {A, B} and {B, C} merge into one turn of A, B, C.
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, "s.jsonl", "same text", 100, {B, C}));
  // The same text at another time is a turn of its own, which is why two turns are expected.
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, "s.jsonl", "same text", 200, {C}));
  auto turns = SessionTranscriptDisplayTurns(dir, "s.jsonl");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].messages, (std::vector<HistoryMessage>{A, B, C}));
  EXPECT_EQ(turns[1].user_created_at, 200);
  // Entries the transcript shows anyway write nothing.
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, "t.jsonl", "x", 1, {SideMsg("user", "u"), SideMsg("system", "s")}));
  // A blank user text and, below it, a blank session path are quietly passed over, with no error
  // returned.
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, "t.jsonl", "  ", 1, {A}));
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, " ", "x", 1, {A}));
  EXPECT_FALSE(LoadSessionTranscriptDisplays(dir).contains("t.jsonl"));
  // The same directory's sessions keep their own entries; another directory its own file.
  TempDir other;
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(other.path(), "s.jsonl", "y", 1, {A}));
  EXPECT_EQ(SessionTranscriptDisplayTurns(dir, "s.jsonl").size(), 2u);
  // What a record writes is the document a whole save writes.
  TempDir copy;
  // The record and the whole save have to agree byte for byte; otherwise a file would change its
  // form depending on which of them wrote last.
  ASSERT_FALSE(SaveSessionTranscriptDisplays(copy.path(), LoadSessionTranscriptDisplays(dir)));
  EXPECT_EQ(ReadFileOrDie(dir + "/.transcript-display.json"), ReadFileOrDie(copy.path() + "/.transcript-display.json"));
  // A file another writer replaced meanwhile is read again, never overwritten from memory.
  SessionTranscriptDisplayMap outside;
  outside["o.jsonl"].push_back({MessageDisplayKey("o"), 9, {A}});
  // A whole save replaces the document, so the turns of s.jsonl are gone from the file at this
  // point.
  ASSERT_FALSE(SaveSessionTranscriptDisplays(dir, outside));
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, "s.jsonl", "after", 300, {B}));
  EXPECT_EQ(SessionTranscriptDisplayTurns(dir, "o.jsonl").size(), 1u);
  // One turn, not three: the record started from the file as it now is and did not bring back the
  // two earlier turns.
  EXPECT_EQ(SessionTranscriptDisplayTurns(dir, "s.jsonl").size(), 1u);
  // Written past the save functions, as a foreign program would do it. The file holds the two
  // earlier turns again, and the next record makes three.
  WriteFileOrDie(dir + "/.transcript-display.json", ReadFileOrDie(copy.path() + "/.transcript-display.json"));
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, "s.jsonl", "after", 300, {B}));
  EXPECT_EQ(SessionTranscriptDisplayTurns(dir, "s.jsonl").size(), 3u);
  // The session o.jsonl was in the file only before the last replacement, so it must not come back
  // either.
  EXPECT_FALSE(LoadSessionTranscriptDisplays(dir).contains("o.jsonl"));
  // Planner turns are appended, never merged.
  ASSERT_FALSE(RecordSessionPlannerDisplayTurn(dir, "s.jsonl", "same text", {A}));
  ASSERT_FALSE(RecordSessionPlannerDisplayTurn(dir, "s.jsonl", "same text", {A}));
  // Two identical records give two turns, where the transcript display would have merged them into
  // one.
  EXPECT_EQ(SessionPlannerDisplayTurns(dir, "s.jsonl").size(), 2u);
  EXPECT_TRUE(SessionPlannerDisplayTurns(" ", "s.jsonl").empty());
}

TEST(SessionSideFilesCheckpoints, CanonicalTurnFilesWhoseRecordAgrees) {
  TempDir tmp;
  // The journal folder is found from the session's path: s.jsonl has its records in s.ckpt beside
  // it.
  std::string journal = tmp.Join("s.ckpt");
  ASSERT_EQ(::mkdir(journal.c_str(), 0700), 0);
  // The turn is also written into the record, separately from the file name, so that the two can
  // be made to disagree below.
  auto record = [](int turn, const std::string& prompt) {
    return Sprintf(R"({"turn":%d,"associationId":"a%d","time":"2024-01-02T03:04:05Z","prompt":%q,"msgIndex":0})",
                   turn, turn, prompt);
  };
  WriteFileOrDie(journal + "/turn-3.json", record(3, "three"));
  WriteFileOrDie(journal + "/turn-10.json", record(10, "ten"));
  // Zero-padded and signed numbers would parse as 3 and 7, but only the plain form of a number
  // makes a valid record name. Accepting this one would list turn 3 twice.
  WriteFileOrDie(journal + "/turn-03.json", record(3, "zero-padded"));
  WriteFileOrDie(journal + "/turn-+7.json", record(7, "signed"));
  // The name says 4 and the record says 5; such a record is left out instead of being listed under
  // either turn.
  WriteFileOrDie(journal + "/turn-4.json", record(5, "disagrees"));
  WriteFileOrDie(journal + "/turn-6.json", "{broken");
  // A folder with a fitting name must be passed over without ending the listing.
  ASSERT_EQ(::mkdir((journal + "/turn-8.json").c_str(), 0700), 0);
  auto metas = SessionCheckpointMetas(tmp.Join("s.jsonl"));
  ASSERT_EQ(metas.size(), 2u);
  // The order is by number: sorted as text, "turn-10.json" would come before "turn-3.json".
  EXPECT_EQ(metas[0].turn, 3);
  EXPECT_EQ(metas[0].prompt, "three");
  EXPECT_EQ(metas[1].turn, 10);
  EXPECT_EQ(metas[1].association_id, "a10");
  EXPECT_TRUE(metas[1].paths.empty());
  // A session without a journal folder gives an empty list, as does a blank path.
  EXPECT_TRUE(SessionCheckpointMetas(tmp.Join("none.jsonl")).empty());
  EXPECT_TRUE(SessionCheckpointMetas(" ").empty());
}

// A save that cannot write leaves the previous file and no temporary file; the child
// runs with a file size limit below the new document.
TEST(SessionSideFilesDurability, FailedSaveKeepsPreviousFile) {
  TempDir tmp;
  std::string dir = tmp.path();
  ASSERT_FALSE(RecordSessionTranscriptDisplayTurn(dir, "s.jsonl", "a", 1, {SideMsg("assistant", "small")}));
  std::string before = ReadFileOrDie(dir + "/.transcript-display.json");
  // The size limit is set in a child, so that it does not touch the files of the test process
  // itself.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit lies 16 bytes above the present file, while the new turn alone adds 4096, so the
    // write has to fail. With SIGXFSZ ignored, the failure arrives as a write error instead of
    // ending the child.
    struct rlimit limit {static_cast<rlim_t>(before.size() + 16), static_cast<rlim_t>(before.size() + 16)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit status is turned round: 0 means that the save returned an error, as it should.
    // Leaving through _exit keeps the child from running the test program's own exit steps.
    Error err = RecordSessionTranscriptDisplayTurn(dir, "s.jsonl", "b", 2, {SideMsg("assistant", std::string(4096, 'x'))});
    ::_exit(err ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail";
  // The new document only ever went to a temporary file, so the target still holds the old bytes,
  // and the loop below checks that the temporary was removed.
  EXPECT_EQ(ReadFileOrDie(dir + "/.transcript-display.json"), before);
  for (const std::string& name : ListNames(dir)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// A child killed while it records turns leaves each file whole, old or new.
TEST(SessionSideFilesDurability, KilledWriterNeverTearsAFile) {
  for (int round = 0; round < 5; ++round) {
    TempDir tmp;
    std::string dir = tmp.path();
    // The child writes one byte when enough turns are recorded, so the parent does not have to
    // guess a waiting time.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // The loop has no end of its own; the child goes on writing until the kill arrives, which
      // may hit it at any step of a save.
      for (int i = 0;; ++i) {
        std::string text = Sprintf("turn %d", i);
        (void)RecordSessionTranscriptDisplayTurn(dir, "s.jsonl", text, i, {SideMsg("assistant", std::string(2000, 'a'))});
        (void)RecordSessionPlannerDisplayTurn(dir, "s.jsonl", text, {SideMsg("assistant", text)});
        (void)SetSessionTitle(dir, "s.jsonl", text);
        // The signal comes after i = 3, 7, 11, 15 and 19 in the five rounds, so the writer is
        // stopped with files of different sizes.
        if (i == 3 + round * 4 && ::write(ready[1], "r", 1) != 1) ::_exit(2);
      }
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its write end, so if the child dies early this read returns 0 and the
    // test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(ready[0]);
    for (const char* name : {".titles.json", ".planner-display.json", ".transcript-display.json"}) {
      auto doc = ParseJson(ReadFileOrDie(dir + "/" + name));
      EXPECT_TRUE(doc && doc->is_object()) << name;
    }
    // At the signal in round 0 the turns 0 to 3 are recorded, which makes four; later rounds have
    // more. A killed save may lose only the turn it was writing.
    EXPECT_GE(SessionTranscriptDisplayTurns(dir, "s.jsonl").size(), 4u);
    // The next write in the folder removes what the killed writer left, and what an
    // earlier build's killed writer left, but never a live writer's temporary.
    WriteFileOrDie(dir + "/.transcript-display.0123456789abcdef.tmp", "{\"torn\":");
    // Named like a temporary of the present writer, so only the lock taken below can tell the
    // sweep that it is in use.
    const std::string live = fileutil::detail::AtomicTempNames(".titles.json").Slot(7);
    WriteFileOrDie(dir + "/" + live, "being written");
    const int held = ::open((dir + "/" + live).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Held by this process until the end of the round. The sweep has to find the lock taken and
    // leave the file alone.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // The sweep runs once per folder and process. The child's sweep was noted in its own memory,
    // and each round has a new folder, so this save is the one that sweeps here.
    ASSERT_FALSE(SetSessionTitle(dir, "s.jsonl", "after"));
    std::vector<std::string> left;
    for (const std::string& name : ListNames(dir))
      if (name.ends_with(".tmp") || fileutil::detail::IsTempSlotName(name)) left.push_back(name);
    EXPECT_EQ(left, std::vector<std::string>{live}) << "round " << round;
    ::close(held);
  }
}

// Two processes recording into every side file of one folder at once: each keeps
// what both recorded, over many rounds, and each file stays whole.
TEST(SessionSideFilesProcesses, TwoWritersLoseNothing) {
  // Both children share this folder and so compete for the same four files and their locks.
  TempDir tmp;
  const std::string dir = tmp.path();
  constexpr int kRounds = 40;
  auto outcomes = fileutil::testing::RunChildren(
      2,
      [&](int child, int out) {
        for (int i = 0; i < kRounds; ++i) {
          // Each child and round has its own session, such as "w1-7", so the writers never change
          // the same entry. A missing entry can only come from one save overwriting another's.
          const std::string tag = Sprintf("w%d-%d", child, i);
          const std::string session = dir + "/" + tag + ".jsonl";
          // The list is built before the loop body runs, so all four records are made in order
          // even when the first one fails; the first error is then reported.
          for (Error err : {SetSessionTitle(dir, session, "title " + tag),
                            RecordSessionDisplayText(dir, session, "stored " + tag, "shown " + tag),
                            RecordSessionPlannerDisplayTurn(dir, session, tag, {SideMsg("assistant", tag)}),
                            RecordSessionTranscriptDisplayTurn(dir, session, tag, i, {SideMsg("assistant", tag)})})
            if (err) {
              fileutil::testing::Report(out, err.Text());
              return 1;
            }
        }
        return 0;
      },
      std::chrono::seconds(1800));
  // Checked before the files are read, so a failed record shows its own message and not just a
  // missing entry.
  for (const auto& o : outcomes) ASSERT_TRUE(o.exited_zero()) << (o.lines.empty() ? "" : o.lines.front());
  SessionTitleMap titles = LoadSessionTitles(dir);
  SessionDisplayMap displays = LoadSessionDisplays(dir);
  for (int child = 0; child < 2; ++child)
    for (int i = 0; i < kRounds; ++i) {
      const std::string tag = Sprintf("w%d-%d", child, i);
      const std::string session = dir + "/" + tag + ".jsonl";
      // Looking up a missing title inserts an empty text, which then fails the comparison.
      EXPECT_EQ(titles[tag + ".jsonl"], "title " + tag);
      EXPECT_EQ(SessionDisplayResolverFromMap(displays, session)("stored " + tag), "shown " + tag);
      // Exactly one turn per session: none would be a lost record, two a record applied twice.
      EXPECT_EQ(SessionPlannerDisplayTurns(dir, session).size(), 1u) << tag;
      EXPECT_EQ(SessionTranscriptDisplayTurns(dir, session).size(), 1u) << tag;
    }
  // Two children times 40 rounds give 80 titles; a larger count would mean entries that nobody
  // recorded.
  EXPECT_EQ(titles.size(), 2u * kRounds);
}

}  // namespace
}  // namespace kestrune::desktop
