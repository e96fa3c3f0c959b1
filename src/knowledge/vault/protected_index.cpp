// The secret index file and its three operations. The file is only read, written or
// removed under the vault's mutex and lock, together with a read of the state under the
// same hold, and it names the epoch it was built at: a search answers only from a file
// of the epoch and configuration of the settings it read.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/random.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_crypto.h"
#include "knowledge/vault/protected_epoch.h"
#include "knowledge/vault/protected_json.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

// Zeroes a plaintext's values on every way out unless handed on.
class indexPlaintextWipe {
 public:
  // Keeps a reference, so the guard must be declared after the record it covers; it is then
  // destroyed first, while the record still exists.
  explicit indexPlaintextWipe(protectedIndexPlaintext& p) : p_(p) {}
  indexPlaintextWipe(const indexPlaintextWipe&) = delete;
  indexPlaintextWipe& operator=(const indexPlaintextWipe&) = delete;
  ~indexPlaintextWipe() {
    if (armed_) clearProtectedIndexPlaintext(&p_, nullptr);
  }
  // Called when the record goes to the caller, who from then on has to wipe it.
  void Release() { armed_ = false; }

 private:
  protectedIndexPlaintext& p_;
  bool armed_ = true;
};

// kOther stands for whatever must not be read as an index: another kind of file, one over the size
// limit, or a name that could not be examined.
enum class indexFileKind { kAbsent, kRegular, kOther };

// The name's kind inside the pinned directory, never following a link, so a link, a
// directory or a FIFO put there is refused before anything opens it.
indexFileKind lookUpIndexFile(const fileutil::Root& root) {
  struct stat st {};
  const std::string name(kProtectedIndexName);
  if (::fstatat(root.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT means that no index exists. Any other failure, such as a denied permission, must
    // not pass for absence, or a caller would take an existing file for a missing one.
    return errno == ENOENT ? indexFileKind::kAbsent : indexFileKind::kOther;
  }
  // The limit is inclusive: a file of 33554432 bytes (32 MiB) is regular, one byte more is
  // refused.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxProtectedIndexFileBytes) return indexFileKind::kOther;
  return indexFileKind::kRegular;
}

// The read is bounded again although the lookup checked the size, since the file can change
// between the two calls. Any failed read is reported as corruption.
Result<std::string> readIndexFileBytes(const fileutil::Root& root) {
  auto bytes = fileutil::ReadFileRootStrictReauthorizedBounded(&root, kProtectedIndexName,
                                                               kMaxProtectedIndexFileBytes);
  if (!bytes) return Fail(kErrProtectedIndexCorrupt);
  return std::move(*bytes);
}

// The policy's word on one item for a caller of the index.
ProtectedPolicyDecision indexPolicy(const ProtectedItem& item, const ProtectedAccessContext& access) {
  // Building and searching both ask through this one request, so an item is judged by the same
  // operation, actor and intent in each.
  ProtectedPolicyRequest r;
  r.Item = item;
  r.Operation = "index";
  r.Actor = access.actor();
  r.AuthoritativeUserIntent = access.authoritativeCurrentUser();
  r.Authenticated = access.authenticated();
  return EvaluateProtectedPolicy(r);
}

// The item id is left empty because the change concerns the index as a whole.
ProtectedAccessEvent indexChangeEvent(const ProtectedAccessContext& access, std::string_view result,
                                      const Time& now) {
  return protectedAccessEvent(access, "policy_change", "", protectedAllow("authoritative index change"),
                              result, now);
}

}  // namespace

// Returns the file's bytes without decrypting them. An absent file is a success with exists false,
// so that the writer knows whether to create or replace, and the restorer whether to remove or put
// back.
Result<ProtectedVault::rawIndexFile> ProtectedVault::readProtectedIndexRawOptionalLocked() const {
  const fileutil::Root* root = rootHandleLocked();
  if (root == nullptr) return Fail(kErrProtectedIndexCorrupt);
  switch (lookUpIndexFile(*root)) {
    case indexFileKind::kAbsent:
      return rawIndexFile{};
    case indexFileKind::kOther:
      return Fail(kErrProtectedIndexCorrupt);
    case indexFileKind::kRegular:
      break;
  }
  return rawIndexFile{TRY(readIndexFileBytes(*root)), true};
}

// Takes the file through envelope, decryption, decoding and validation, and gives a plaintext the
// caller must wipe. A missing file is reported as unavailable, since it only needs building; every
// later failure is reported as corrupt. Whether the epoch fits the settings is left to the caller.
Result<protectedIndexPlaintext> ProtectedVault::readProtectedIndexLocked() const {
  const fileutil::Root* root = rootHandleLocked();
  if (root == nullptr) return Fail(kErrProtectedIndexCorrupt);
  switch (lookUpIndexFile(*root)) {
    case indexFileKind::kAbsent:
      return Fail(kErrProtectedIndexUnavailable);
    case indexFileKind::kOther:
      return Fail(kErrProtectedIndexCorrupt);
    case indexFileKind::kRegular:
      break;
  }
  const std::string bytes = TRY(readIndexFileBytes(*root));
  std::string nonce;
  std::string sealed;
  if (!decodeProtectedEnvelope(bytes, &nonce, &sealed)) return Fail(kErrProtectedIndexCorrupt);
  std::string index_key;
  // The guard is set before the key is derived, so that each early return below wipes it; the JSON
  // and the plaintext are guarded the same way.
  protectedBytesWipe key_wipe(nullptr, index_key);
  if (deriveProtectedIndexKey(key_, &index_key)) return Fail(kErrProtectedIndexCorrupt);
  std::string json;
  protectedBytesWipe json_wipe(nullptr, json);
  if (openProtected(index_key, nonce, kProtectedIndexLabel, sealed, &json))
    return Fail(kErrProtectedIndexCorrupt);
  protectedIndexPlaintext plaintext;
  indexPlaintextWipe plaintext_wipe(plaintext);
  if (decodeProtectedIndexPlaintext(json, &plaintext, nullptr) || !validProtectedIndexPlaintext(plaintext)) {
    return Fail(kErrProtectedIndexCorrupt);
  }
  plaintext_wipe.Release();
  // Moving the record moves the entry list's buffer: the values stay where they are.
  return plaintext;
}

// The reverse of readProtectedIndexLocked: encodes, seals and wraps the record. The result is
// ciphertext, so the caller need not wipe it.
Result<std::string> ProtectedVault::marshalProtectedIndexLocked(
    const protectedIndexPlaintext& plaintext) const {
  std::string json;
  protectedBytesWipe json_wipe(nullptr, json);
  json = encodeProtectedIndexPlaintext(plaintext);
  std::string index_key;
  protectedBytesWipe key_wipe(nullptr, index_key);
  TRY(deriveProtectedIndexKey(key_, &index_key));
  std::string nonce(kProtectedNonceSize, '\0');
  // The key derived from one master key is the same for every build, so each sealing needs a fresh
  // random nonce; reusing one would weaken the encryption.
  RandomFill(nonce.data(), nonce.size());
  std::string sealed;
  if (sealProtected(index_key, nonce, kProtectedIndexLabel, json, &sealed))
    return Fail(kErrProtectedIndexCorrupt);
  std::string out = encodeProtectedEnvelope(nonce, sealed);
  // Checked on the finished envelope, because that is the size the lookup measures. A larger file
  // could be written but never read back.
  if (out.size() > static_cast<size_t>(kMaxProtectedIndexFileBytes)) return Fail(kErrProtectedCapacity);
  return out;
}

// Succeeds only if the file holds next afterwards. On kErrProtectedSaveFailed the new bytes may
// still be in place, so the caller can't assume that the old file is there.
Error ProtectedVault::writeProtectedIndexRawLocked(const rawIndexFile& previous,
                                                   std::string_view next) const {
  const fileutil::Root* root = rootHandleLocked();
  if (root == nullptr) return kErrProtectedSaveFailed;
  bool committed = false;
  if (previous.exists) {
    // Replaces only the file read under this hold: one another writer put there is
    // not overwritten.
    fileutil::ReauthorizedWriteResult r = fileutil::AtomicWriteFileRootStrictReauthorizedObservedModeBounded(
        root, kProtectedIndexName, previous.bytes, next, 0600, kMaxProtectedIndexFileBytes,
        options_.write_hooks);
    if (!r.err) return {};
    committed = r.committed;
  } else {
    fileutil::StrictResult r = fileutil::AtomicWriteFileRootStrict(root, kProtectedIndexName, next, 0600);
    if (!r.err) return {};
    committed = r.committed;
  }
  // An error can come after the new file took its name. In that case the file is read back, and if
  // it holds exactly next, the write counts as done.
  if (committed) {
    auto back = fileutil::ReadFileRootStrictReauthorizedBounded(root, kProtectedIndexName,
                                                                kMaxProtectedIndexFileBytes);
    if (back && *back == next) return {};
  }
  return kErrProtectedSaveFailed;
}

// Undoes writeProtectedIndexRawLocked. If there was no file before, the new one is removed;
// otherwise the same replacement runs with the roles swapped: next is what must be found and
// previous is what goes in.
Error ProtectedVault::restoreProtectedIndexRawLocked(const rawIndexFile& previous,
                                                     std::string_view next) const {
  const fileutil::Root* root = rootHandleLocked();
  if (root == nullptr) return kErrProtectedSaveFailed;
  if (!previous.exists) return fileutil::RemoveFileRootStrict(root, kProtectedIndexName).err;
  return fileutil::AtomicWriteFileRootStrictReauthorizedObservedModeBounded(
             root, kProtectedIndexName, std::string(next), previous.bytes, 0600, kMaxProtectedIndexFileBytes)
      .err;
}

// Builds the index and then commits the settings that name it, file first. With settings at epoch
// 4 the file is written for epoch 5, then the state moves to 5. If the process stops in between,
// the settings still say 4 and a search refuses the file as a mismatch. In the opposite order,
// settings would name an index that does not exist yet.
Error ProtectedVault::EnableProtectedIndex(const Context& ctx, const ProtectedAccessContext& access,
                                           const ProtectedIndexConfiguration& config,
                                           ProtectedSettingsMutationResult* result) {
  *result = {};
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "settings_change")) return kErrProtectedAccessDenied;
  if (!config.enabled || !validProtectedIndexConfiguration(config)) return kErrProtectedAccessDenied;
  if (!access.authenticated()) return kErrProtectedAuthRequired;
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  // At the largest value the addition below would wrap to 0, and the new generation would look
  // older than all before it.
  if (read.state.settings->epoch == std::numeric_limits<uint64_t>::max()) return kErrProtectedCapacity;

  protectedIndexPlaintext plaintext;
  // Must be the value that advanceProtectedEpochLocked gives the settings further down; otherwise
  // the file would never match them.
  plaintext.epoch = read.state.settings->epoch + 1;
  plaintext.config = config;
  indexPlaintextWipe plaintext_wipe(plaintext);
  // Room for every entry up front: the list never moves a value it holds. The map's
  // order is the entries' order, ascending by id byte for byte.
  plaintext.entries.reserve(read.state.items->size());
  for (const auto& [id, record] : *read.state.items) {
    if (!protectedIndexScopeMatches(config.scope, record.item)) continue;
    const ProtectedPolicyDecision d = indexPolicy(record.item, access);
    // A single refused item ends the build before anything is written, instead of leaving an index
    // that silently lacks it. A value that cannot be normalised does the same.
    if (!d.Allowed) return protectedPolicyError(d);
    protectedIndexEntry& entry = plaintext.entries.emplace_back();
    entry.item_id = id;
    if (!normalizeProtectedIndexValue(record.secret.secret, &entry.value)) return kErrProtectedIndexCorrupt;
    if (indexByteClearObserver()) indexByteClearObserver()(entry.value);
  }
  const std::string sealed = TRY(marshalProtectedIndexLocked(plaintext));
  // The old bytes are kept for a restore and not decoded, so a regular file whose content is
  // damaged does not stop a rebuild.
  const rawIndexFile previous = TRY(readProtectedIndexRawOptionalLocked());
  TRY(writeProtectedIndexRawLocked(previous, sealed));

  TRY(advanceProtectedEpochLocked(read.state));
  // Set after the advance, the step DisableProtectedIndex relies on to switch the index off; in
  // the reverse order this configuration could be lost.
  read.state.settings->index = config;
  appendAccessEventsLocked(read.state, {indexChangeEvent(access, "index_enabled", nowLocked())}, limits_);
  protectedWriteResult written = writeStateLocked(read.state, read);
  if (!written.committed) {
    // The settings still name the old generation: the file that fits them goes back.
    (void)restoreProtectedIndexRawLocked(previous, sealed);
    return written.err;
  }
  result->Settings = cloneProtectedSettings(*read.state.settings);
  // An error after the commit leaves both the file and the settings in place, so the result is
  // filled and marked unverified while the error is still returned.
  result->Status = written.err ? kProtectedMutationUnverified : kProtectedMutationComplete;
  return written.err;
}

// Works in the opposite order to EnableProtectedIndex: the state is committed at a new epoch
// first, and the follow-up on the index file comes after. From the commit on, a file that is left
// behind no longer fits the settings.
Error ProtectedVault::DisableProtectedIndex(const Context& ctx, const ProtectedAccessContext& access,
                                            ProtectedSettingsMutationResult* result) {
  *result = {};
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "settings_change")) return kErrProtectedAccessDenied;
  if (!access.authenticated()) return kErrProtectedAuthRequired;
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  TRY(advanceProtectedEpochLocked(read.state));
  appendAccessEventsLocked(read.state, {indexChangeEvent(access, "index_disabled", nowLocked())}, limits_);
  protectedWriteResult written = writeStateLocked(read.state, read);
  // Nothing was committed, so the old settings still hold and the index file has not been touched.
  if (!written.committed) return written.err;
  result->Settings = cloneProtectedSettings(*read.state.settings);
  // The settings are already changed here, so a failure in this step is reported as unverified and
  // not as a change that did not happen.
  Error err = finishProtectedEpochAdvanceLocked(*this, written);
  result->Status = err ? kProtectedMutationUnverified : kProtectedMutationComplete;
  return err;
}

Result<std::vector<ProtectedItem>> ProtectedVault::SearchProtectedIndex(
    const Context& ctx, std::string_view query, const ProtectedAccessContext& access) {
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "index_search")) return Fail(kErrProtectedAccessDenied);
  std::string q;
  protectedBytesWipe query_wipe(nullptr, q);
  // The query gets the same normalisation as the stored values, so the two can be compared byte by
  // byte. The limit applies to the normalised text: a query padded with long runs of spaces can
  // shrink to fit.
  if (!normalizeProtectedIndexValue(query, &q) || q.size() > kMaxProtectedIndexQueryBytes) {
    return Fail(kErrInvalidProtectedRequest);
  }
  if (indexByteClearObserver()) indexByteClearObserver()(q);

  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  const ProtectedSettings& settings = *read.state.settings;
  // The settings decide, not the file: with the index off, the search ends here even if a file is
  // present.
  if (!settings.index.enabled) return Fail(kErrProtectedIndexUnavailable);
  protectedIndexPlaintext plaintext = TRY(readProtectedIndexLocked());
  indexPlaintextWipe plaintext_wipe(plaintext);
  // A file built at epoch 5 is refused once the settings are at 6, even if its content is intact.
  if (plaintext.epoch != settings.epoch ||
      !equalProtectedIndexConfiguration(plaintext.config, settings.index)) {
    return Fail(kErrProtectedIndexMismatch);
  }
  const Time now = nowLocked();
  std::vector<ProtectedItem> found;
  std::vector<ProtectedAccessEvent> events;
  for (const protectedIndexEntry& entry : plaintext.entries) {
    if (!protectedIndexValueMatches(plaintext.config.mode, entry.value, q)) continue;
    auto it = read.state.items->find(entry.item_id);
    // An entry without its item means that file and state do not belong together, so the whole
    // search fails instead of skipping the entry and giving a partial answer.
    if (it == read.state.items->end()) return Fail(kErrProtectedIndexMismatch);
    const ProtectedItem& item = it->second.item;
    // The item must carry the settings' epoch as well, so an epoch advance has to bring the items
    // along or every match on them fails.
    if (static_cast<uint64_t>(item.policy.epoch) != settings.epoch ||
        !protectedIndexScopeMatches(settings.index.scope, item)) {
      return Fail(kErrProtectedIndexMismatch);
    }
    // The policy is asked again for each match, as being in the index does not itself permit
    // showing the item. One refusal discards the matches found so far.
    const ProtectedPolicyDecision d = indexPolicy(item, access);
    if (!d.Allowed) return Fail(protectedPolicyError(d));
    // A copy, because the guard wipes the state that was read when this function returns.
    found.push_back(cloneProtectedItem(item));
    events.push_back(protectedAccessEvent(access, "index", item.id, d, "found", now));
  }
  std::sort(found.begin(), found.end(),
            [](const ProtectedItem& a, const ProtectedItem& b) { return a.id < b.id; });
  // A search over secret values leaves a trace of every item it revealed, so a guess
  // grown one character at a time is seen in the audit.
  if (!events.empty()) {
    appendAccessEventsLocked(read.state, std::move(events), limits_);
    protectedWriteResult written = writeStateLocked(read.state, read);
    // The items are given out only once their events are written. Even a write that was committed
    // but reported an error returns no items.
    if (written.err) return Fail(written.err);
  }
  return found;
}

}  // namespace kestrune::knowledge::vault
