// The two-phase export. Phase one seals every item and stores a pending journal while
// the exporting object holds the journal's lease; phase two records whether the file
// was published and gives the lease up. A process that dies in between leaves the
// journal pending and its lease free, which the next open settles.
#include <openssl/crypto.h>

#include <algorithm>

#include "base/random.h"
#include "knowledge/ids.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_items.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

// Used only when NewID makes the id; one supplied by the archive_operation_id option need not
// carry it.
constexpr std::string_view kExportOperationPrefix = "protected-export";

// Wipes the records handed to the seal on every way out.
class exportRecordsWipe {
 public:
  // Holds a reference to the vector itself, so records added after construction are wiped too. The
  // vector must be declared before the guard.
  exportRecordsWipe(const ByteClearObserver& observer, std::vector<protectedVaultRecord>& records)
      : observer_(observer), records_(records) {}
  // A copy would empty the shared vector when it was destroyed, while the original was still in
  // use.
  exportRecordsWipe(const exportRecordsWipe&) = delete;
  exportRecordsWipe& operator=(const exportRecordsWipe&) = delete;
  ~exportRecordsWipe() { clearProtectedArchivePlaintextObserved(&records_, observer_); }

 private:
  ByteClearObserver observer_;
  std::vector<protectedVaultRecord>& records_;
};

// Gives one event per id, in the order given, all with the same time and result. The decision is
// fixed as allowed because the callers settle that first: the export evaluates policy for each
// item, and finalisation matches the receipt.
std::vector<ProtectedAccessEvent> exportEvents(const ProtectedAccessContext& access,
                                               const std::vector<std::string>& item_ids, std::string_view result,
                                               const Time& at) {
  const ProtectedPolicyDecision allowed = protectedAllow("authoritative archive export");
  std::vector<ProtectedAccessEvent> events;
  events.reserve(item_ids.size());
  for (const std::string& id : item_ids) events.push_back(protectedAccessEvent(access, "export", id, allowed, result, at));
  return events;
}

}  // namespace

bool knownProtectedArchivePublicationOutcome(std::string_view outcome) {
  return outcome == "published" || outcome == "published_verification_incomplete" ||
         outcome == "publication_failed";
}

// Every known outcome maps to a non-empty text, which matters because an empty journal outcome
// means pending. The mapping is one way: "exported" is not itself a known publication outcome.
std::string protectedArchivePublicationAuditResult(std::string_view outcome) {
  if (!knownProtectedArchivePublicationOutcome(outcome)) return "";
  return outcome == "published" ? "exported" : std::string(outcome);
}

// Pending journals count towards keep but are not removed. With keep 1, a pending, b finalised at
// 10 and c finalised at 5, c goes first, then b, and a stays.
void compactFinalizedProtectedArchiveExports(protectedVaultState& state, int64_t keep) {
  // The negative test also guards the cast below, where -1 would become a huge size.
  if (keep < 0 || !state.archive_exports) return;
  auto& journals = *state.archive_exports;
  while (journals.size() > static_cast<size_t>(keep)) {
    auto oldest = journals.end();
    // The map runs in ascending id order, so the first of equal times is the smaller id.
    for (auto it = journals.begin(); it != journals.end(); ++it) {
      if (it->second.outcome.empty()) continue;
      if (oldest == journals.end() || it->second.finalized_at.Before(oldest->second.finalized_at)) oldest = it;
    }
    // Only pending journals are left, so the list may stay longer than keep. Without this return,
    // erase would be handed the end iterator.
    if (oldest == journals.end()) return;
    clearOwnedBytes(nullptr, oldest->second.token);
    journals.erase(oldest);
  }
}

bool protectedArchiveReceiptMatches(const ProtectedArchiveExportReceipt& receipt,
                                    const ProtectedAccessContext& access,
                                    const protectedArchiveExportJournal& journal) {
  // Both lengths are pinned before the comparison below, which reads a fixed number of bytes from
  // each token.
  if (receipt.OperationID != journal.operation_id || journal.token.size() != kProtectedExportTokenBytes ||
      receipt.Token.size() != kProtectedExportTokenBytes) {
    return false;
  }
  // The comparison takes the same time wherever the tokens differ, so its timing does not show how
  // many leading bytes were right.
  if (CRYPTO_memcmp(receipt.Token.data(), journal.token.data(), kProtectedExportTokenBytes) != 0) return false;
  // All five access values must equal those recorded at preparation, so the right token presented
  // under another purpose is still refused.
  return access.actor() == journal.actor && access.authenticated() == journal.authenticated &&
         access.authoritativeCurrentUser() == journal.authoritative_current_user &&
         access.purpose() == journal.purpose && access.hostVerified() == journal.host_verified;
}

// Changes the state in memory only; the caller holds the locks and stores it. A failure before the
// write therefore leaves no journal on disk.
Result<ProtectedArchiveExportReceipt> ProtectedVault::prepareProtectedArchiveExportLocked(
    protectedVaultState& state, const ProtectedAccessContext& access, const std::vector<std::string>& item_ids) {
  if (!state.archive_exports || !validProtectedLocalAccess(access, "export") || item_ids.empty()) {
    return Fail(kErrProtectedExportReceiptInvalid);
  }
  // Makes room for one more: a limit of 8 trims towards 7. If pending journals fill the list,
  // nothing can be dropped and the check below reports capacity.
  compactFinalizedProtectedArchiveExports(state, limits_.max_archive_exports - 1);
  if (state.archive_exports->size() >= static_cast<size_t>(limits_.max_archive_exports)) {
    return Fail(kErrProtectedCapacity);
  }
  std::string id = options_.archive_operation_id ? options_.archive_operation_id() : "";
  if (id.empty()) {
    if (auto made = NewID(kExportOperationPrefix)) id = std::move(*made);
  }
  // The duplicate test keeps the map's operator[] below from returning, and then overwriting,
  // another export's journal.
  if (id.empty() || validateIdentifier(id) || state.archive_exports->contains(id)) {
    return Fail(kErrProtectedExportReceiptInvalid);
  }
  ProtectedArchiveExportReceipt receipt{.OperationID = id, .Token = std::string(kProtectedExportTokenBytes, '\0')};
  RandomFill(receipt.Token.data(), receipt.Token.size());
  const Time now = nowLocked();
  protectedArchiveExportJournal& journal = (*state.archive_exports)[id];
  // The empty outcome is what marks this journal as pending, both for compaction and for
  // finalisation.
  journal = {.operation_id = id,
             .token = receipt.Token,
             .item_ids = item_ids,
             .actor = access.actor(),
             .authenticated = access.authenticated(),
             .authoritative_current_user = access.authoritativeCurrentUser(),
             .purpose = access.purpose(),
             .host_verified = access.hostVerified(),
             .prepared_at = now,
             .finalized_at = Time{},
             .outcome = ""};
  // The events join the same state as the journal, so a single write stores both.
  appendAccessEventsLocked(state, exportEvents(access, item_ids, "prepared", now), limits_);
  return receipt;
}

Error ProtectedVault::ExportProtectedArchive(const Context& ctx, std::string_view passphrase,
                                             const ProtectedAccessContext& access,
                                             ProtectedArchiveExportResult* result) {
  // A reused result may still hold an earlier archive and token. They are wiped before the reset,
  // which would drop them without overwriting.
  clearOwnedBytes(nullptr, result->Archive);
  clearOwnedBytes(nullptr, result->Receipt.Token);
  *result = {};
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "export") || !validProtectedArchivePassphrase(passphrase)) {
    return kErrProtectedAccessDenied;
  }
  // One file holds every secret of the vault: the person proves who they are first.
  if (!access.authenticated()) return kErrProtectedAuthRequired;
  const ByteClearObserver& observer = archiveByteClearObserver();
  std::string pass;
  protectedBytesWipe pass_wipe(observer, pass);
  pass.assign(passphrase);

  // The mutex comes first, then the vault's file lock, then the read. Both stay held through the
  // slow key derivation to the write, so the state written back is based on the one read here.
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe state_wipe(nullptr, read.state);
  protectedVaultState& state = read.state;
  if (state.items->empty()) return kErrInvalidProtectedRequest;

  std::vector<std::string> ids;
  std::vector<protectedVaultRecord> records;
  exportRecordsWipe records_wipe(observer, records);
  ids.reserve(state.items->size());
  // Reserving for every item means push_back does not reallocate, so the final wipe reaches the
  // one buffer the records ever occupied.
  records.reserve(state.items->size());
  for (const auto& [id, record] : *state.items) {  // ascending byte order
    // A single denied item fails the whole export; there is no partial archive.
    const ProtectedPolicyDecision decision =
        EvaluateProtectedPolicy(protectedItemPolicyRequest(record.item, "export", access));
    if (!decision.Allowed) return protectedPolicyError(decision);
    ids.push_back(id);
    // Cloned rather than moved, because the state is written back below and still needs its
    // secrets.
    records.push_back(cloneProtectedVaultRecord(record));
  }
  // Sealing comes before the journal is prepared, so a failure here leaves neither a journal nor a
  // lease behind.
  std::string archive = TRY(sealProtectedArchive(pass, records, observer));
  protectedBytesWipe archive_wipe(nullptr, archive);
  TRY(protectedContextError(ctx));

  ProtectedArchiveExportReceipt receipt = TRY(prepareProtectedArchiveExportLocked(state, access, ids));
  protectedBytesWipe token_wipe(nullptr, receipt.Token);
  // The lease is taken before the journal is stored. In the other order, another opener could find
  // a pending journal with a free lease and settle it as abandoned.
  auto lease = acquireProtectedArchiveLease(*rootHandleLocked(), receipt.OperationID, true);
  if (!lease || !lease->taken()) return kErrProtectedExportReceiptInvalid;
  if (Error err = protectedContextError(ctx)) {
    lease->Release(true);
    return err;
  }
  protectedWriteResult written = writeStateLocked(state, read);
  if (!written.committed) {
    lease->Release(true);
    return written.err;
  }
  // Moving the lease into the map keeps it held after this call returns. It happens before the
  // unverified case is reported, so that export can still be finalised from this object.
  archive_leases_[receipt.OperationID] = std::move(*lease);
  result->ItemCount = static_cast<int64_t>(ids.size());
  result->Receipt = receipt;
  // Committed but unverified: the journal is stored, so the caller must still finalise,
  // but no file may be written from a change that might not be the one on disk.
  if (written.err) return written.err;
  result->Archive = std::move(archive);
  return {};
}

Error ProtectedVault::FinalizeProtectedArchiveExport(const Context& ctx, const ProtectedAccessContext& access,
                                                     const ProtectedArchiveExportReceipt& receipt,
                                                     std::string_view outcome) {
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "export") || !knownProtectedArchivePublicationOutcome(outcome)) {
    return kErrProtectedExportReceiptInvalid;
  }
  // A private copy of the receipt, wiped on return; the caller's own token is left for the caller
  // to wipe.
  ProtectedArchiveExportReceipt held{.OperationID = receipt.OperationID, .Token = receipt.Token};
  protectedBytesWipe token_wipe(nullptr, held.Token);

  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe state_wipe(nullptr, read.state);
  protectedVaultState& state = read.state;
  auto found = state.archive_exports->find(held.OperationID);
  if (found == state.archive_exports->end()) return kErrProtectedExportReceiptInvalid;
  protectedArchiveExportJournal& journal = found->second;
  if (!protectedArchiveReceiptMatches(held, access, journal)) return kErrProtectedExportReceiptInvalid;
  // A repeated call with a matching receipt succeeds without writing, and the first outcome
  // stands: "publication_failed" after "published" leaves the journal at "exported".
  if (!journal.outcome.empty()) return {};

  auto leased = archive_leases_.find(held.OperationID);
  if (leased == archive_leases_.end()) {
    // Another object of this process may hold it: a lock of this kind conflicts even
    // there, so only a lease nobody holds is taken over.
    auto lease = acquireProtectedArchiveLease(*rootHandleLocked(), held.OperationID, false);
    if (!lease || !lease->taken()) return kErrProtectedExportReceiptInvalid;
    // The lease joins the map at once, so if a later step fails it stays held and a retry finds it
    // above.
    leased = archive_leases_.emplace(held.OperationID, std::move(*lease)).first;
  }
  const std::string recorded = protectedArchivePublicationAuditResult(outcome);
  const Time now = nowLocked();
  // The ids come from the journal, not the current items, so an item deleted since the export
  // still gets its event.
  appendAccessEventsLocked(state, exportEvents(access, journal.item_ids, recorded, now), limits_);
  journal.outcome = recorded;
  // A clock set back since the export was prepared must not stamp a finalisation
  // before its preparation: the state would fail validation.
  journal.finalized_at = now.Before(journal.prepared_at) ? journal.prepared_at : now;
  TRY(protectedContextError(ctx));
  protectedWriteResult written = writeStateLocked(state, read);
  // The lease is kept on this path: the stored journal is still pending, and the caller can try
  // again.
  if (!written.committed) return written.err;
  // Given up only after the finalised journal is committed, so no one sees it pending with a free
  // lease. The erase comes second because it invalidates the iterator.
  leased->second.Release(true);
  archive_leases_.erase(leased);
  // May still carry an error from a write that was committed but not verified; the lease is gone
  // either way.
  return written.err;
}

}  // namespace kestrune::knowledge::vault
