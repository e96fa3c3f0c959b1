// The import: an archive opened and checked whole before any lock is taken, then every
// item added in one write or none. An imported item is a new item of this vault, so it
// takes the policy and epoch a new save would: an archive cannot bring in an item
// looser than the vault allows, nor one that every handle and grant would refuse.
#include <set>

#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_items.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

class importRecordsWipe {
 public:
  importRecordsWipe(const ByteClearObserver& observer, std::vector<protectedVaultRecord>& records)
      : observer_(observer), records_(records) {}
  importRecordsWipe(const importRecordsWipe&) = delete;
  importRecordsWipe& operator=(const importRecordsWipe&) = delete;
  ~importRecordsWipe() { clearProtectedArchivePlaintextObserved(&records_, observer_); }

 private:
  ByteClearObserver observer_;
  std::vector<protectedVaultRecord>& records_;
};

// The archive as a vault of its own: no repeated id, and every record as valid as a
// stored one. The copies made for the check are wiped either way.
Error checkArchiveAsVault(const std::vector<protectedVaultRecord>& records, const ByteClearObserver& observer) {
  if (records.empty() || records.size() > static_cast<size_t>(kProtectedVaultLimits.max_items)) {
    return kErrProtectedArchiveInvalid;
  }
  protectedVaultState alone = newProtectedVaultState();
  protectedStateWipe wipe(observer, alone);
  for (const protectedVaultRecord& record : records) {
    if (alone.items->contains(record.item.id)) return kErrProtectedArchiveInvalid;
    (*alone.items)[record.item.id] = cloneProtectedVaultRecord(record);
  }
  if (validateProtectedVaultState(alone, kProtectedVaultLimits)) return kErrProtectedArchiveInvalid;
  return {};
}

}  // namespace

Error ProtectedVault::ImportProtectedArchive(const Context& ctx, std::string_view passphrase,
                                             std::string_view archive, const ProtectedAccessContext& access,
                                             ProtectedArchiveImportResult* result) {
  *result = {};
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "import") || !validProtectedArchivePassphrase(passphrase)) {
    return kErrProtectedAccessDenied;
  }
  if (archive.empty() || archive.size() > kMaxProtectedArchiveBytes) return kErrProtectedArchiveInvalid;
  const ByteClearObserver& observer = archiveByteClearObserver();
  std::string pass;
  protectedBytesWipe pass_wipe(observer, pass);
  pass.assign(passphrase);
  // The derivation runs before the locks: a slow archive holds no other operation back.
  std::vector<protectedVaultRecord> records = TRY(openProtectedArchive(pass, archive, observer));
  importRecordsWipe records_wipe(observer, records);
  TRY(checkArchiveAsVault(records, observer));

  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe state_wipe(nullptr, read.state);
  protectedVaultState& state = read.state;
  if (state.items->size() + records.size() > static_cast<size_t>(limits_.max_items)) return kErrProtectedCapacity;
  const ProtectedSettings& settings = *state.settings;
  for (protectedVaultRecord& record : records) {  // archive order: the first failure decides
    if (state.items->contains(record.item.id)) return kErrProtectedArchiveConflict;
    record.item.policy = protectedPolicyForNewItem(record.item.policy, settings);
    const ProtectedPolicyDecision decision =
        EvaluateProtectedPolicy(protectedItemPolicyRequest(record.item, "capture", access));
    if (!decision.Allowed) return protectedPolicyError(decision);
  }
  std::set<std::string> ids;
  for (const protectedVaultRecord& record : records) ids.insert(record.item.id);
  const ProtectedPolicyDecision allowed = protectedAllow("authoritative archive import");
  std::vector<ProtectedAccessEvent> events;
  for (const protectedVaultRecord& record : records) {
    (*state.items)[record.item.id] = cloneProtectedVaultRecord(record);
  }
  for (const std::string& id : ids) {
    events.push_back(protectedAccessEvent(access, "capture", id, allowed, "imported", nowLocked()));
  }
  appendAccessEventsLocked(state, std::move(events), limits_);
  TRY(protectedContextError(ctx));
  protectedWriteResult written = writeStateLocked(state, read);
  if (written.committed) {
    result->Imported = static_cast<int64_t>(ids.size());
    result->ItemIDs.assign(ids.begin(), ids.end());
  }
  return written.err;
}

}  // namespace kestrune::knowledge::vault
