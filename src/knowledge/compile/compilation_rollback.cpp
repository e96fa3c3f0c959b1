// The rollback record's objects, the rollback of one run and the listing of
// rollbacks carried out.
#include "knowledge/compile/compilation_rollback.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/json_shape.h"
#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/store.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::compile {

// Turns the record an apply leaves of its writes into one compensating commit.
// compilationRollbackObjects builds the record's object list while the store still holds the old
// payloads. RollbackCompilation later finds the record by run id, turns each listed object into a
// purge or a restoring upsert, and stamps the same record with time and operation id in that same
// commit. The stamp is the shared state: a repeated call answers from it, and the listing uses it
// to leave out rollbacks that are possible but not carried out.
constexpr auto kRollbackCompilationResultFields = json::Fields(
    json::Field{"runId", &RollbackCompilationResult::run_id},
    json::Field{"receiptId", &RollbackCompilationResult::receipt_id},
    json::Field{"rollbackId", &RollbackCompilationResult::rollback_id},
    json::Field{"rollbackOperationId", &RollbackCompilationResult::rollback_operation_id},
    json::Field{"restoredObjects", &RollbackCompilationResult::restored_objects},
    json::Field{"removedObjects", &RollbackCompilationResult::removed_objects},
    json::Field{"rolledBack", &RollbackCompilationResult::rolled_back},
    json::Field{"duplicate", &RollbackCompilationResult::duplicate});
void to_json(Json& j, const RollbackCompilationResult& v) { json::Encode(j, v, kRollbackCompilationResultFields); }
KESTRUNE_WIRE_RECORD(RollbackCompilationResult, kRollbackCompilationResultFields, "RollbackCompilationResult");

namespace {

// Reads nothing but the record, so the first rollback and a later repeat report the same ids and
// counts. With three objects of which one was created, removed_objects is 1 and restored_objects
// is 2. The duplicate flag stays false here; the caller sets it.
RollbackCompilationResult RolledBackResult(const CompilationRollback& record) {
  RollbackCompilationResult out;
  out.run_id = record.run_id;
  out.receipt_id = record.receipt_id;
  out.rollback_id = record.id;
  out.rollback_operation_id = record.rollback_operation_id;
  for (const CompilationRollbackObject& o : record.objects.value_or(std::vector<CompilationRollbackObject>{}))
    ++(o.created ? out.removed_objects : out.restored_objects);
  out.rolled_back = true;
  return out;
}

// Records are not looked up by run id, so this scans them all and goes on after a match: a second
// record for the run is an error, not a choice between two. The pointer aims into the local
// vector, hence the copy returned.
Result<CompilationRollback> RollbackRecordOf(Service& service, const std::string& run_id) {
  const std::vector<CompilationRollback> records =
      TRY(listDecoded<CompilationRollback>(service.store(), "compilation_rollback"));
  const CompilationRollback* found = nullptr;
  for (const CompilationRollback& r : records) {
    if (r.run_id != run_id) continue;
    if (found != nullptr) return Fail(Error::New("knowledge compilation has ambiguous rollback records"));
    found = &r;
  }
  if (found == nullptr) return Fail(kErrObjectNotFound);
  return *found;
}

// The compensating mutation of one object, once it still carries what the apply wrote.
Error AddCompensation(Store& store, const CompilationRollbackObject& o, CommitRequest& request) {
  // A failed read is refused in the same way as a different hash, so an object deleted since the
  // apply also stops the rollback.
  auto stored = store.Get(o.type, o.id);
  if (!stored || stored->object_hash != o.applied_hash)
    return Error::WithDetail(Sprintf("knowledge object %s changed since compilation; rollback requires review", o.id),
                             ChangedSinceCompilation{o.type, o.id});
  // The comparison above holds only for the moment of the read; the precondition carries the same
  // hash into the commit.
  request.preconditions.push_back({.type = o.type, .id = o.id, .expected_hash = o.applied_hash});
  // A created object has no earlier payload to return to, so undoing it means purging it.
  // Otherwise the saved bytes go back as they were, without being decoded and encoded again.
  if (o.created) {
    request.mutations.push_back(TRY(NewPurge(o.type, o.id)));
  } else {
    request.mutations.push_back(TRY(NewUpsertPayload(o.type, o.id, o.previous.bytes)));
  }
  return {};
}

}  // namespace

Result<std::vector<CompilationRollbackObject>> compilationRollbackObjects(Service& service,
                                                                          std::span<const Mutation> mutations) {
  std::vector<CompilationRollbackObject> objects;
  std::map<std::pair<std::string, std::string>, size_t> seen;
  for (const Mutation& m : mutations) {
    // The map holds the index the object will have once pushed, which is right because the first
    // meeting of a pair either pushes or returns an error. For mutations A, B, A the indexes are 0
    // and 1, and the third mutation only replaces the hash in objects[0].
    auto [it, first] = seen.try_emplace({m.type, m.id}, objects.size());
    if (!first) {
      // The commit leaves the last payload of the pair stored; what it was before is
      // what the first one found.
      objects[it->second].applied_hash = hashBytes(m.value);
      continue;
    }
    CompilationRollbackObject o;
    o.type = m.type;
    o.id = m.id;
    o.applied_hash = hashBytes(m.value);
    auto stored = service.store().Get(m.type, m.id);
    if (stored) {
      o.previous.bytes = std::move(stored->value);
    } else if (isNotFound(stored.error())) {
      o.created = true;
    } else {
      return Fail(stored.error());
    }
    objects.push_back(std::move(o));
  }
  return objects;
}

Result<std::vector<CompilationRollback>> ListCompilationRollbacks(Service& service, int64_t limit) {
  std::vector<CompilationRollback> records =
      TRY(listDecoded<CompilationRollback>(service.store(), "compilation_rollback"));
  // Dropping the unstamped records comes first because the sort below dereferences rolled_back_at
  // on both sides.
  std::erase_if(records, [](const CompilationRollback& r) { return !r.rolled_back_at.has_value(); });
  std::ranges::stable_sort(records, [](const auto& a, const auto& b) {
    if (a.rolled_back_at->After(*b.rolled_back_at)) return true;
    if (b.rolled_back_at->After(*a.rolled_back_at)) return false;
    return a.id < b.id;
  });
  // The sign is tested before the cast, since a negative limit would become a huge size_t.
  if (limit > 0 && size_t(limit) < records.size()) records.resize(size_t(limit));
  return records;
}

Result<RollbackCompilationResult> RollbackCompilation(const Context& ctx, Service& service, std::string_view run_id) {
  const std::string id = strings::Trimmed(run_id);
  if (validateIdentifier(id)) return Fail(Error::New("knowledge compilation rollback requires a valid run ID"));
  CompilationRollback record = TRY(RollbackRecordOf(service, id));
  if (record.rolled_back_at) {
    RollbackCompilationResult out = RolledBackResult(record);
    out.duplicate = true;
    return out;
  }
  Store& store = service.store();
  CommitRequest request;
  request.expected_sequence = store.Status().sequence;
  for (const CompilationRollbackObject& o : record.objects.value_or(std::vector<CompilationRollbackObject>{}))
    TRY(AddCompensation(store, o, request));
  // The rollback's own record gets a precondition too, as it is rewritten in the same commit as
  // the objects.
  const StoredObject own = TRY(store.Get("compilation_rollback", record.id));
  request.preconditions.push_back({.type = "compilation_rollback", .id = record.id, .expected_hash = own.object_hash});

  const Time now = utcNow(service.clock());
  // Derived from the run id alone, with no clock or random part, so each attempt to roll back this
  // run carries the same operation id.
  const std::string operation_id = stableID("op", {"rollback-compilation", id});
  // Both fields must be set before NewUpsert encodes the record, and the result built after the
  // commit reads the operation id from it.
  record.rolled_back_at = now;
  record.rollback_operation_id = operation_id;
  request.mutations.push_back(TRY(NewUpsert("compilation_rollback", record.id, record)));
  KnowledgeEvent event;
  event.id = stableID("event", {"compilation-rollback", id});
  event.kind = "compilation_rolled_back";
  event.summary = std::string(i18n::Say(i18n::text::kRollbackEvent));
  event.object_ids = {record.receipt_id, record.id};
  event.receipt_id = record.receipt_id;
  event.created_at = now;
  request.mutations.push_back(TRY(NewUpsert("knowledge_event", event.id, event)));
  request.operation_id = operation_id;
  request.reason = "compensate one knowledge compilation run";
  const CommitResult committed = TRY(store.Commit(ctx, request));
  RollbackCompilationResult out = RolledBackResult(record);
  out.duplicate = committed.duplicate;
  return out;
}

}  // namespace kestrune::knowledge::compile
