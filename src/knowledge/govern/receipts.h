// Context receipts: the durable log of one use of local knowledge in a conversation,
// from the objects retrieved for a query to those the model's answer cited. Entries
// are only ever appended; every rewrite of a stored receipt commits only while the
// receipt is as it was read, so two writers never lose each other's entries.
//
//   auto receipt = TRY(govern::GetContextReceipt(service, id));
//   TRY(govern::RecordContextCited(ctx, service, {.receipt_id = id, .object_ids = cited,
//                                                 .response_id = answer_id}));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "knowledge/records.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::govern {

// The objects of a receipt that an answer cited.
struct RecordCitedRequest {
  std::string receipt_id;
  std::vector<std::string> object_ids;
  std::string response_id;
};
void to_json(Json& j, const RecordCitedRequest& v);
Error FromJson(const Json& j, RecordCitedRequest* out);

// The receipt stored under the trimmed id. A blank id gives kErrObjectNotFound, one
// behind a deletion barrier that refusal; a read failure comes back unchanged.
Result<ContextReceipt> GetContextReceipt(Service& service, std::string_view receipt_id);

// Appends one "cited" entry per distinct cited object, copied from that object's last
// "sent" entry, with the trimmed response id (or "回答已引用") as its reason. Stores
// nothing when an object was never sent. When another writer changed the receipt
// after it was read, the citations are applied to the stored receipt again, up to
// three times, before the store's refusal comes back.
Result<ContextReceipt> RecordContextCited(const Context& ctx, Service& service,
                                          const RecordCitedRequest& request);

// A receipt as read, with the stored object whose hash a rewrite is conditioned on.
struct StoredReceipt {
  ContextReceipt receipt;
  StoredObject stored;
};
// GetContextReceipt keeping the stored object.
Result<StoredReceipt> readContextReceipt(Service& service, std::string_view receipt_id);

// The entries of receipt (empty when it has none).
const std::vector<ReceiptEntry>& receiptEntries(const ContextReceipt& receipt);

}  // namespace kestrune::knowledge::govern
