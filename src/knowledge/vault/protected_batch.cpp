// Capture's batches: saving the secrets of one capture in one write, comparing them
// on a replay, and rolling them back when the capture's own commit failed.
#include <openssl/crypto.h>

#include <limits>
#include <set>

#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_items.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

// Counts are checked against this before they are added, in the form a > kMaxCount - b, because
// the unsigned sum itself would wrap round and look small.
constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// The working copies of a batch, wiped together on every way out.
class preparedSaves {
 public:
  // The reserve keeps emplace_back from reallocating, so the address add() gives out stays valid
  // and no secret is left behind in a freed buffer. This holds only while add() is called at most
  // n times.
  explicit preparedSaves(size_t n) { saves_.reserve(n); }  // never moved once made
  preparedSaves(const preparedSaves&) = delete;
  preparedSaves& operator=(const preparedSaves&) = delete;
  ~preparedSaves() {
    for (protectedPreparedSave& s : saves_) clearOwnedBytes(nullptr, s.secret);
  }
  protectedPreparedSave& add() { return saves_.emplace_back(); }
  std::vector<protectedPreparedSave>& all() { return saves_; }

 private:
  std::vector<protectedPreparedSave> saves_;
};

// Appending under the cap, as the state's own append does.
void appendCapped(protectedCaptureAuditState& audit, const std::vector<ProtectedAccessEvent>& events, uint64_t cap) {
  audit.events.insert(audit.events.end(), events.begin(), events.end());
  if (audit.events.size() <= cap) return;
  // The oldest events go first, from the front. With a cap of 4, 3 events held and 2 appended, the
  // list reaches 5 and one is dropped.
  const uint64_t dropped = audit.events.size() - cap;
  audit.events.erase(audit.events.begin(), audit.events.begin() + static_cast<std::ptrdiff_t>(dropped));
  // The count of dropped events stops at the maximum instead of wrapping to a small number.
  audit.omitted += std::min(dropped, kMaxCount - audit.omitted);
}

// Ties an event to the item at the same place in the batch. The fields must be exactly those an
// allowed capture leaves, so a record with an altered event fails here before its logs are looked
// at.
bool isSaveEventOf(const ProtectedAccessEvent& e, const ProtectedItem& item) {
  return e.item_id == item.id && e.operation == "capture" && e.result == "saved" && e.decision == "allowed" &&
         e.actor == "trusted_local_user" && e.purpose == "save";
}

// One gate for saving, comparing and rolling back: all three need the purpose "save", even the
// comparison, whose policy check is made as a "retrieve".
bool batchAccess(const ProtectedAccessContext& access) {
  return validProtectedLocalAccess(access, "save");
}

}  // namespace

// Copies the log, so the snapshot keeps its events when the state is appended to afterwards. A
// state with no event list gives an empty one.
protectedCaptureAuditState protectedCaptureAuditStateFromVault(const protectedVaultState& state) {
  protectedCaptureAuditState audit;
  audit.omitted = state.omitted_access_events;
  if (state.access_events) audit.events = cloneProtectedAccessEvents(*state.access_events);
  return audit;
}

// Counts the events ever logged, kept and dropped together, or gives nothing when the two cannot
// belong to one capped log. Events are dropped only from a full log, so a nonzero omitted count
// needs exactly cap kept events: with a cap of 4, omitted 1 and kept 1 make a total of 2, which
// should all have been kept, and the log is refused.
std::optional<uint64_t> protectedCaptureAuditTotal(const protectedCaptureAuditState& audit, uint64_t cap) {
  const uint64_t kept = audit.events.size();
  if (cap < 1 || kept > cap || audit.omitted > kMaxCount - kept) return std::nullopt;
  const uint64_t total = audit.omitted + kept;
  if (kept != std::min(cap, total)) return std::nullopt;
  return total;
}

// Order counts as well as content. Times are compared through Equal, the other fields as they
// stand.
bool protectedAccessEventsEqual(const std::vector<ProtectedAccessEvent>& a,
                                const std::vector<ProtectedAccessEvent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const ProtectedAccessEvent& x = a[i];
    const ProtectedAccessEvent& y = b[i];
    if (x.actor != y.actor || x.operation != y.operation || x.item_id != y.item_id || x.purpose != y.purpose ||
        x.decision != y.decision || x.grant_id != y.grant_id || x.result != y.result || !x.at.Equal(y.at)) {
      return false;
    }
  }
  return true;
}

// Gives the events appended since the batch's write, after checking that the log only grew. later
// is how many were appended, worked out by the caller from the totals. With a cap of 4, 3 events
// in after and later 2, the current log must hold 2 old events followed by the 2 new ones.
Result<std::vector<ProtectedAccessEvent>> protectedAuditLaterAppendTail(const protectedCaptureAuditState& after,
                                                                        const protectedCaptureAuditState& current,
                                                                        uint64_t later, uint64_t cap) {
  if (cap < 1) return Fail(kErrProtectedSaveFailed);
  const std::vector<ProtectedAccessEvent>& now = current.events;
  // That many appends push out everything the batch's write left, so nothing remains to compare
  // and the whole list, which must be full, is the tail.
  if (later >= cap) {
    if (now.size() != cap) return Fail(kErrProtectedSaveFailed);
    return cloneProtectedAccessEvents(now);
  }
  // Without this check the unsigned subtraction below would wrap.
  if (now.size() < later) return Fail(kErrProtectedSaveFailed);
  const uint64_t kept = now.size() - later;
  // Old events fill whatever room the later ones leave, up to as many as there were.
  if (kept != std::min<uint64_t>(cap - later, after.events.size())) return Fail(kErrProtectedSaveFailed);
  // The events the batch's write left must still lead the list, unchanged.
  const std::vector<ProtectedAccessEvent> lead(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(kept));
  // Drops take the oldest, so the survivors are the last ones of after.
  const std::vector<ProtectedAccessEvent> after_tail(after.events.end() - static_cast<std::ptrdiff_t>(kept),
                                                     after.events.end());
  if (!protectedAccessEventsEqual(lead, after_tail)) return Fail(kErrProtectedSaveFailed);
  return std::vector<ProtectedAccessEvent>(now.begin() + static_cast<std::ptrdiff_t>(kept), now.end());
}

// Rebuilds the log as if the batch had not been written: the log before it, followed by what
// others appended since. The record comes back from the caller, so it is first checked against
// itself and then against the vault's current log; a mismatch refuses the rollback.
Result<protectedCaptureAuditState> protectedCaptureRollbackAuditState(const protectedVaultState& state,
                                                                      const protectedCaptureBatchRecord& batch,
                                                                      uint64_t cap) {
  const uint64_t n = batch.events.size();
  // Saving records one event for each item in the same order, and the loop below pairs them by
  // index.
  if (batch.items.empty() || n != batch.items.size()) return Fail(kErrProtectedSaveFailed);
  const auto before = protectedCaptureAuditTotal(batch.audit_before, cap);
  if (!before || *before > kMaxCount - n) return Fail(kErrProtectedSaveFailed);
  for (size_t i = 0; i < batch.items.size(); ++i) {
    if (!isSaveEventOf(batch.events[i], batch.items[i])) return Fail(kErrProtectedSaveFailed);
  }
  // The append is done again from the before-log and has to end in exactly the after-log, dropped
  // count included.
  protectedCaptureAuditState replay = batch.audit_before;
  appendCapped(replay, batch.events, cap);
  if (replay.omitted != batch.audit_after.omitted || !protectedAccessEventsEqual(replay.events, batch.audit_after.events))
    return Fail(kErrProtectedSaveFailed);
  const auto after = protectedCaptureAuditTotal(batch.audit_after, cap);
  if (!after || *after != *before + n) return Fail(kErrProtectedSaveFailed);

  const protectedCaptureAuditState current = protectedCaptureAuditStateFromVault(state);
  const auto now = protectedCaptureAuditTotal(current, cap);
  if (!now || *now < *after) return Fail(kErrProtectedSaveFailed);
  // Totals include dropped events, so the difference counts appends even after the cap has pushed
  // some out. With 1 event before, a batch of 3 and a total of 7 now, after is 4 and later is 3.
  const uint64_t later = *now - *after;
  std::vector<ProtectedAccessEvent> tail = TRY(protectedAuditLaterAppendTail(batch.audit_after, current, later, cap));
  if (*before > kMaxCount - later) return Fail(kErrProtectedSaveFailed);
  // The later events alone fill the log, so nothing from before the batch is kept. The total stays
  // before + later: with 8202 before, 8200 later and a cap of 8192, the omitted count becomes
  // 8210.
  if (later >= cap) {
    protectedCaptureAuditState restored;
    restored.omitted = *before + later - cap;
    restored.events.assign(tail.end() - static_cast<std::ptrdiff_t>(cap), tail.end());
    return restored;
  }
  // Starting from the before-log brings back events that the batch's own append had pushed out, as
  // far as the later ones leave room.
  protectedCaptureAuditState restored = batch.audit_before;
  appendCapped(restored, tail, cap);
  const auto total = protectedCaptureAuditTotal(restored, cap);
  if (!total || *total != *before + later) return Fail(kErrProtectedSaveFailed);
  return restored;
}

// All or nothing: items and events are added to a state in memory, and one write at the end stores
// them. A return before that write leaves the file as it was and the batch empty.
Error ProtectedVault::saveProtectedCaptureBatch(const Context& ctx, std::span<const SaveProtectedRequest> requests,
                                                const ProtectedAccessContext& access,
                                                protectedCaptureBatch* batch) {
  *batch = {};
  TRY(protectedContextError(ctx));
  if (!batchAccess(access) || requests.empty()) return kErrProtectedAccessDenied;
  preparedSaves prepared(requests.size());
  const Time now = nowLocked();
  // Preparation comes before the lock, so a request that fails it ends the batch without the vault
  // being read.
  for (const SaveProtectedRequest& request : requests) TRY(prepareProtectedSave(request, now, &prepared.add()));

  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  protectedVaultState& state = read.state;
  for (size_t i = 0; i < requests.size(); ++i) {
    ProtectedItem& item = prepared.all()[i].item;
    // The item's policy depends on the vault's settings, so it can only be settled once the state
    // has been read. Every item is judged before the first is inserted.
    item.policy = protectedPolicyForNewItem(requests[i].policy, *state.settings);
    const ProtectedPolicyDecision decision = EvaluateProtectedPolicy(protectedItemPolicyRequest(item, "capture", access));
    if (!decision.Allowed) return protectedPolicyError(decision);
  }
  const auto max_items = static_cast<size_t>(limits_.max_items);
  // The first test keeps the subtraction from wrapping when the vault is already over its limit.
  // With room for 100 items and 98 stored, 3 requests exceed the 2 places left.
  if (state.items->size() > max_items || requests.size() > max_items - state.items->size())
    return kErrProtectedCapacity;

  auto record = std::make_shared<protectedCaptureBatchRecord>();
  const auto cap = static_cast<uint64_t>(limits_.max_access_events);
  record->audit_before = protectedCaptureAuditStateFromVault(state);
  const auto before = protectedCaptureAuditTotal(record->audit_before, cap);
  if (!before || *before > kMaxCount - requests.size()) return kErrProtectedCapacity;
  const ProtectedPolicyDecision allowed = protectedAllow("authoritative capture batch");
  const Time at = nowLocked();
  for (protectedPreparedSave& save : prepared.all()) {
    // Earlier items of this batch are already in the map, so this catches an id repeated within
    // the batch as well as one stored before.
    if (state.items->contains(save.item.id)) return kErrProtectedSaveFailed;
    protectedVaultRecord& stored = (*state.items)[save.item.id];
    stored.item = save.item;
    stored.secret.item_id = save.item.id;
    stored.secret.secret.assign(save.secret);
    record->items.push_back(cloneProtectedItem(save.item));
    record->events.push_back(protectedAccessEvent(access, "capture", save.item.id, allowed, "saved", at));
  }
  // The two snapshots must enclose this append and nothing else, because a rollback replays the
  // events on audit_before and expects audit_after.
  appendAccessEventsLocked(state, cloneProtectedAccessEvents(record->events), limits_);
  record->audit_after = protectedCaptureAuditStateFromVault(state);
  TRY(protectedContextError(ctx));
  protectedWriteResult written = writeStateLocked(state, read);
  // A write can report an error and still have been committed. The batch is then filled in before
  // the error is returned, so the caller can roll back what was stored.
  if (written.err && !written.committed) return written.err;
  for (const ProtectedItem& item : record->items) batch->item_ids.push_back(item.id);
  batch->record = std::move(record);
  return written.err;
}

// Succeeds only if each id holds exactly the secret at the same index. It writes nothing and logs
// no event. An unknown id and a different secret give the same error.
Error ProtectedVault::compareProtectedCaptureBatch(const Context& ctx, std::span<const std::string> ids,
                                                   std::span<const std::string> secrets,
                                                   const ProtectedAccessContext& access) {
  TRY(protectedContextError(ctx));
  if (!batchAccess(access) || ids.empty() || ids.size() != secrets.size()) return kErrProtectedAccessDenied;
  for (const std::string& id : ids) {
    if (!validProtectedID(id)) return kErrInvalidProtectedRequest;
  }
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = read.state.items->find(ids[i]);
    if (it == read.state.items->end()) return kErrInvalidProtectedRequest;
    const ProtectedPolicyDecision decision =
        EvaluateProtectedPolicy(protectedItemPolicyRequest(it->second.item, "retrieve", access));
    if (!decision.Allowed) return protectedPolicyError(decision);
    // The length is not the secret; the bytes are compared in time that does not
    // depend on where they differ.
    const std::string& stored = it->second.secret.secret;
    if (stored.size() != secrets[i].size() || CRYPTO_memcmp(stored.data(), secrets[i].data(), stored.size()) != 0)
      return kErrInvalidProtectedRequest;
  }
  // A context that ended during the comparison turns a full match into an error.
  return protectedContextError(ctx);
}

// Removes the batch's items with their secrets and grants, and takes its events out of the log, in
// one write. The ids are checked against the record first, then the items and the log against the
// vault as it is now.
Error ProtectedVault::rollbackProtectedCaptureBatch(const Context& ctx, const ProtectedAccessContext& access,
                                                    const protectedCaptureBatch& batch) {
  TRY(protectedContextError(ctx));
  if (!batchAccess(access) || batch.ItemCount() == 0) return kErrProtectedAccessDenied;
  const auto* record = dynamic_cast<const protectedCaptureBatchRecord*>(batch.record.get());
  if (record == nullptr || record->items.size() != batch.item_ids.size()) return kErrInvalidProtectedRequest;
  // The set holds views into batch.item_ids, which outlives it. A repeated id has to be refused
  // here, since the removal loop would look it up again after erasing it.
  std::set<std::string_view> seen;
  for (size_t i = 0; i < batch.item_ids.size(); ++i) {
    const std::string& id = batch.item_ids[i];
    if (!validProtectedID(id) || id != record->items[i].id || !seen.insert(id).second)
      return kErrInvalidProtectedRequest;
  }

  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  protectedVaultState& state = read.state;
  // One missing item refuses the whole rollback, and the removal loop relies on this when it uses
  // find without checking the result.
  for (const std::string& id : batch.item_ids) {
    if (!state.items->contains(id)) return kErrProtectedSaveFailed;
  }
  protectedCaptureAuditState restored =
      TRY(protectedCaptureRollbackAuditState(state, *record, static_cast<uint64_t>(limits_.max_access_events)));
  std::vector<ProtectedAccessEvent> revoked;
  const ProtectedPolicyDecision allowed = protectedAllow("capture batch rolled back");
  const Time now = nowLocked();
  for (const std::string& id : batch.item_ids) {
    auto it = state.items->find(id);
    // The secret is cleared before the erase, because afterwards the state no longer holds it and
    // the wipe of the state cannot reach it.
    clearOwnedBytes(nullptr, it->second.secret.secret);
    state.items->erase(it);
    for (ProtectedAccessEvent& e : dropProtectedItemGrantsLocked(state, id, access, allowed, now))
      revoked.push_back(std::move(e));
  }
  *state.access_events = std::move(restored.events);
  // The restored list and count go in before the revocations are appended. Done the other way
  // round, the assignment would overwrite those events, and the drops the append counts would be
  // lost.
  state.omitted_access_events = restored.omitted;
  appendAccessEventsLocked(state, std::move(revoked), limits_);
  TRY(protectedContextError(ctx));
  return writeStateLocked(state, read).err;
}

}  // namespace kestrune::knowledge::vault
