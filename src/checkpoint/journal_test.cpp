// The journal records, names, the open with its history marks, and retention.
#include <gtest/gtest.h>

#include "base/hash.h"
#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::checkpoint {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Pins the exact JSON of the records, since journals already on disk must stay readable. An
// encoding of 0 is written while an absent one is left out, and a mode of 0 is left out too. Modes
// print in decimal: octal 0644 gives 420 and 0600 gives 384.
TEST(Records, JsonFormsOfSnapshotsAndReceipts) {
  struct Case {
    FileSnap snap;
    std::string want;
  } cases[] = {
      {{"a.txt", std::nullopt, std::nullopt, std::nullopt, 0}, R"({"path":"a.txt","content":null})"},
      {{"a.txt", "hi", std::nullopt, 0, 0644}, R"({"path":"a.txt","content":"hi","encoding":0,"mode":420})"},
      {{"b.bin", std::nullopt, std::string("\x00\x01", 2), std::nullopt, 0600},
       R"({"path":"b.bin","content":null,"bytes":"AAE=","mode":384})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustMarshal(Json(c.snap)), c.want);
    Checkpoint cp;
    cp.files = {c.snap};
    // The same snapshot again by way of a whole checkpoint: what is decoded must encode to the
    // same text, so null content and base64 bytes survive a reload.
    auto back = DecodeCheckpoint(*MarshalCheckpoint(cp));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(MustMarshal(Json(back->files[0])), c.want);
  }
  WriteReceipt r;
  r.call_id = "c1";
  r.tool = "edit_file";
  r.path = "a.txt";
  r.recorded_at = Time::Unix(0);
  EXPECT_EQ(MustMarshal(Json(r)),
            R"({"callId":"c1","tool":"edit_file","path":"a.txt","turn":0,"succeeded":false,"changed":false,)"
            R"("recordedAt":"1970-01-01T00:00:00Z"})");
  Checkpoint empty;
  empty.time = Time::Unix(0);
  // A checkpoint without files writes null for them, not an empty array.
  EXPECT_EQ(*MarshalCheckpoint(empty), R"({"turn":0,"time":"1970-01-01T00:00:00Z","prompt":"","msgIndex":0,"files":null})");
}

// A turn name counts only in the one form the store itself writes, so a sign, a leading zero,
// another case or a number beyond int64 gives no turn. A temporary needs a canonical turn name in
// front and at least one character after "tmp-".
TEST(Names, TurnFilesAndTemporaries) {
  struct Case {
    std::string name;
    std::optional<int64_t> turn;
  } turns[] = {{"turn-0.json", 0},          {"turn-7.json", 7},      {"turn-12.json", 12}, {"turn-00.json", {}},
               {"turn-07.json", {}},        {"turn-+7.json", {}},    {"turn--1.json", {}}, {"turn-.json", {}},
               {"turn-7.JSON", {}},         {"turn-7.json.bak", {}}, {"turn-99999999999999999999.json", {}}};
  for (const auto& c : turns) EXPECT_EQ(canonicalCheckpointTurn(c.name), c.turn) << c.name;
  struct Temp {
    std::string name;
    bool owned;
  } temps[] = {{"turn-3.json.tmp-x", true},
               {"turn-3.json.tmp-", false},
               {"turn-03.json.tmp-1", false},
               {"journal-meta.json.tmp-1", false}};
  for (const auto& c : temps) EXPECT_EQ(isOwnedCheckpointTemp(c.name), c.owned) << c.name;
  EXPECT_EQ(JournalDirForTranscript("/s/a.jsonl"), "/s/a.ckpt");
  EXPECT_EQ(JournalDirForTranscript("/s/a"), "/s/a.ckpt");
}

TEST(Names, IdsDependOnTheJournalDirectory) {
  // The directory is cleaned before hashing, and the root plays no part once a directory is given.
  EXPECT_EQ(journalSessionID("/j/./x//", "/r"), journalSessionID("/j/x", "/other"));
  EXPECT_EQ(journalSessionID("", "/r/"), journalSessionID("  ", "/r"));
  // A memory-only store rooted at /r must not share an id with a journal kept in the directory /r.
  EXPECT_NE(journalSessionID("", "/r"), journalSessionID("/r", "/r"));
  std::string a = inFlightReceiptID(journalSessionID("/j1", ""), 1, "corr", "a/../b.txt");
  // The path is cleaned as well: "a/../b.txt" and "b.txt" name one file and get one receipt id.
  EXPECT_EQ(a, inFlightReceiptID(journalSessionID("/j1", ""), 1, "corr", "b.txt"));
  EXPECT_NE(a, inFlightReceiptID(journalSessionID("/j2", ""), 1, "corr", "b.txt"));
  EXPECT_EQ(a.size(), std::string("receipt-").size() + 32);
}

TEST(Names, SafePathKeepsInsideTheRoot) {
  EXPECT_EQ(*safePath("/ws", "src/../a.txt"), "/ws/a.txt");
  EXPECT_EQ(*safePath("/ws", "/ws/b"), "/ws/b");
  // "/ws/../wsx" cleans to "/wsx", which begins with the text "/ws" yet lies outside it, so a
  // plain prefix test would let it through.
  for (const char* bad : {"../x", "/etc/passwd", "/ws/../wsx"}) {
    auto got = safePath("/ws", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), Sprintf("checkpoint path %q escapes workspace %q", bad, "/ws"));
  }
}

// Gives each test a journal directory inside a temporary workspace. Files can be planted there
// before Open builds a store on them, and calling Open again on the same directory plays a
// restart.
class JournalOpen : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.Join("s.ckpt"); }
  // The turn in the file name and the turn in the JSON are given apart, so that a test can plant a
  // file whose two turns disagree.
  void WriteTurn(int64_t turn, int64_t json_turn) {
    Checkpoint cp;
    cp.turn = json_turn;
    std::filesystem::create_directories(dir());
    WriteFileOrDie(dir() + "/" + canonicalCheckpointName(turn), *MarshalCheckpoint(cp), 0600);
  }
  void WriteMeta(JournalMeta meta) { WriteFileOrDie(dir() + "/journal-meta.json", MustMarshal(Json(meta)), 0600); }
  std::unique_ptr<Store> Open() { return Store::NewWithTranscriptAndLease(dir(), tmp_.path(), "", nullptr); }
  static std::vector<int64_t> Turns(const Store& s) {
    std::vector<int64_t> out;
    for (const auto& m : s.List()) out.push_back(m.turn);
    return out;
  }
  TempDir tmp_;
};

// Opens journals with different damage and checks which turns load and how far history is marked
// as missing. With turns 0, 1 and 3 the gap runs through 2; with a watermark of 9 and only turn 7
// on disk it runs through 9. Without metadata, or with version 1, nothing vouches for the history,
// so the gap reaches the newest file. The file named for turn 1 but holding turn 4 is rejected and
// counts as a gap at 1.
TEST_F(JournalOpen, HistoryMarks) {
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, int64_t>> files;  // name turn, JSON turn
    std::optional<JournalMeta> meta;
    std::vector<int64_t> loaded;
    bool complete;
    int64_t gap;
  } cases[] = {
      {"gap in the middle", {{0, 0}, {1, 1}, {3, 3}}, JournalMeta{2, true, 0, 3, -1}, {0, 1, 3}, false, 2},
      {"no metadata", {{0, 0}, {1, 1}}, std::nullopt, {0, 1}, false, 1},
      {"version 1 metadata", {{0, 0}}, JournalMeta{1, true, 0, 5, -1}, {0}, false, 0},
      {"watermark above files", {{7, 7}}, JournalMeta{2, true, 0, 9, -1}, {7}, false, 9},
      {"foreign turn member", {{0, 0}, {1, 4}}, JournalMeta{2, true, 0, 1, -1}, {0}, false, 1},
      {"retention floor", {{3, 3}, {4, 4}, {5, 5}, {6, 6}}, JournalMeta{2, false, 5, 6, 4}, {5, 6}, false, 4},
      {"complete", {{0, 0}, {1, 1}}, JournalMeta{2, true, 0, 1, -1}, {0, 1}, true, -1},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so files of the case before would otherwise load here too.
    std::filesystem::remove_all(dir());
    for (auto [name_turn, json_turn] : c.files) WriteTurn(name_turn, json_turn);
    if (c.meta) WriteMeta(*c.meta);
    auto store = Open();
    EXPECT_EQ(Turns(*store), c.loaded) << c.name;
    auto view = store->Journal();
    EXPECT_EQ(view.history_complete, c.complete) << c.name;
    EXPECT_EQ(view.history_gap_through, c.gap) << c.name;
    // Incomplete history does not block the store: changes stay allowed in every case.
    EXPECT_TRUE(store->MutationError().ok()) << c.name;
    // Rejected and retained-away files stay where they are.
    for (auto [name_turn, json_turn] : c.files) {
      EXPECT_TRUE(Exists(dir() + "/" + canonicalCheckpointName(name_turn))) << c.name;
    }
  }
}

TEST_F(JournalOpen, RemovesOwnedTemporariesOnly) {
  WriteTurn(0, 0);
  WriteFileOrDie(dir() + "/turn-0.json.tmp-abc", "x");
  WriteFileOrDie(dir() + "/turn-0.json.tmp-", "x");
  WriteFileOrDie(dir() + "/journal-meta.json.tmp-1", "x");
  WriteFileOrDie(dir() + "/.kestrune.deleted-0a", "x");
  auto store = Open();
  // The metadata file was not planted; the open writes it. The metadata temporary and the one with
  // nothing after "tmp-" are not recognised as the store's own and stay.
  EXPECT_EQ(ListNames(dir()), (std::vector<std::string>{"journal-meta.json", "journal-meta.json.tmp-1",
                                                        "turn-0.json", "turn-0.json.tmp-"}));
  EXPECT_EQ(store->List().back().durability, kDurabilityDurable);
}

TEST_F(JournalOpen, MemoryOnlyStoreWritesNothing) {
  auto store = Store::NewWithTranscriptAndLease("", tmp_.path(), "", nullptr);
  ASSERT_TRUE(store->BeginLeaseHeld(0, "p", 0).ok());
  ASSERT_TRUE(store->BeginLeaseHeld(1, "q", 3).ok());
  EXPECT_EQ(store->NextTurn(), 2);
  for (const auto& m : store->List()) EXPECT_EQ(m.durability, kDurabilityMemory);
  // Maps each turn to the message index given when it began.
  EXPECT_EQ(store->Bounds(), (std::map<int64_t, int64_t>{{0, 0}, {1, 3}}));
  // The workspace itself must stay empty too, not just a journal directory.
  EXPECT_EQ(ListNames(tmp_.path()), std::vector<std::string>{});
  EXPECT_EQ(store->Journal().session_id, journalSessionID("", tmp_.path()));
}

TEST_F(JournalOpen, TurnsPersistAndReopen) {
  {
    // The inner block ends the first store before the second opens, so all that is checked
    // afterwards came from disk.
    auto store = Open();
    EXPECT_EQ(store->NextTurn(), 0);
    for (int t = 0; t < 3; t++) ASSERT_TRUE(store->BeginLeaseHeld(t, "prompt", t * 2).ok());
    EXPECT_TRUE(store->AssociationID(2).has_value());
    EXPECT_FALSE(store->AssociationID(7).has_value());
  }
  auto store = Open();
  EXPECT_EQ(Turns(*store), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(store->NextTurn(), 3);
  // The newest turn loaded becomes the current one again, and the next turn is one past it.
  EXPECT_EQ(*store->CurrentReceiptTurn(), 2);
  auto view = store->Journal();
  EXPECT_TRUE(view.history_complete);
  EXPECT_EQ(view.high_watermark, 2);
  // Asking for a writer checkpoint here reports that no turn was opened, and the metadata read
  // next still has a watermark of 2.
  EXPECT_EQ(store->EnsureWriterCheckpointLeaseHeld(3, "direct writer", 0).opened, false);
  Json meta = *ParseJson(ReadFileOrDie(dir() + "/journal-meta.json"));
  EXPECT_EQ(MustMarshal(meta), R"({"version":2,"historyComplete":true,"retentionFloor":0,"highWatermark":2,"historyGapThrough":-1})");
}

// Turn numbers go up in fives so that the floor can be told from the oldest turn kept. The 66th
// begin leaves 65 finished turns, one too many, and turn 0 goes: the floor becomes 1, one past the
// dropped turn, although the oldest turn left is 5.
TEST_F(JournalOpen, RetentionKeepsTheNewest64Finished) {
  StoreOptions fast;
  fast.ops = testing::FastOps();
  auto store = Store::NewWithTranscriptAndLease(dir(), tmp_.path(), "", nullptr, std::move(fast));
  for (int t = 0; t <= 64; t++) ASSERT_TRUE(store->BeginLeaseHeld(t * 5, "p", 0).ok());
  EXPECT_EQ(store->List().size(), 65u);  // 64 finished and the current one
  EXPECT_TRUE(store->Journal().history_complete);
  ASSERT_TRUE(store->BeginLeaseHeld(65 * 5, "p", 0).ok());
  auto view = store->Journal();
  EXPECT_EQ(view.turns.front().turn, 5);
  EXPECT_FALSE(view.history_complete);
  EXPECT_EQ(view.retention_floor, 1);
  EXPECT_EQ(view.history_gap_through, 0);
  EXPECT_FALSE(Exists(dir() + "/turn-0.json"));
  // A dropped file already gone does not fail retention.
  std::filesystem::remove(dir() + "/turn-5.json");
  ASSERT_TRUE(store->BeginLeaseHeld(66 * 5, "p", 0).ok());
  // Turn 5 was dropped this time, which puts the floor at 6.
  EXPECT_EQ(store->Journal().retention_floor, 6);
  // Opened with the default options, so the floor and the 65 turns are read from the files alone.
  auto reopened = Open();
  EXPECT_EQ(reopened->List().size(), 65u);
  EXPECT_EQ(reopened->Journal().retention_floor, 6);
}

TEST(TruncateAuthority, ReadsTheFirstTruncateError) {
  EXPECT_EQ(TruncateAuthorityOf(Error()), kTruncateCommitted);
  EXPECT_EQ(TruncateAuthorityOf(Error::New("x")), kTruncateUnchanged);
  Error inner = NewTruncateError(kTruncateIndeterminate, Error::New("cause"));
  // Wrapping with %w keeps the detail within reach.
  EXPECT_EQ(TruncateAuthorityOf(Errorf("outer: %w", inner)), kTruncateIndeterminate);
  EXPECT_EQ(TruncateAuthorityOf(NewTruncateError(kTruncateUnchanged, Error())), kTruncateUnchanged);
  // Without a cause the fixed text stands in.
  EXPECT_EQ(NewTruncateError(kTruncateCommitted, Error()).Text(), "checkpoint truncate failed");
  Error blocked = recoveryBlockedError(Error::New("why"));
  EXPECT_TRUE(blocked.Is(kErrRecoveryBlocked));
  // The reason appears in the text, while Is matches the fixed kind.
  EXPECT_EQ(blocked.Text(), "checkpoint recovery blocked: why");
}

}  // namespace
}  // namespace kestrune::checkpoint
