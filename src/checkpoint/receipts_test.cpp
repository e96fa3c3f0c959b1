// Pre-edit snapshots and write receipts against real workspace files.
#include <gtest/gtest.h>

#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/test_util.h"

namespace kestrune::checkpoint {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::Edit;
using namespace std::string_literals;

// Starts each test with an empty workspace under a temporary directory and a store whose turn 0 is
// already open, since snapshots and receipts need an open turn to land in. The journal path lies
// beside the workspace, not inside it.
class Receipts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ws());
    StoreOptions options;
    options.ops = testing::FastOps();
    store_ = Store::NewWithTranscriptAndLease(tmp_.Join("s.ckpt"), ws(), "", nullptr, std::move(options));
    ASSERT_TRUE(store_->BeginLeaseHeld(0, "p", 0).ok());
  }
  std::string ws() const { return tmp_.Join("ws"); }
  std::string at(const std::string& name) const { return ws() + "/" + name; }
  // The correlation is set after the diff is built and ties a snapshot to the receipt resolved
  // later, so a test must hand the same change to both calls. The path is relative to the
  // workspace; at() gives the absolute one for writing to disk.
  static diff::Change Change(std::string path, std::string kind, std::string old_text, std::string corr,
                             const std::string& new_text = "new") {
    diff::Change c = diff::Build(path, old_text, new_text, kind);
    c.correlation = std::move(corr);
    return c;
  }
  // Returns a copy of the newest turn. It does not follow later store calls, so fetch it again
  // after each one.
  Checkpoint Current() const { return store_->Journal().turns.back(); }

  // Declared before the store so that it is destroyed after it: the store never outlives its
  // directory.
  TempDir tmp_;
  std::unique_ptr<Store> store_;
};

// The cases share one store and run in order: the second "c6" is a duplicate only because the
// first was accepted. Refused snapshots must leave no trace, which the counts at the end check.
TEST_F(Receipts, SnapshotChecksThePreviewAgainstDisk) {
  WriteFileOrDie(at("a.txt"), "hello\n");
  WriteFileOrDie(at("bin"), std::string("\x00\x01\x02", 3));
  // The byte order mark FF FE, then "hi" in little-endian UTF-16. The explicit length 4 keeps the
  // zero bytes, which would otherwise end the string after "h". The preview for this file says
  // "hi", so the check has to compare decoded text and not raw bytes.
  std::string utf16 = "\xFF\xFE" + std::string("h\0i\0", 4);
  WriteFileOrDie(at("u16.txt"), utf16);
  struct Case {
    diff::Change change;
    std::string want_err;
    std::string preview = "new";  // the writer's previewed new text
  } cases[] = {
      {Change("a.txt", "create", "", "c1"),
       "snapshot writer \"a.txt\": preview before-state mismatch: create target now exists"},
      {Change("gone.txt", "modify", "x", "c2"),
       "snapshot writer \"gone.txt\": preview before-state mismatch: existing target is now missing"},
      {Change("a.txt", "modify", "other\n", "c3"), "snapshot writer \"a.txt\": preview before-state mismatch"},
      {Change("a.txt", "modify", "hello\n", ""), "snapshot writer \"a.txt\": missing writer correlation"},
      {Change("../out.txt", "modify", "x", "c4"),
       Sprintf("snapshot writer \"../out.txt\": pre-edit observation unavailable: checkpoint path \"../out.txt\" "
               "escapes workspace %q",
               ws())},
      {Change("u16.txt", "modify", "hi", "c5"), ""},
      {Change("a.txt", "modify", "hello\n", "c6"), ""},
      {Change("a.txt", "modify", "hello\n", "c6"), "snapshot writer \"a.txt\": duplicate writer correlation \"c6\""},
      {Change("new.txt", "create", "", "c7"), ""},
  };
  // The text is left empty here: with the binary flag set, old_bytes is what gets compared with
  // the disk.
  diff::Change binary = Change("bin", "modify", "", "c8");
  binary.binary = true;
  // The s suffix keeps the leading zero byte, giving two bytes against three on disk. A plain
  // literal would stop at the zero.
  binary.old_bytes = "\x00\x01"s;
  diff::Change binary_ok = binary;
  binary_ok.old_bytes = std::string("\x00\x01\x02", 3);
  binary_ok.correlation = "c9";
  // Taken before the first snapshot so that the last check can count how often the journal moved
  // on.
  uint64_t generation = store_->Journal().generation;
  for (const auto& c : cases) {
    Error err = store_->SnapshotChecked(c.change);
    EXPECT_EQ(err.Text(), c.want_err) << c.change.path;
  }
  EXPECT_EQ(store_->SnapshotChecked(binary).Text(), "snapshot writer \"bin\": preview binary before-state mismatch");
  EXPECT_TRUE(store_->SnapshotChecked(binary_ok).ok());
  Checkpoint cp = Current();
  // Four were accepted, in this order: u16.txt, a.txt, new.txt, bin. The indexes below rely on it.
  ASSERT_EQ(cp.files.size(), 4u);
  EXPECT_EQ(cp.files[0].path, "u16.txt");
  // The snapshot holds the decoded text, with the encoding kind kept next to it.
  EXPECT_EQ(cp.files[0].content, "hi");
  EXPECT_EQ(cp.files[0].encoding, 2);
  EXPECT_EQ(cp.files[1].content, "hello\n");
  EXPECT_EQ(cp.files[1].mode, 0644u);
  // A create still gets an entry, with neither content nor bytes, which records that no file was
  // there.
  EXPECT_TRUE(cp.files[2].Absent());
  EXPECT_EQ(cp.files[3].bytes, std::string("\x00\x01\x02", 3));
  EXPECT_FALSE(cp.files[3].content);
  ASSERT_EQ(cp.receipts.size(), 4u);
  EXPECT_EQ(cp.receipts[2].operation, "create");
  // A receipt opened by a snapshot stays "unknown" until ResolveWriteReceipt settles it.
  EXPECT_EQ(cp.receipts[0].outcome, "unknown");
  // One step for each accepted snapshot; the refused ones do not advance the generation.
  EXPECT_EQ(store_->Journal().generation, generation + 4);
}

// E9 would open a three-byte UTF-8 sequence, but a space follows it, so the text is not valid
// UTF-8. The snapshot must fall back to exact bytes even though the change is not flagged as
// binary.
TEST_F(Receipts, UndecodableTextIsKeptAsBytes) {
  std::string latin1 = "caf\xE9 cr\xE8me\n";
  // If this sample ever became decodable, the checks below would be testing another path.
  ASSERT_EQ(fileutil::encoding::Detect(latin1), fileutil::encoding::Kind::kUndecodable);
  WriteFileOrDie(at("l1.txt"), latin1, 0600);
  ASSERT_TRUE(store_->SnapshotChecked(Change("l1.txt", "modify", latin1, "c1")).ok());
  FileSnap snap = Current().files[0];
  EXPECT_EQ(snap.bytes, latin1);
  EXPECT_FALSE(snap.content);
  EXPECT_FALSE(snap.encoding);
  EXPECT_EQ(snap.mode, 0600u);
}

// For edit_file with a snapshot, the tool's own success flag and the comparison with the
// before-state decide together: success with other bytes is "succeeded", success with the same
// bytes is "no-op", and failure with the same bytes is "failed". Without a snapshot there is
// nothing to compare with, so the outcome is "ambiguous" whatever the tool says.
TEST_F(Receipts, ResolvedOutcomes) {
  // 3 * 524288 = 1572864 bytes. The f10 case writes one byte more than its preview, so reusing the
  // preview's digest there would give a wrong fingerprint.
  const std::string long_text(size_t{3} << 19, 'x');
  struct Case {
    std::string name;
    std::string tool;
    bool snapshot;
    bool succeeded;
    std::string write;  // new content, or empty for unchanged
    std::string outcome;
    bool changed;
    bool complete;
    std::string want_err;
    std::string preview = "new";  // the writer's previewed new text
  } cases[] = {
      {"f1.txt", "edit_file", true, true, "changed", "succeeded", true, true, ""},
      {"f2.txt", "edit_file", true, true, "", "no-op", false, true, ""},
      {"f3.txt", "edit_file", true, false, "", "failed", false, true, ""},
      {"f4.txt", "move_file", true, true, "", "ambiguous", false, false,
       "record write receipt for move_file: one-path preview cannot represent source and destination"},
      {"f5.txt", "move_file", true, false, "", "failed", false, true, ""},
      {"f6.txt", "edit_file", false, true, "", "ambiguous", false, false,
       "record write receipt for \"f6.txt\": missing matching pre-edit snapshot"},
      {"f7.txt", "edit_file", false, false, "", "ambiguous", false, false,
       "record write receipt for \"f7.txt\": missing matching pre-edit snapshot"},
      // The writer leaves exactly the previewed text; a long one's digest was taken
      // ahead, and is used only for exactly those bytes.
      {"f8.txt", "edit_file", true, true, "new", "succeeded", true, true, ""},
      {"f9.txt", "edit_file", true, true, long_text, "succeeded", true, true, "", long_text},
      {"f10.txt", "edit_file", true, true, long_text + "!", "succeeded", true, true, "", long_text},
  };
  // All cases write to the same turn, so each needs its own path and correlation to keep its
  // receipt apart.
  for (const auto& c : cases) {
    WriteFileOrDie(at(c.name), "before");
    diff::Change change = Change(c.name, "modify", "before", "corr-" + c.name, c.preview);
    if (c.snapshot) {
      ASSERT_TRUE(store_->SnapshotChecked(change).ok()) << c.name;
    }
    if (!c.write.empty()) WriteFileOrDie(at(c.name), c.write);
    auto [recorded, err] = store_->ResolveWriteReceipt(Edit("call-" + c.name, c.tool, change, c.succeeded));
    // Recorded and err are independent: the ambiguous cases store a receipt and report an error as
    // well.
    EXPECT_TRUE(recorded) << c.name;
    EXPECT_EQ(err.Text(), c.want_err) << c.name;
    const WriteReceipt r = Current().receipts.back();
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.changed, c.changed) << c.name;
    EXPECT_EQ(r.complete, c.complete) << c.name;
    EXPECT_EQ(r.call_id, "call-" + c.name);
    // The fingerprint must be that of the bytes now on disk, which for an unchanged file are still
    // "before".
    if (c.outcome == "succeeded" || c.outcome == "no-op") {
      EXPECT_EQ(r.after, fingerprintBytes(c.write.empty() ? "before" : c.write)) << c.name;
    }
    if (c.tool == "move_file") {
      EXPECT_EQ(r.operation, "rename");
    }
  }
  // One receipt per call: resolved receipts replaced their in-flight ones.
  EXPECT_EQ(Current().receipts.size(), std::size(cases));
}

// A turn's snapshot is the state before its first change, so the second write adds a receipt but
// no second file entry.
TEST_F(Receipts, TwoWritesOnOnePathKeepTheFirstBeforeState) {
  WriteFileOrDie(at("a.txt"), "one");
  auto first = Change("a.txt", "modify", "one", "k1");
  ASSERT_TRUE(store_->SnapshotChecked(first).ok());
  WriteFileOrDie(at("a.txt"), "two");
  ASSERT_TRUE(store_->ResolveWriteReceipt(Edit("c1", "edit_file", first, true)).recorded);
  // The old text is "two": the preview is checked against the disk as it is now, not against the
  // "one" already kept.
  auto second = Change("a.txt", "modify", "two", "k2");
  ASSERT_TRUE(store_->SnapshotChecked(second).ok());
  Checkpoint cp = Current();
  ASSERT_EQ(cp.files.size(), 1u);
  EXPECT_EQ(cp.files[0].content, "one");
  EXPECT_EQ(cp.receipts.size(), 2u);
  // A receipt resolved after the next turn opened finds no entry.
  ASSERT_TRUE(store_->BeginLeaseHeld(1, "q", 4).ok());
  auto [recorded, err] = store_->ResolveWriteReceipt(Edit("c2", "edit_file", second, true));
  EXPECT_TRUE(recorded);
  EXPECT_EQ(err.Text(), "record write receipt for \"a.txt\": missing matching pre-edit snapshot");
  // The late result does not reach back: the receipt for k2 in turn 0 stays unresolved.
  EXPECT_EQ(store_->Journal().turns[0].receipts[1].outcome, "unknown");
}

TEST_F(Receipts, UserAuthorizedReceiptsAndLookup) {
  WriteReceipt r;
  r.receipt_id = "receipt-user-1";
  r.origin = "user-authorized";
  r.tool = "selective_reject";
  r.path = "a.txt";
  // Turn -1 here and turn 0 in the repeat below end up as the same receipt, so sending it again
  // with a later time succeeds and adds nothing.
  r.turn = -1;
  r.recorded_at = Time::Unix(100);
  auto first = store_->RecordUserAuthorizedReceipt(r);
  EXPECT_TRUE(first.durable);
  EXPECT_TRUE(first.err.ok());
  r.turn = 0;
  r.recorded_at = Time::Unix(200);
  EXPECT_TRUE(store_->RecordUserAuthorizedReceipt(r).durable);
  EXPECT_EQ(Current().receipts.size(), 1u);
  WriteReceipt other = r;
  // The same id with another path is a conflict, not a repeat.
  other.path = "b.txt";
  EXPECT_EQ(store_->RecordUserAuthorizedReceipt(other).err.Text(),
            "record user-authorized receipt \"receipt-user-1\": conflicting durable receipt");
  WriteReceipt bad = r;
  // This also differs from the stored receipt, yet the origin error is the one reported.
  bad.origin = "agent";
  EXPECT_EQ(store_->RecordUserAuthorizedReceipt(bad).err.Text(),
            "record user-authorized receipt \"receipt-user-1\": invalid origin \"agent\"");
  auto found = store_->LookupReceipt("receipt-user-1");
  EXPECT_TRUE(found.found);
  // Only path was set above; the lookup returns it as a one-element list.
  EXPECT_EQ(found.receipt.paths, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(store_->LookupReceipt("receipt-none").found);
  EXPECT_EQ(store_->LookupReceipt(" ").err.Text(), "lookup receipt: missing receipt id");

  // A turn whose last write failed is not durable, so its receipts are not found.
  WriteFileOrDie(at("m.txt"), "x");
  auto change = Change("m.txt", "modify", "x", "km");
  ASSERT_TRUE(store_->SnapshotChecked(change).ok());
  // Swapped in only after the snapshot has succeeded, so that the failure hits the write that
  // resolves the receipt.
  store_->SetPersistenceOpsForTest(testing::FaultyOps(testing::Failing(testing::FaultPlan::Mode::kFailBefore, {0})));
  EXPECT_FALSE(store_->ResolveWriteReceipt(Edit("cm", "edit_file", change, true)).recorded);
  // The same id was found above. It shares the turn with the failed write, so it drops out of the
  // lookup too.
  EXPECT_FALSE(store_->LookupReceipt("receipt-user-1").found);
}

}  // namespace
}  // namespace kestrune::checkpoint
