// The bytes of every record the journal persists, with all their fields set, and
// what decoding makes of damaged ones.
#include "checkpoint/records.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "checkpoint/plans.h"
#include "checkpoint/turn_tail.h"

namespace kestrune::checkpoint {
namespace {

// Each field gets a value other than its default, so that no omit rule can hide a key. The 5
// nanoseconds make the fraction show in the encoded time.
WriteReceipt FullReceipt() {
  WriteReceipt r;
  r.receipt_id = "r1";
  r.call_id = "c1";
  r.tool = "multi_edit";
  r.path = "a.txt";
  r.paths = {"a.txt", "b.txt"};
  r.group_id = "g1";
  r.turn = 3;
  r.origin = std::string(kOriginAgent);
  r.outcome = std::string(kOutcomeSucceeded);
  r.operation = std::string(kOperationRename);
  r.complete = true;
  r.after = Fingerprint{true, 5, "ab"};
  r.succeeded = true;
  r.changed = true;
  r.recorded_at = Time::Unix(1700000000, 5);
  return r;
}

// Holds one text file and one binary file to cover both forms of a snapshot; the angle brackets in
// the prompt show that the encoder escapes them.
Checkpoint FullCheckpoint() {
  Checkpoint c;
  c.turn = 3;
  c.association_id = "as1";
  c.time = Time::Unix(1700000000);
  c.prompt = "fix <it>";
  c.msg_index = 7;
  c.files = {{"a.txt", "hi", std::nullopt, 1, 0600},
             {"b.bin", std::nullopt, std::string("\x01\x02", 2), std::nullopt, 0}};
  c.receipts = {FullReceipt()};
  return c;
}

// The expected strings are spelled out by hand and not derived from the field tables, so a
// reordered, renamed or newly omitted key fails here.
TEST(Records, EveryFieldWrittenInItsPlace) {
  JournalView view;
  view.generation = 9;
  view.session_id = "s1";
  view.root = "/w";
  view.root_identity = "dev:1";
  view.turns = {FullCheckpoint()};
  view.receipts = {FullReceipt()};

  WorkspaceRestoreRecord restore;
  restore.id = "rw1";
  restore.state = std::string(kRewindPrepared);
  restore.root_identity = "dev:1";
  restore.plan_id = "p1";
  // One item lacks the mode and the other the applied mode, to show that a zero is left out: 0644
  // appears as "mode":420 and 0600 as "appliedMode":384.
  restore.items = {{"a.txt", Fingerprint{true, 2, "cd"}, Fingerprint{}, 0644, 0},
                   {"b.txt", Fingerprint{}, Fingerprint{true, 1, "ef"}, 0, 0600}};

  TruncateIntentRecord intent;
  intent.decision = std::string(kTruncatePrepared);
  intent.preparation = {"t1", 2, {10, "aa"}, {4, "bb"}};

  const std::string receipt =
      R"({"receiptId":"r1","callId":"c1","tool":"multi_edit","path":"a.txt","paths":["a.txt","b.txt"],)"
      R"("groupId":"g1","turn":3,"origin":"agent","outcome":"succeeded","operation":"rename","complete":true,)"
      R"("after":{"exists":true,"size":5,"sha256":"ab"},"succeeded":true,"changed":true,)"
      R"("recordedAt":"2023-11-14T22:13:20.000000005Z"})";
  // Mode 0600 is decimal 384, and the two bytes 01 02 are "AQI=". The binary file has a null
  // content but no encoding or mode key.
  const std::string checkpoint =
      R"({"turn":3,"associationId":"as1","time":"2023-11-14T22:13:20Z","prompt":"fix \u003cit\u003e","msgIndex":7,)"
      R"("files":[{"path":"a.txt","content":"hi","encoding":1,"mode":384},)"
      R"({"path":"b.bin","content":null,"bytes":"AQI="}],"receipts":[)" +
      receipt + "]}";
  EXPECT_EQ(MustMarshal(Json(FullReceipt())), receipt);
  EXPECT_EQ(*MarshalCheckpoint(FullCheckpoint()), checkpoint);
  EXPECT_EQ(
      MustMarshal(Json(view)),
      R"({"generation":9,"sessionId":"s1","root":"/w","rootIdentity":"dev:1","historyComplete":true,)"
      R"("retentionFloor":0,"historyAuthorityVersion":1,"highWatermark":-1,"historyGapThrough":-1,"turns":[)" +
          checkpoint + "],\"receipts\":[" + receipt + "]}");
  EXPECT_EQ(MustMarshal(Json(restore)),
            R"({"version":1,"id":"rw1","state":"prepared","rootIdentity":"dev:1","planId":"p1","items":[)"
            R"({"path":"a.txt","before":{"exists":true,"size":2,"sha256":"cd"},)"
            R"("applied":{"exists":false,"size":0,"sha256":""},"mode":420},)"
            R"({"path":"b.txt","before":{"exists":false,"size":0,"sha256":""},)"
            R"("applied":{"exists":true,"size":1,"sha256":"ef"},"appliedMode":384}]})");
  EXPECT_EQ(encodeTruncateIntentRecord(intent),
            R"({"version":1,"decision":"prepared","id":"t1","fromTurn":2,"before":{"size":10,"sha256":"aa"},)"
            R"("after":{"size":4,"sha256":"bb"}})");

  // Checkpoint has no equality operator, so the round trip is checked by encoding the decoded
  // value again and comparing the bytes.
  auto back = DecodeCheckpoint(checkpoint);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*MarshalCheckpoint(*back), checkpoint);
  WorkspaceRestoreRecord restore_back;
  // An Error converts to true when it holds one, so ASSERT_FALSE means that decoding worked.
  ASSERT_FALSE(FromJson(Json(restore), &restore_back));
  EXPECT_EQ(MustMarshal(Json(restore_back)), MustMarshal(Json(restore)));
}

// Each input is valid JSON with one wrong shape or value, and the message has to name the
// innermost field at fault.
TEST(Records, DamagedRecordsRefused) {
  struct Case {
    std::string_view json;
    std::string want;
  } checkpoints[] = {
      {R"([1])", R"(json: cannot unmarshal array into field "checkpoint" of type object)"},
      {R"({"turn":"3"})", R"(json: cannot unmarshal string into field "turn" of type int64)"},
      {R"({"files":{}})", R"(json: cannot unmarshal object into field "files" of type array)"},
      {R"({"files":[7]})", R"(json: cannot unmarshal number 7 into field "files" of type object)"},
      {R"({"files":[{"bytes":"!"}]})", "illegal base64 data in field \"bytes\": "},
      {R"({"files":[{"mode":-1}]})", R"(json: cannot unmarshal number -1 into field "mode" of type uint64)"},
      {R"({"receipts":[{"after":"x"}]})",
       R"(json: cannot unmarshal string into field "after" of type object)"},
      {R"({"receipts":[{"paths":[1]}]})",
       R"(json: cannot unmarshal number 1 into field "paths" of type string)"},
  };
  for (const auto& c : checkpoints) {
    auto got = DecodeCheckpoint(c.json);
    ASSERT_FALSE(got) << c.json;
    // Only the start is compared, since the base64 message goes on with the decoder's own text.
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << c.json << ": " << got.error().Text();
  }

  // Unlike snapshot modes, which are masked, restore modes out of range are refused. 512 is 01000,
  // one above 0777. 1099511627776 is 2^40, whose low 32 bits are all zero, so narrowing it before
  // the check would let it pass as 0.
  Case restores[] = {
      {R"({"items":[{"path":"a","mode":512}]})", R"(mode of "a" out of range)"},
      {R"({"items":[{"path":"a","appliedMode":1099511627776}]})", R"(mode of "a" out of range)"},
      {R"({"items":[{"path":"a","before":[]}]})",
       R"(json: cannot unmarshal array into field "before" of type object)"},
  };
  for (const auto& c : restores) {
    WorkspaceRestoreRecord r;
    Error err = FromJson(*ParseJson(c.json), &r);
    EXPECT_EQ(err.Text(), c.want) << c.json;
  }

  const std::string id = "0123456789abcdef0123456789abcdef";
  // The id matches the expected one, so the stray key is the only thing reported. Intent records
  // refuse unknown keys, even inside the nested "before" object.
  auto intent = decodeTruncateIntentRecord(
      R"({"version":1,"decision":"prepared","id":")" + id + R"(","before":{"size":1,"sha256":"a","x":1}})",
      id);
  ASSERT_FALSE(intent);
  EXPECT_EQ(intent.error().Text(), R"(decode truncate intent: json: unknown field "x")");
}

TEST(Records, FilesAndMetaOfOlderJournals) {
  // Only the permission bits of a snapshot's mode are kept; a meta file without a
  // version is of no version this program writes.
  auto cp = DecodeCheckpoint(R"({"files":[{"path":"a","mode":4294967295},null]})");
  ASSERT_TRUE(cp) << cp.error().Text();
  // A null entry is not an error: it decodes to an empty FileSnap, which counts as absent.
  ASSERT_EQ(cp->files.size(), 2u);
  EXPECT_EQ(cp->files[0].mode, 0777u);
  EXPECT_TRUE(cp->files[1].Absent());
  // Starts with the default version 2, so the 0 expected below proves that decoding resets it.
  JournalMeta meta;
  ASSERT_FALSE(FromJson(*ParseJson(R"({"historyComplete":false})"), &meta));
  EXPECT_EQ(meta.version, 0);
  EXPECT_FALSE(meta.history_complete);
}

// A tail record carries just what differs from the turn already on disk: here one new file, one
// altered receipt and one added receipt. The unchanged a.txt must not appear in it.
TEST(Records, TurnTailRecordBytes) {
  Checkpoint cp;
  cp.files = {{"a.txt", "hi", std::nullopt, 0, 0644}};
  cp.receipts = {FullReceipt()};
  // Taken before the edits below, as it is the baseline that the record is computed against.
  TurnOnDisk disk = turnOnDiskOf(cp);
  cp.files.push_back({"b.txt", std::nullopt, std::nullopt, std::nullopt, 0});
  cp.receipts[0].changed = false;
  cp.receipts.push_back(FullReceipt());
  // Old contents must be replaced, not appended to.
  std::string record = "left from an earlier record";
  ASSERT_TRUE(turnTailRecordInto(record, disk, cp));
  const std::string receipt = MustMarshal(Json(FullReceipt()));
  std::string changed = receipt;
  // 14 is the length of "changed":true with its quotes; a wrong count would damage the text after
  // it.
  changed.replace(changed.find(R"("changed":true)"), 14, R"("changed":false)");
  const std::string json = R"({"files":[{"path":"b.txt","content":null}],"receipts":[{"at":0,"receipt":)" +
                           changed + R"(},{"at":1,"receipt":)" + receipt + "}]}";
  // The layout is a newline, the SHA-256 of the JSON in hex, its length in decimal and the JSON
  // itself, parted by single spaces.
  EXPECT_EQ(record, "\n" + Sha256Hex(json) + " " + std::to_string(json.size()) + " " + json);

  Checkpoint back;
  // Rebuilds the turn as it was on disk. Applying the record must then append b.txt, replace the
  // receipt at index 0 and add the one at index 1.
  back.files = {cp.files[0]};
  back.receipts = {FullReceipt()};
  ASSERT_FALSE(applyTurnTail(record, &back));
  EXPECT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.receipts, cp.receipts);
}

// Fixed check values for CRC-32C come first, then a comparison with a plain bitwise calculation.
TEST(Records, Crc32cOfBlobs) {
  EXPECT_EQ(crc32c(""), 0u);
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(crc32c(std::string(32, '\xff')), 0x62A8AB43u);
  // Every length around the eight-byte steps gives what a byte at a time gives.
  std::string data;
  // The cast wraps values above 255, so i = 7 gives 270 and is stored as 14. Forty bytes make five
  // full steps of eight, and the loop below covers each possible remainder.
  for (int i = 0; i < 40; i++) data.push_back(static_cast<char>(i * 37 + 11));
  for (size_t n = 0; n <= data.size(); n++) {
    // The reference starts from all ones, shifts right through the reflected polynomial and
    // inverts at the end. For n = 0 that leaves 0, the same as the first check above.
    uint32_t crc = ~0u;
    for (size_t i = 0; i < n; i++) {
      crc ^= static_cast<unsigned char>(data[i]);
      for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    EXPECT_EQ(crc32c(std::string_view(data).substr(0, n)), ~crc) << n;
  }
}

}  // namespace
}  // namespace kestrune::checkpoint
