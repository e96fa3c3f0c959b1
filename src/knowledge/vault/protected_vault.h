// The open handle on one vault directory. It holds the directory's pinned handle and
// its own copy of the 32-byte master key, and keeps no decrypted state between
// operations: each operation takes the object's mutex, then the directory's lock
// file, reads, decrypts and validates "vault.json" afresh, and writes a change back
// whole with a compare-and-replace against the bytes it read, so neither a second
// object nor a second process, nor a writer that ignores the lock, loses an update.
// Opening writes the first state of a new directory and settles exports that a
// process which died left pending; a directory whose vault existed and whose state
// file is gone or unreadable opens as kErrProtectedVaultStateLost and is left as it
// is until the open is told to start anew.
//
//   auto vault = TRY(vault::OpenProtectedVault(dir, key));      // the caller wipes key
//   auto access = TRY(NewHostVerifiedProtectedAccessContext(false, "audit_review"));
//   std::vector<ProtectedAccessEvent> events;
//   Error err = vault->ListProtectedAccessEvents(ctx, access, &events);
//   vault->Close();
//
// What the lock and the compare-and-replace cannot see: a "vault.json" replaced by an
// older copy sealed under the same key opens as that older state, since nothing
// outside the file counts its versions.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"
#include "knowledge/protected.h"
#include "knowledge/vault/protected_archive.h"
#include "knowledge/vault/protected_archive_lease_unix.h"
#include "knowledge/vault/protected_index.h"
#include "knowledge/vault/protected_policy.h"
#include "knowledge/vault/protected_settings.h"
#include "knowledge/vault/protected_types.h"
#include "knowledge/vault/protected_vault_lock_unix.h"

namespace kestrune::knowledge::vault {

inline constexpr std::string_view kProtectedStateName = "vault.json";

// The source of the master key: each call gives a fresh copy that the caller owns
// and wipes. The desktop keeps the key in the system keychain; nothing here reads a
// key from a file or from the environment.
class MasterKeyProvider {
 public:
  virtual ~MasterKeyProvider() = default;
  virtual Result<std::string> MasterKey() = 0;
  // Whether the last key given was one kept from before, not one made by that call:
  // then the vault existed. Unknown (false) for a provider that cannot tell.
  virtual bool LastKeyWasKept() const { return false; }
};

// A provider over a key it was given: it keeps a copy for its lifetime (wiped when it
// goes) and hands out a new copy on each call; nothing when it holds nothing.
class StaticMasterKeyProvider final : public MasterKeyProvider {
 public:
  explicit StaticMasterKeyProvider(std::string_view key) : key_(key) {}
  ~StaticMasterKeyProvider() override;
  StaticMasterKeyProvider(const StaticMasterKeyProvider&) = delete;
  StaticMasterKeyProvider& operator=(const StaticMasterKeyProvider&) = delete;
  Result<std::string> MasterKey() override { return key_; }

 private:
  std::string key_;
};

// What an open may be given beyond the directory and the key; OpenProtectedVault
// sets none of it.
struct ProtectedVaultOptions {
  const Clock* clock = nullptr;  // every stamped time; null: the system's
  ByteClearObserver archive_byte_clear_observer;
  ByteClearObserver index_byte_clear_observer;
  // The file steps of every state write; empty members take the defaults.
  std::optional<fileutil::detail::RootStrictAtomicOps> file_ops;
  // Hooks of the compare-and-replace writes, so a test can act between their steps.
  fileutil::ReauthorizedHooks write_hooks;
  // The operation id of the next export; absent or giving "": a fresh random one. A
  // test names the id to plant something at its lease path first.
  std::function<std::string()> archive_operation_id;
  // The vault existed before this open (its key was kept): a missing state file is
  // then refused with kErrProtectedVaultStateLost instead of replaced by an empty
  // vault. The index file tells the same without it.
  bool existed = false;
  // The person chose to start a new, empty vault over a lost state file: a state
  // file that cannot be read and the index are kept aside under new names
  // ("<name>.lost-<Unix milliseconds>"), and a fresh state is written.
  bool start_new = false;
};

// A sealed token of the desktop's confirmation dialog: only
// NewProtectedHostConfirmationContext makes one that the vault accepts.
class ProtectedHostConfirmationContext {
 public:
  ProtectedHostConfirmationContext() = default;
  bool sealed() const;

 private:
  friend ProtectedHostConfirmationContext NewProtectedHostConfirmationContext();
  explicit ProtectedHostConfirmationContext(const void* seal) : seal_(seal) {}
  const void* seal_ = nullptr;
};
ProtectedHostConfirmationContext NewProtectedHostConfirmationContext();

// What the confirmation dialog shows of an item, in display form.
struct ProtectedHostConfirmationMetadata {
  std::string Service;
  std::string AccountAlias;
  std::string ItemIDSuffix;  // the id's last 8 characters
};

// The display form of a metadata text: white space runs become one inner space,
// control and format characters vanish, invalid bytes show as U+FFFD, and past 80
// code points the text is cut to 79 and "…".
std::string boundedProtectedConfirmationMetadata(std::string_view text);

// The outcome of a state write: committed says the new bytes are at "vault.json".
struct protectedWriteResult {
  bool committed = false;
  Error err;
};

class ProtectedVault final : public knowledge::ProtectedVault {
 public:
  ~ProtectedVault() override;
  ProtectedVault(const ProtectedVault&) = delete;
  ProtectedVault& operator=(const ProtectedVault&) = delete;

  // The vault directory: absolute and clean.
  const std::string& Root() const { return root_; }
  // Releases the leases this object holds, wipes the key and closes the directory.
  // Every operation after it gives kErrProtectedMasterKeyUnavailable; a second Close
  // does nothing.
  Error Close();

  // The access log, oldest first, for the trusted local user reviewing the audit
  // ("audit_review"; no authentication needed). With older events compacted away the
  // events come with kErrProtectedAuditIncomplete. Writes nothing.
  Error ListProtectedAccessEvents(const Context& ctx, const ProtectedAccessContext& access,
                                  std::vector<ProtectedAccessEvent>* events);

  // The item's service, account alias and id suffix for the confirmation dialog. No
  // policy is asked and nothing is written.
  Result<ProtectedHostConfirmationMetadata> ResolveProtectedHostConfirmationMetadata(
      const Context& ctx, const ProtectedHostConfirmationContext& confirmation, std::string_view item_id);

  // Items: saving, capture batches, searching, revealing, copying and deleting. Every
  // look at or change of an item that reaches the policy leaves an access event, a
  // refusal included. Secrets handed out are fresh copies the caller wipes.
  //
  // Saves one secret the user typed and gives its item (never the secret). A write
  // that committed but was not verified still fills *item; its error carries
  // kErrProtectedCommitUnverified.
  Error SaveProtected(const Context& ctx, const ProtectedAccessContext& access, const SaveProtectedRequest& request,
                      ProtectedItem* item);
  // Capture's batches: saved in one write, compared on a replay without writing, and
  // rolled back, removing the items and their "saved" events but keeping every event
  // recorded since.
  Error saveProtectedCaptureBatch(const Context& ctx, std::span<const SaveProtectedRequest> requests,
                                  const ProtectedAccessContext& access, protectedCaptureBatch* batch) override;
  Error compareProtectedCaptureBatch(const Context& ctx, std::span<const std::string> ids,
                                     std::span<const std::string> secrets,
                                     const ProtectedAccessContext& access) override;
  Error rollbackProtectedCaptureBatch(const Context& ctx, const ProtectedAccessContext& access,
                                      const protectedCaptureBatch& batch) override;
  // The secrets of the items ids name, in that order, for the migration's check of
  // the files it cut over: local access for "save", each item's policy asked as for
  // "retrieve", no event written. *secrets is the caller's to wipe; on an error it
  // holds nothing.
  Error readProtectedMigrationSecrets(const Context& ctx, std::span<const std::string> ids,
                                      const ProtectedAccessContext& access, std::vector<std::string>* secrets);
  // The items whose service, account alias, project or a tag holds the query (white
  // space and case folded), newest first; one "found" event each. *items holds the
  // results also when the write of those events failed.
  Error SearchProtected(const Context& ctx, const ProtectedAccessContext& access, std::string_view query,
                        std::vector<ProtectedItem>* items);
  // The secret for display ("reveal") or the clipboard ("copy"); the settings may
  // demand authentication first. *secret is filled also when only the write of the
  // event failed.
  Error RevealProtected(const Context& ctx, const ProtectedAccessContext& access, std::string_view item_id,
                        ProtectedSecret* secret);
  Error CopyProtected(const Context& ctx, const ProtectedAccessContext& access, std::string_view item_id,
                      ProtectedSecret* secret);
  Error readProtectedSecret(const Context& ctx, std::string_view item_id, std::string_view purpose,
                            std::string_view result, const ProtectedAccessContext& access, ProtectedSecret* secret);
  // Ends an item for good, with the grants that name it. With the secret index on,
  // the index goes off and the policy epoch advances. An error carrying
  // kErrProtectedCommitUnverified means the item is gone; any other left it.
  Error DeleteProtected(const Context& ctx, const ProtectedAccessContext& access, std::string_view item_id);

  // For the operations of the vault, with mu() held.
  std::mutex& mu() const { return mu_; }
  Result<protectedVaultLock> lockVaultLocked() const;
  Error validatePinnedRootLocked() const;
  struct readState {
    protectedVaultState state;
    // The file as read: the expected bytes of the next write, which takes them as they
    // are (an optional, so no copy of tens of megabytes is made for the call). Sealed
    // bytes only: their buffer is kept for the next read.
    std::optional<std::string> bytes;
    // The file they were read from: the next write checks that "vault.json" still is
    // that file instead of reading it once more before its bytes are compared.
    struct stat status {};

    readState(protectedVaultState s, std::string b, const struct stat& st)
        : state(std::move(s)), bytes(std::move(b)), status(st) {}
    readState(readState&&) = default;
    readState& operator=(readState&&) = default;
    ~readState();
  };
  Result<readState> readStateLocked() const;
  // With expected bytes a compare-and-replace; without, the first write, which needs
  // "vault.json" absent.
  protectedWriteResult writeStateLocked(const protectedVaultState& state,
                                        const std::optional<std::string>& expected,
                                        const struct stat* expected_status = nullptr) const;
  // The compare-and-replace of the file read.
  protectedWriteResult writeStateLocked(const protectedVaultState& state, const readState& read) const {
    return writeStateLocked(state, read.bytes, &read.status);
  }
  // The same for a read state whose records the caller changed only as changed_items
  // names (ids of records added or changed): the read validated every record, and only
  // those are validated again before the seal (sealChangedProtectedVaultState). An
  // operation that changes other records, or many, uses writeStateLocked.
  protectedWriteResult writeChangedStateLocked(const protectedVaultState& state, const readState& read,
                                               std::initializer_list<std::string_view> changed_items) const;
  Time nowLocked() const;
  bool isOpenLocked() const { return key_.size() == 32 && root_handle_.has_value(); }
  const protectedVaultLimits& limits() const { return limits_; }
  // The pinned directory, or null once closed.
  const fileutil::Root* rootHandleLocked() const { return root_handle_ ? &*root_handle_ : nullptr; }
  const ByteClearObserver& archiveByteClearObserver() const { return options_.archive_byte_clear_observer; }
  const ByteClearObserver& indexByteClearObserver() const { return options_.index_byte_clear_observer; }
  std::map<std::string, protectedArchiveLease>& archiveLeasesLocked() { return archive_leases_; }

  // ---- Sealed archives: the two-phase export and the import.
  //
  // Phase one of an export ("export", authenticated): every item sealed under the
  // passphrase in ascending id order, a pending journal and its lease. The caller
  // writes result->Archive to the chosen file, wipes it, and finalises with the
  // receipt and the same access. With kErrProtectedCommitUnverified the result holds
  // the count and the receipt but no archive, and must be finalised "publication_failed".
  Error ExportProtectedArchive(const Context& ctx, std::string_view passphrase, const ProtectedAccessContext& access,
                               ProtectedArchiveExportResult* result);
  // Phase two: records the publication outcome ("published",
  // "published_verification_incomplete" or "publication_failed") once and removes the
  // lease file; a receipt already finalised changes nothing. A failure before its
  // write committed keeps the lease, so the call can be repeated.
  Error FinalizeProtectedArchiveExport(const Context& ctx, const ProtectedAccessContext& access,
                                       const ProtectedArchiveExportReceipt& receipt, std::string_view outcome);
  // Adds every item of archive ("import") or none: an item id the vault holds, a
  // damaged archive or one that would pass the item limit change nothing. Each item
  // takes the policy a new save would take and the current epoch. *result is set when
  // the write committed.
  Error ImportProtectedArchive(const Context& ctx, std::string_view passphrase, std::string_view archive,
                               const ProtectedAccessContext& access, ProtectedArchiveImportResult* result);
  // The journal, its "prepared" events and a fresh receipt, with the locks held.
  Result<ProtectedArchiveExportReceipt> prepareProtectedArchiveExportLocked(protectedVaultState& state,
                                                                            const ProtectedAccessContext& access,
                                                                            const std::vector<std::string>& item_ids);

  // ---- The policy switches: settings, scoped grants, model use, tool handles and the
  // secret index. Every change that ends a policy generation advances the epoch
  // (protected_epoch.h); a result of status kProtectedMutationUnverified comes with an
  // error that carries kErrProtectedCommitUnverified: the change is stored.

  // The stored settings, for the trusted local user ("settings_read"). Writes nothing.
  Result<ProtectedSettings> GetProtectedSettings(const Context& ctx, const ProtectedAccessContext& access);
  // Sets the five user fields ("settings_change", authenticated) and advances the
  // epoch even when nothing differs. Every item takes the new modes, except that an
  // item saved "strict" (or "never") while the settings were not keeps it when the
  // settings loosen.
  Error UpdateProtectedSettings(const Context& ctx, const ProtectedAccessContext& access,
                                const UpdateProtectedSettingsRequest& request,
                                ProtectedSettingsMutationResult* result);

  // Adds one grant of the current epoch ("grant_change", authenticated); *grant is the
  // stored grant, also beside an error carrying kErrProtectedCommitUnverified.
  Error CreateProtectedScopedGrant(const Context& ctx, const ProtectedAccessContext& access,
                                   const CreateProtectedScopedGrantRequest& request, ProtectedScopedGrant* grant);
  // Removes the grant with that id; *settings is what was written, set whenever the
  // write committed.
  Error RevokeProtectedGrant(const Context& ctx, std::string_view grant_id, const ProtectedAccessContext& access,
                             std::optional<ProtectedSettings>* settings);
  // Drops every grant by advancing the epoch ("settings_change", authenticated).
  Error RevokeAllProtectedGrants(const Context& ctx, const ProtectedAccessContext& access,
                                 std::optional<ProtectedSettings>* settings);
  // A model's use of one value ("model_use", actor "model"). A refusal is a decision,
  // not an error; every decision is recorded.
  Error AuthorizeProtectedModelUse(const Context& ctx, const ProtectedAccessContext& access,
                                   const ProtectedModelUseRequest& request, ProtectedPolicyDecision* decision);
  // The binding a tool handle stands for ("handle_issue"); records nothing.
  Result<ProtectedToolHandleBinding> PrepareProtectedToolHandle(const Context& ctx, std::string_view item_id,
                                                                int64_t max_bytes,
                                                                const ProtectedAccessContext& access);
  // The secret behind a binding still current ("tool_inject"), recorded as injected;
  // the caller wipes the copy.
  Result<ProtectedSecret> ResolveProtectedForTool(const Context& ctx, const ProtectedToolHandleBinding& binding,
                                                  const ProtectedAccessContext& access);

  // Builds the index file for config from the items and advances the epoch
  // ("settings_change", authenticated).
  Error EnableProtectedIndex(const Context& ctx, const ProtectedAccessContext& access,
                             const ProtectedIndexConfiguration& config, ProtectedSettingsMutationResult* result);
  Error DisableProtectedIndex(const Context& ctx, const ProtectedAccessContext& access,
                              ProtectedSettingsMutationResult* result);
  // The items whose indexed value matches query ("index_search"), ascending by id;
  // each one found is recorded.
  Result<std::vector<ProtectedItem>> SearchProtectedIndex(const Context& ctx, std::string_view query,
                                                          const ProtectedAccessContext& access);

  // The index file, with mu() and the vault lock held.
  struct rawIndexFile {
    std::string bytes;
    bool exists = false;
  };
  Result<protectedIndexPlaintext> readProtectedIndexLocked() const;
  Result<std::string> marshalProtectedIndexLocked(const protectedIndexPlaintext& plaintext) const;
  Result<rawIndexFile> readProtectedIndexRawOptionalLocked() const;
  Error writeProtectedIndexRawLocked(const rawIndexFile& previous, std::string_view next) const;
  Error restoreProtectedIndexRawLocked(const rawIndexFile& previous, std::string_view next) const;
  // ---- end of the policy switches.

 private:
  friend Result<std::unique_ptr<ProtectedVault>> openProtectedVaultObserved(std::string_view, MasterKeyProvider*,
                                                                            ProtectedVaultOptions);
  ProtectedVault(std::string root, fileutil::Root handle, std::string key, ProtectedVaultOptions options);
  Error firstOpenLocked();
  Error setAsideLostLocked(std::string_view name) const;
  Error reconcileLocked(readState& read);
  protectedWriteResult writeSealedStateLocked(Result<std::string> sealed,
                                              const std::optional<std::string>& expected,
                                              const struct stat* expected_status) const;

  const std::string root_;
  std::optional<fileutil::Root> root_handle_;
  std::string key_;
  ProtectedVaultOptions options_;
  fileutil::detail::RootStrictAtomicOps file_ops_;
  std::map<std::string, protectedArchiveLease> archive_leases_;
  const protectedVaultLimits limits_ = kProtectedVaultLimits;
  mutable std::mutex mu_;
};

// Opens the vault in dir (surrounding white space trimmed) with a copy of key; the
// caller keeps and wipes its own bytes.
Result<std::unique_ptr<ProtectedVault>> OpenProtectedVault(std::string_view dir, std::string_view key);
// The open itself: the key comes from provider (its bytes wiped once copied; an
// error or an exception out of it counts as no key).
Result<std::unique_ptr<ProtectedVault>> openProtectedVaultObserved(std::string_view dir,
                                                                   MasterKeyProvider* provider,
                                                                   ProtectedVaultOptions options = {});

// Runs fn while holding the lock file of the vault in dir (made private when
// missing) and gives fn's own result; the lock goes on every way out of fn. It takes
// no vault object's mutex and waits without limit, so fn must not use a vault object
// on the same directory. The desktop's key provider makes the key inside it.
Error WithProtectedVaultRootLock(std::string_view dir, const std::function<Error()>& fn);

// A fresh copy of the provider's key, or nothing (absent provider, error, exception).
std::optional<std::string> protectedMasterKey(MasterKeyProvider* provider);

// Marks every pending export journal whose lease nobody holds (its process is gone)
// "publication_outcome_unknown_after_interruption", one event per item, and gives the
// leases it took; the caller writes the state and then releases them with their
// files. A lease error releases what was taken and is returned.
Result<std::map<std::string, protectedArchiveLease>> reconcileInterruptedProtectedArchiveExportsLocked(
    const fileutil::Root& root, protectedVaultState& state, const Time& now, const protectedVaultLimits& limits);

// Whether every operation id among leases has a journal with an outcome in state.
bool protectedArchiveOperationsFinalized(const protectedVaultState& state,
                                         const std::map<std::string, protectedArchiveLease>& leases);

}  // namespace kestrune::knowledge::vault
