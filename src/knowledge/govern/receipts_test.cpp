/*
 * Exercises reading receipts, recording citations and the store's own checks on receipt entries,
 * all against a prepared test world. The fixture submits receipt-1 first, because a citation needs
 * a "sent" entry to copy from. Refusals are checked together with the store's sequence or the
 * stored receipt, which shows that they wrote nothing.
 */
#include "knowledge/govern/receipts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knowledge/govern/govern_test_world.h"

namespace kestrune::knowledge::govern {
namespace {

using testing::CountStage;
using testing::GovernWorld;

// A world whose receipt-1 was prepared and sent.
class ReceiptsSent : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on the sent
  // entries being there.
  void SetUp() override {
    PreparedContextDispatch p = w_.Prepare();
    auto sent = w_.Submit(GovernWorld::SubmitRequest(p));
    ASSERT_TRUE(sent) << sent.error().Text();
  }
  // The default empty response makes the stored reason fall back to the fixed text.
  Result<ContextReceipt> Cite(std::vector<std::string> objects, std::string response = "") {
    return RecordContextCited(
        Context::Background(), w_.service(),
        RecordCitedRequest{
            .receipt_id = "receipt-1", .object_ids = std::move(objects), .response_id = std::move(response)});
  }
  GovernWorld w_;
};

TEST(ReceiptsRead, AReceiptIsFoundByItsTrimmedIdAndRefusedBlankOrBehindABarrier) {
  GovernWorld w;
  auto found = GetContextReceipt(w.service(), " receipt-1\n");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, w.Receipt());
  for (const char* blank : {"", "  "}) {
    auto r = GetContextReceipt(w.service(), blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "knowledge object not found");
  }
  // The same id was readable above, so the refusal comes from the barrier alone.
  w.Bar({"receipt-1"});
  auto barred = GetContextReceipt(w.service(), "receipt-1");
  ASSERT_FALSE(barred);
  EXPECT_EQ(barred.error().Text(), "knowledge object receipt-1 is behind an active deletion barrier");
}

TEST_F(ReceiptsSent, CitationsCopyTheLastSentEntryWithTheResponseAsReason) {
  const ContextReceipt before = w_.Receipt();
  // Four ids come down to two: the padded and the plain item-b merge, and the empty one drops out.
  auto cited = Cite({" item-b", "item-b", "claim-a", ""}, "  resp-1 ");
  ASSERT_TRUE(cited) << cited.error().Text();
  // The returned receipt must equal the stored one, not just resemble it.
  EXPECT_EQ(*cited, w_.Receipt());
  const std::vector<ReceiptEntry>& entries = *cited->entries;
  ASSERT_EQ(entries.size(), before.entries->size() + 2);  // item-b once
  const ReceiptEntry& item = entries[entries.size() - 2];
  // Position 7 depends on how the world builds its receipt; the next assertion stops the test if
  // that layout changes.
  const ReceiptEntry& sent_item = (*before.entries)[7];
  ASSERT_EQ(sent_item.object_id, "item-b");
  EXPECT_EQ(item.object_id, "item-b");
  EXPECT_EQ(item.stage, "cited");
  EXPECT_EQ(item.reason, "resp-1");
  EXPECT_EQ(item.content_hash, sent_item.content_hash);
  EXPECT_EQ(item.source_ids, sent_item.source_ids);
  EXPECT_EQ(item.evidence_ids, sent_item.evidence_ids);
  // Title, content and speaker roles are not carried over from the sent entry.
  EXPECT_TRUE(item.title.empty());
  EXPECT_TRUE(item.content.empty());
  EXPECT_TRUE(item.speaker_roles.empty());
  EXPECT_EQ(entries.back().object_id, "claim-a");

  auto blank = Cite({"claim-a"}, " ");
  ASSERT_TRUE(blank) << blank.error().Text();
  EXPECT_EQ(blank->entries->back().reason, "回答已引用");

  // The same objects and response again: the operation repeats with another receipt.
  const uint64_t seq = w_.sequence();
  // The operation id is built from receipt, objects and response and so matches the first call's,
  // but the receipt has since grown, so the mutation differs.
  auto repeat = Cite({"item-b", "claim-a"}, "  resp-1 ");
  ASSERT_FALSE(repeat);
  EXPECT_TRUE(repeat.error().Text().ends_with("was already committed with a different manifest"))
      << repeat.error().Text();
  EXPECT_EQ(w_.sequence(), seq);
  // Another response id gives another operation id, so citing the same objects again is accepted.
  EXPECT_TRUE(Cite({"item-b", "claim-a"}, "resp-2"));
}

TEST_F(ReceiptsSent, CitationsOfObjectsNeverSentStoreNothing) {
  const ContextReceipt before = w_.Receipt();
  const uint64_t seq = w_.sequence();
  // item-b could be cited, but one unsent object refuses the whole request. Ids are checked in
  // request order, so wiki-1 is named and revision-1 is not reached.
  auto only_assembled = Cite({"item-b", "wiki-1", "revision-1"});
  ASSERT_FALSE(only_assembled);
  EXPECT_EQ(only_assembled.error().Text(), "knowledge object wiki-1 was not sent and cannot be marked cited");
  // Blank ids are dropped before the check for an empty list.
  auto none = Cite({" ", ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "knowledge citation recording requires objectIds");
  EXPECT_EQ(w_.sequence(), seq);
  EXPECT_EQ(w_.Receipt(), before);

  // Only assembled, never sent: the receipt that was not submitted.
  auto unsent = RecordContextCited(
      Context::Background(), w_.service(),
      RecordCitedRequest{.receipt_id = "receipt-nosession", .object_ids = {"claim-a"}, .response_id = ""});
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().Text(), "knowledge object claim-a was not sent and cannot be marked cited");
}

// These rules belong to the store, so each receipt is saved directly, without going through the
// citation code that would refuse some of them earlier.
TEST(ReceiptsRules, EntriesTheStoreRefuses) {
  GovernWorld w;
  const ContextReceipt good = w.Receipt();
  struct Case {
    const char* name;
    // Each case makes one change to a fresh copy of the valid receipt, so the error can be put
    // down to that change.
    void (*change)(ContextReceipt&);
    const char* error;
  } cases[] = {
      {"63-digit hash", [](ContextReceipt& r) { r.entries->at(0).content_hash.pop_back(); },
       "context_receipt/receipt-1: context receipt contains an invalid entry"},
      {"unknown stage", [](ContextReceipt& r) { r.entries->at(0).stage = "shown"; },
       "context_receipt/receipt-1: context receipt contains an invalid entry"},
      {"no entries", [](ContextReceipt& r) { r.entries->clear(); },
       "context_receipt/receipt-1: context receipt requires query, commit sequence, entries, and timestamp"},
      {"cited before sent",
       [](ContextReceipt& r) { r.entries->push_back(r.entries->at(0)), r.entries->back().stage = "cited"; },
       "context_receipt/receipt-1 cited object/claim-a before it was sent"},
      {"sent without a decision",
       [](ContextReceipt& r) { r.entries->push_back(r.entries->at(0)), r.entries->back().stage = "sent"; },
       "context_receipt/receipt-1 sent content without an allow send decision"},
  };
  for (const Case& c : cases) {
    ContextReceipt r = good;
    c.change(r);
    auto saved = w.store().Save(Context::Background(), "", "t", "context_receipt", r.id, r);
    ASSERT_FALSE(saved) << c.name;
    // The message is searched for as a part, so text the store puts around it does not matter.
    EXPECT_NE(saved.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << saved.error().Text();
  }
  // None of the refused saves altered the stored receipt.
  EXPECT_EQ(w.Receipt(), good);
  EXPECT_EQ(CountStage(good, "assembled"), 2u);
}

}  // namespace
}  // namespace kestrune::knowledge::govern
