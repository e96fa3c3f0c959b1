// Writer calls appended to the turn file: what a reopen reads back, what a crash in
// the middle of an append leaves, and files changed behind the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/hash.h"
#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::checkpoint {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::Edit;

class TurnTail : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ws());
    store_ = Open(dir());
    ASSERT_TRUE(store_->BeginLeaseHeld(0, "p", 0).ok());
  }
  std::string ws() const { return tmp_.Join("ws"); }
  std::string dir() const { return tmp_.Join("s.ckpt"); }
  std::string turnFile() const { return dir() + "/turn-0.json"; }
  std::unique_ptr<Store> Open(const std::string& at) const {
    return Store::NewWithTranscriptAndLease(at, ws(), "", nullptr);
  }
  // A writer call that rewrites name: snapshot, write, receipt.
  void WriterCall(Store& store, const std::string& name, int n) {
    std::string old_text = "v" + std::to_string(n) + "\n";
    WriteFileOrDie(ws() + "/" + name, old_text);
    diff::Change change = diff::Build(name, old_text, "next\n", "modify");
    change.correlation = "corr-" + std::to_string(n);
    ASSERT_TRUE(store.SnapshotChecked(change).ok());
    WriteFileOrDie(ws() + "/" + name, "next\n");
    ASSERT_TRUE(
        store.ResolveWriteReceipt(Edit("call-" + std::to_string(n), "edit_file", change, true)).err.ok());
  }
  // What the turn file holds before the space reserved for the next records (these
  // tests write no content that ends in zeros).
  std::string Written() const {
    std::string bytes = ReadFileOrDie(turnFile());
    bytes.erase(bytes.find_last_not_of('\0') + 1);
    return bytes;
  }
  // The journal's turns as their bytes, so that any difference shows.
  static std::string Turns(const Store& store) { return MustMarshal(Json(store.Journal().turns)); }
  // A copy of the journal with the turn file's bytes replaced.
  std::string CopyWithTurnFile(const std::string& name, std::string_view bytes) const {
    std::string copy = tmp_.Join(name);
    std::filesystem::copy(dir(), copy, std::filesystem::copy_options::recursive);
    WriteFileOrDie(copy + "/turn-0.json", std::string(bytes), 0600);
    return copy;
  }

  TempDir tmp_;
  std::unique_ptr<Store> store_;
};

TEST_F(TurnTail, ReopenReadsEveryAppendedCallAndTheNextWriteIsWhole) {
  for (int n = 0; n < 4; n++) WriterCall(*store_, "f" + std::to_string(n % 3) + ".txt", n);
  std::string bytes = ReadFileOrDie(turnFile());
  EXPECT_NE(bytes.find('\n'), std::string::npos) << "the calls were not appended";
  auto reopened = Open(dir());
  ASSERT_TRUE(reopened->MutationError().ok());
  EXPECT_EQ(Turns(*reopened), Turns(*store_));
  EXPECT_TRUE(reopened->Journal().history_complete);
  EXPECT_TRUE(reopened->LookupReceipt(reopened->Journal().receipts.back().receipt_id).found);

  // A store that did not write the file itself rewrites it before appending to it:
  // the snapshot is written whole, the receipt appended.
  WriterCall(*reopened, "f9.txt", 9);
  bytes = ReadFileOrDie(turnFile());
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 1);
  EXPECT_EQ(Turns(*Open(dir())), Turns(*reopened));
}

TEST_F(TurnTail, ACrashInAnAppendLosesOnlyThatRecord) {
  WriterCall(*store_, "a.txt", 0);
  WriterCall(*store_, "b.txt", 1);
  // The file (up to the space reserved) and what a reopen reads after each record of
  // one more call: its snapshot, then its receipt.
  std::vector<std::pair<std::string, std::string>> states{{Written(), Turns(*Open(dir()))}};
  WriteFileOrDie(ws() + "/c.txt", "v2\n");
  diff::Change change = diff::Build("c.txt", "v2\n", "next\n", "modify");
  change.correlation = "corr-2";
  ASSERT_TRUE(store_->SnapshotChecked(change).ok());
  states.push_back({Written(), Turns(*Open(dir()))});
  WriteFileOrDie(ws() + "/c.txt", "next\n");
  ASSERT_TRUE(store_->ResolveWriteReceipt(Edit("call-2", "edit_file", change, true)).err.ok());
  states.push_back({Written(), Turns(*store_)});
  // The records went into space reserved for them.
  EXPECT_GT(ReadFileOrDie(turnFile()).size(), states.back().first.size());

  for (size_t s = 1; s < states.size(); s++) {
    const std::string& before = states[s - 1].first;
    const std::string& after = states[s].first;
    ASSERT_GT(after.size(), before.size());
    ASSERT_EQ(after.substr(0, before.size()), before);
    // Cut anywhere in the record (also where the reserved zeros follow it), a byte of
    // it damaged, or zeros where a crash left the file longer than what reached the
    // disk.
    std::vector<std::string> torn;
    for (size_t cut = before.size() + 1; cut < after.size(); cut += 7) {
      torn.push_back(after.substr(0, cut));
      torn.push_back(after.substr(0, cut) + std::string(4096, '\0'));
    }
    std::string flipped = after;
    flipped[after.size() - 3] ^= 0x20;
    torn.push_back(flipped);
    torn.push_back(before + std::string(after.size() - before.size(), '\0'));
    for (size_t i = 0; i < torn.size(); i++) {
      SCOPED_TRACE(Sprintf("record %d, torn form %d", s, i));
      auto store = Open(CopyWithTurnFile(Sprintf("torn-%d-%d", s, i), torn[i]));
      ASSERT_TRUE(store->MutationError().ok());
      EXPECT_TRUE(store->Journal().history_complete);
      EXPECT_EQ(Turns(*store), states[s - 1].second);
    }
    EXPECT_EQ(Turns(*Open(CopyWithTurnFile(Sprintf("whole-%d", s), after))), states[s].second);
    EXPECT_EQ(Turns(*Open(CopyWithTurnFile(Sprintf("reserved-%d", s), after + std::string(4096, '\0')))),
              states[s].second);
  }
}

// A crash in the first append after the turn was written whole may leave zeros right
// after the checkpoint: the turn reads as it was written.
TEST_F(TurnTail, ZerosRightAfterTheCheckpointEndIt) {
  std::string whole = ReadFileOrDie(turnFile());
  ASSERT_EQ(whole.find('\n'), std::string::npos);
  const std::string turns = Turns(*store_);
  auto store = Open(CopyWithTurnFile("zeros", whole + std::string(300, '\0')));
  ASSERT_TRUE(store->MutationError().ok());
  EXPECT_TRUE(store->Journal().history_complete);
  EXPECT_EQ(Turns(*store), turns);
}

// Snapshots keep their content out of the record's JSON, the text and the exact bytes
// alike, and read back the same.
TEST_F(TurnTail, SnapshotContentIsWrittenAsItIs) {
  WriterCall(*store_, "a.txt", 0);
  const std::string binary("\x00\xff\x01 \"quoted\"\n\x00", 14);
  WriteFileOrDie(ws() + "/b.bin", binary);
  diff::Change change = diff::Build("b.bin", "", "", "modify");
  change.binary = true;
  change.old_bytes = binary;
  change.correlation = "corr-bin";
  ASSERT_TRUE(store_->SnapshotChecked(change).ok());
  std::string bytes = Written();
  EXPECT_NE(bytes.find("v0\n"), std::string::npos) << "text content not written as it is";
  EXPECT_NE(bytes.find("+3 "), std::string::npos) << "no blob length";
  EXPECT_NE(bytes.find(std::string_view(binary).substr(0, 12)), std::string::npos)
      << "bytes not written as they are";
  auto reopened = Open(dir());
  ASSERT_TRUE(reopened->MutationError().ok());
  EXPECT_EQ(Turns(*reopened), Turns(*store_));
  const auto files = reopened->Journal().turns.back().files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].content, std::optional<std::string>("v0\n"));
  EXPECT_EQ(files[1].bytes, std::optional<std::string>(binary));
}

TEST_F(TurnTail, ARecordThatDoesNotFitRejectsTheTurn) {
  WriterCall(*store_, "a.txt", 0);
  std::string base = Written();
  struct Case {
    std::string name;
    std::string record;
  } cases[] = {
      {"receipt past the end", R"({"receipts":[{"at":5,"receipt":{"callId":"c","tool":"t","path":"p"}}]})"},
      {"negative index", R"({"receipts":[{"at":-1,"receipt":{"callId":"c","tool":"t","path":"p"}}]})"},
      {"snapshot of the wrong type", R"({"files":[7]})"},
      {"not an object", R"([1,2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes =
        base + "\n" + Sha256Hex(c.record) + " " + std::to_string(c.record.size()) + " " + c.record;
    auto store = Open(CopyWithTurnFile("bad-" + std::to_string(&c - cases), bytes));
    EXPECT_TRUE(store->Journal().turns.empty());
    EXPECT_FALSE(store->Journal().history_complete);
    EXPECT_EQ(store->Journal().history_gap_through, 0);
  }
}

TEST_F(TurnTail, AFileReplacedBehindTheStoreIsRewrittenWhole) {
  WriterCall(*store_, "a.txt", 0);
  std::string bytes = ReadFileOrDie(turnFile());
  // The same bytes in another file: appending to it would be appending to a file
  // the store no longer knows.
  std::filesystem::remove(turnFile());
  WriteFileOrDie(turnFile(), bytes + "\n", 0600);
  WriterCall(*store_, "b.txt", 1);
  bytes = ReadFileOrDie(turnFile());
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 1);
  EXPECT_EQ(Turns(*Open(dir())), Turns(*store_));
}

}  // namespace
}  // namespace kestrune::checkpoint
