/*
 * Reads stored context receipts and records which of the sent objects an answer cited. A citation
 * request is reduced to distinct ids, matched against the receipt's "sent" entries and committed
 * as a rewritten receipt. The stored object returned with the read becomes the commit's
 * precondition, so a concurrent change turns into a re-read and another attempt instead of lost
 * entries.
 */
#include "knowledge/govern/receipts.h"

#include <map>
#include <utility>

#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/rewrite.h"

namespace kestrune::knowledge::govern {

constexpr auto kRecordCitedRequestFields =
    json::Fields(json::Field{"receiptId", &RecordCitedRequest::receipt_id},
                 json::Field{"objectIds", &RecordCitedRequest::object_ids},
                 json::Field{"responseId", &RecordCitedRequest::response_id, json::Omit::kEmpty});
KESTRUNE_WIRE_REQUEST(RecordCitedRequest, kRecordCitedRequestFields, "KnowledgeCitedRequest");
KESTRUNE_JSON_RECORD(RecordCitedRequest, kRecordCitedRequestFields, "RecordCitedRequest")

namespace {

// Fields left out here, such as title, content and speaker_roles, stay empty: the cited entry
// points at the sent content through its hash and ids.
ReceiptEntry ReceiptCitedEntry(const ReceiptEntry& sent, std::string_view reason) {
  ReceiptEntry cited;
  cited.object_id = sent.object_id;
  cited.stage = "cited";
  cited.content_hash = sent.content_hash;
  cited.source_id = sent.source_id;
  cited.source_ids = sent.source_ids;
  cited.evidence_id = sent.evidence_id;
  cited.evidence_ids = sent.evidence_ids;
  cited.reason = std::string(reason);
  return cited;
}

// The receipt with the citations appended, or the refusal of the first object that
// was never sent.
Result<ContextReceipt> ReceiptWithCitations(ContextReceipt receipt,
                                            const std::vector<std::string>& object_ids,
                                            std::string_view reason) {
  // Later entries replace earlier ones, so an object sent at positions 3 and 7 is cited from
  // position 7.
  std::map<std::string, ReceiptEntry, std::less<>> last_sent;
  for (const ReceiptEntry& e : receiptEntries(receipt)) {
    if (e.stage == "sent") last_sent.insert_or_assign(e.object_id, e);
  }
  // Working on a copy keeps the order of the existing entries and puts the citations behind them
  // in request order.
  std::vector<ReceiptEntry> entries = receiptEntries(receipt);
  for (const std::string& id : object_ids) {
    auto sent = last_sent.find(id);
    if (sent == last_sent.end())
      return Fail(Errorf("knowledge object %s was not sent and cannot be marked cited", id));
    entries.push_back(ReceiptCitedEntry(sent->second, reason));
  }
  receipt.entries = std::move(entries);
  return receipt;
}

}  // namespace

// The static empty vector lets a reference be returned for a receipt without entries. Otherwise
// the reference points into receipt and lasts no longer than its entries.
const std::vector<ReceiptEntry>& receiptEntries(const ContextReceipt& receipt) {
  static const std::vector<ReceiptEntry> kNone;
  return receipt.entries ? *receipt.entries : kNone;
}

Result<StoredReceipt> readContextReceipt(Service& service, std::string_view receipt_id) {
  const std::string id(strings::TrimSpace(receipt_id));
  TRY(service.ensureObjectReadable(id));
  StoredReceipt out;
  out.stored = TRY(service.store().Get("context_receipt", id, &out.receipt));
  return out;
}

Result<ContextReceipt> GetContextReceipt(Service& service, std::string_view receipt_id) {
  StoredReceipt read = TRY(readContextReceipt(service, receipt_id));
  return std::move(read.receipt);
}

Result<ContextReceipt> RecordContextCited(const Context& ctx, Service& service,
                                          const RecordCitedRequest& request) {
  StoredReceipt read = TRY(readContextReceipt(service, request.receipt_id));
  // Blank ids drop out here, so a request of blanks is refused just below.
  const std::vector<std::string> object_ids = uniqueStrings(request.object_ids);
  if (object_ids.empty()) return Fail(Error::New("knowledge citation recording requires objectIds"));
  const std::string trimmed_response(strings::TrimSpace(request.response_id));
  const std::string reason =
      trimmed_response.empty() ? std::string(i18n::text::kStoredReceiptCited.zh) : trimmed_response;
  // The id is fixed before the loop, so retries share one operation. Citing the same objects for
  // the same response later yields the same id with a longer receipt, which the store refuses.
  const std::string op =
      stableID("op", {"record-cited", read.receipt.id, strings::Join(object_ids, ":"), request.response_id});
  for (int attempt = 1;; ++attempt) {
    ContextReceipt updated = TRY(ReceiptWithCitations(read.receipt, object_ids, reason));
    CommitRequest commit;
    commit.operation_id = op;
    commit.reason = "record knowledge citations that appeared in the response";
    commit.mutations.push_back(TRY(NewUpsert("context_receipt", updated.id, updated)));
    commit.preconditions.push_back(expectStored(read.stored));
    auto committed = service.store().Commit(ctx, commit);
    if (committed) return updated;
    // The first commit counts as an attempt. Errors other than a stale precondition return at
    // once.
    if (!isStalePrecondition(committed.error()) || attempt == kRewriteAttempts)
      return Fail(committed.error());
    // This repeats the readability check, so a receipt barred in the meantime ends the loop.
    read = TRY(readContextReceipt(service, read.receipt.id));
  }
}

}  // namespace kestrune::knowledge::govern
