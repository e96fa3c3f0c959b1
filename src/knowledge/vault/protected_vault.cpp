#include "knowledge/vault/protected_vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "fileutil/pinned.h"
#include "knowledge/service.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_crypto.h"
#include "knowledge/vault/protected_epoch.h"
#include "knowledge/vault/protected_json.h"

namespace kestrune::knowledge::vault {
namespace {

// The directory's identity as the path shows it now: a directory, not a link.
Result<struct stat> lstatVaultDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return Fail(kErrProtectedVaultUnavailable);
  }
  return st;
}

Result<std::string> cleanVaultPath(std::string_view dir) {
  const std::string_view trimmed = strings::TrimSpace(dir);
  if (trimmed.empty()) return Fail(kErrProtectedVaultUnavailable);
  auto abs = filepath::Abs(trimmed);
  if (!abs) return Fail(kErrProtectedVaultUnavailable);
  return filepath::Clean(*abs);
}

// The root handle, opened only after the path proved to be a private directory and
// checked against it, so a link swapped in between is never pinned.
Result<fileutil::Root> openPinnedVaultRoot(const std::string& dir) {
  if (ensurePrivateProtectedVaultDir(dir)) return Fail(kErrProtectedVaultUnavailable);
  auto root = fileutil::Root::Open(dir, fileutil::RootLinks::kRefuse);
  if (!root) return Fail(kErrProtectedVaultUnavailable);
  return std::move(*root);
}

Error pinnedRootMatches(const fileutil::Root& root, const std::string& dir) {
  struct stat pinned {};
  if (::fstat(root.fd(), &pinned) != 0 || !S_ISDIR(pinned.st_mode)) return kErrProtectedVaultUnavailable;
  struct stat named = TRY(lstatVaultDir(dir));
  if (pinned.st_dev != named.st_dev || pinned.st_ino != named.st_ino) return kErrProtectedVaultUnavailable;
  return {};
}

// The file layer's causes stay behind: callers see the vault's own values only, one
// of which says the disk was full (the person can mend that).
Error protectedVaultWriteError(bool committed, const Error& err) {
  if (!err) return {};
  if (committed) return protectedCommittedUnverified();
  const int e = fileutil::ErrnoOf(err);
  return e == ENOSPC || e == EDQUOT ? kErrProtectedDiskFull : kErrProtectedSaveFailed;
}

fileutil::detail::RootStrictAtomicOps vaultFileOps(const std::optional<fileutil::detail::RootStrictAtomicOps>& given) {
  fileutil::detail::RootStrictAtomicOps ops = fileutil::detail::defaultRootStrictAtomicOps();
  if (!given) return ops;
  const auto& g = *given;
  if (g.slot_names) ops.slot_names = g.slot_names;
  if (g.write) ops.write = g.write;
  if (g.rename) ops.rename = g.rename;
  if (g.prepare_temp_mode) ops.prepare_temp_mode = g.prepare_temp_mode;
  if (g.open_final) ops.open_final = g.open_final;
  if (g.apply_final_mode) ops.apply_final_mode = g.apply_final_mode;
  if (g.sync_file) ops.sync_file = g.sync_file;
  if (g.sync_dir) ops.sync_dir = g.sync_dir;
  return ops;
}

}  // namespace

StaticMasterKeyProvider::~StaticMasterKeyProvider() {
  clearOwnedBytes(nullptr, key_);
}

std::optional<std::string> protectedMasterKey(MasterKeyProvider* provider) {
  if (provider == nullptr) return std::nullopt;
  try {
    Result<std::string> key = provider->MasterKey();
    if (!key) return std::nullopt;
    return std::move(*key);
  } catch (...) {
    // Whatever the provider built is gone with its frames; nothing of it is kept.
    return std::nullopt;
  }
}

ProtectedVault::ProtectedVault(std::string root, fileutil::Root handle, std::string key,
                               ProtectedVaultOptions options)
    : root_(std::move(root)),
      root_handle_(std::move(handle)),
      key_(std::move(key)),
      options_(std::move(options)),
      file_ops_(vaultFileOps(options_.file_ops)) {}

ProtectedVault::~ProtectedVault() {
  (void)Close();
}

Time ProtectedVault::nowLocked() const {
  const Clock& clock = options_.clock != nullptr ? *options_.clock : SystemClock();
  return clock.Now().UTC();
}

Result<protectedVaultLock> ProtectedVault::lockVaultLocked() const {
  if (!isOpenLocked()) return Fail(kErrProtectedMasterKeyUnavailable);
  auto lock = lockProtectedVaultFile(*root_handle_);
  if (!lock) return Fail(kErrProtectedVaultUnavailable);
  return std::move(*lock);
}

Error ProtectedVault::validatePinnedRootLocked() const {
  if (!root_handle_) return kErrProtectedVaultUnavailable;
  return pinnedRootMatches(*root_handle_, root_);
}

ProtectedVault::readState::~readState() {
  if (bytes) keepProtectedBuffer(std::move(*bytes));
}

Result<ProtectedVault::readState> ProtectedVault::readStateLocked() const {
  if (!isOpenLocked()) return Fail(kErrProtectedMasterKeyUnavailable);
  // Into a buffer kept from an earlier read or seal: a file of tens of megabytes read
  // into fresh memory pays a page fault for every page of it.
  struct stat status {};
  auto bytes = fileutil::detail::readFileRootStrictReauthorizedBounded(
      &*root_handle_, kProtectedStateName, limits_.max_file_size, nullptr, nullptr,
      [](size_t n) { return takeProtectedBuffer(n); }, &status);
  if (!bytes || bytes->empty()) return Fail(kErrProtectedVaultCorrupt);
  auto state = openProtectedVaultState(*bytes, key_, limits_, nullptr);
  if (!state) return Fail(kErrProtectedVaultCorrupt);
  return readState{std::move(*state), std::move(*bytes), status};
}

protectedWriteResult ProtectedVault::writeStateLocked(const protectedVaultState& state,
                                                      const std::optional<std::string>& expected,
                                                      const struct stat* expected_status) const {
  if (!isOpenLocked()) return {false, kErrProtectedSaveFailed};
  return writeSealedStateLocked(sealProtectedVaultState(state, key_, limits_, nullptr), expected,
                                expected_status);
}

protectedWriteResult ProtectedVault::writeChangedStateLocked(
    const protectedVaultState& state, const readState& read,
    std::initializer_list<std::string_view> changed_items) const {
  if (!isOpenLocked()) return {false, kErrProtectedSaveFailed};
  const std::span<const std::string_view> changed(changed_items.begin(), changed_items.size());
#ifndef NDEBUG
  // A caller that changed a record it did not name would write one never validated:
  // the test builds validate the whole state as well and stop on any difference.
  if (static_cast<bool>(validateProtectedVaultState(state, limits_)) !=
      static_cast<bool>(validateProtectedVaultStateChanged(state, limits_, changed))) {
    std::fprintf(stderr, "vault: a record changed that the write was not told of\n");
    std::abort();
  }
#endif
  return writeSealedStateLocked(sealChangedProtectedVaultState(state, key_, limits_, nullptr, changed),
                                read.bytes, &read.status);
}

protectedWriteResult ProtectedVault::writeSealedStateLocked(Result<std::string> sealed,
                                                            const std::optional<std::string>& expected,
                                                            const struct stat* expected_status) const {
  if (!sealed) {
    return {false, sealed.error().Is(kErrProtectedCapacity) ? kErrProtectedCapacity : kErrProtectedSaveFailed};
  }
  // Sealed bytes only: kept for the next seal once written.
  struct keepSealed {
    std::string& bytes;
    ~keepSealed() { keepProtectedBuffer(std::move(bytes)); }
  } keep{*sealed};
  if (validatePinnedRootLocked()) return {false, kErrProtectedSaveFailed};
  bool committed = false;
  Error err;
  if (expected) {
    fileutil::detail::ReauthorizedOptions opts;
    opts.read_bound = limits_.max_file_size;
    opts.hooks = options_.write_hooks;
    opts.ops = file_ops_;
    // The bytes read back are only compared: not copied whole to be wiped again.
    opts.compare_final_only = true;
    if (expected_status != nullptr) opts.authorized_status = *expected_status;
    fileutil::ReauthorizedWriteResult r = fileutil::detail::atomicWriteFileRootStrictReauthorizedExpected(
        &*root_handle_, kProtectedStateName, expected, *sealed, opts);
    clearOwnedBytes(nullptr, r.final_bytes);
    committed = r.committed;
    err = r.err;
  } else {
    struct stat st {};
    const std::string name(kProtectedStateName);
    if (::fstatat(root_handle_->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      return {false, kErrProtectedSaveFailed};
    }
    fileutil::StrictResult r =
        fileutil::detail::atomicWriteFileRootStrict(&*root_handle_, kProtectedStateName, *sealed, 0600, file_ops_);
    committed = r.committed;
    err = r.err;
  }
  if (committed && !err) err = validatePinnedRootLocked();
  return {committed, protectedVaultWriteError(committed, err)};
}

Error ProtectedVault::firstOpenLocked() {
  protectedVaultLock lock = TRY(lockVaultLocked());
  TRY(validatePinnedRootLocked());
  struct stat st {};
  const std::string name(kProtectedStateName);
  const std::string index(kProtectedIndexName);
  struct stat index_st {};
  const bool index_present = ::fstatat(root_handle_->fd(), index.c_str(), &index_st, AT_SYMLINK_NOFOLLOW) == 0;
  if (::fstatat(root_handle_->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return kErrProtectedVaultCorrupt;
    // A vault that held items and lost its state file is not a new vault: an empty
    // state written now would be saved over by the next change.
    if (!options_.start_new && (options_.existed || index_present)) return kErrProtectedVaultStateLost;
  } else if (auto read = readStateLocked(); read) {
    // A readable vault is opened as it is, whatever the open was told.
    protectedStateWipe wipe(nullptr, read->state);
    return reconcileLocked(*read);
  } else if (!options_.start_new) {
    return Join({kErrProtectedVaultStateLost, kErrProtectedVaultCorrupt});
  } else {
    TRY(setAsideLostLocked(name));
  }
  if (index_present && options_.start_new) TRY(setAsideLostLocked(index));
  protectedVaultState fresh = newProtectedVaultState();
  protectedStateWipe wipe(nullptr, fresh);
  return writeStateLocked(fresh, std::nullopt).err;
}

// What a new start replaces is renamed, never deleted: the person may still take it
// to someone who can read it.
Error ProtectedVault::setAsideLostLocked(std::string_view name_in) const {
  const std::string name(name_in);
  const std::string aside = name + ".lost-" + std::to_string(nowLocked().UnixMilli());
  if (::renameat(root_handle_->fd(), name.c_str(), root_handle_->fd(), aside.c_str()) != 0 && errno != ENOENT)
    return kErrProtectedSaveFailed;
  if (::fsync(root_handle_->fd()) != 0) return kErrProtectedSaveFailed;
  return {};
}

Error ProtectedVault::reconcileLocked(readState& read) {
  auto leases = TRY(reconcileInterruptedProtectedArchiveExportsLocked(*root_handle_, read.state, nowLocked(),
                                                                      limits_));
  if (leases.empty()) return {};
  protectedWriteResult written = writeStateLocked(read.state, read);
  Error result = written.err;
  if (result && result.Is(kErrProtectedCommitUnverified)) {
    // The change is at the name; whether it is the one intended is read, not assumed.
    auto again = readStateLocked();
    if (again) {
      protectedStateWipe wipe(nullptr, again->state);
      if (protectedArchiveOperationsFinalized(again->state, leases)) result = {};
    }
  }
  for (auto& [id, lease] : leases) lease.Release(true);
  return result;
}

Result<std::unique_ptr<ProtectedVault>> openProtectedVaultObserved(std::string_view dir,
                                                                   MasterKeyProvider* provider,
                                                                   ProtectedVaultOptions options) {
  if (provider == nullptr) return Fail(kErrProtectedVaultUnavailable);
  const std::string root = TRY(cleanVaultPath(dir));
  fileutil::Root handle = TRY(openPinnedVaultRoot(root));
  std::optional<std::string> key = protectedMasterKey(provider);
  if (!key || key->size() != kProtectedKeySize) {
    if (key) clearOwnedBytes(nullptr, *key);
    return Fail(kErrProtectedMasterKeyUnavailable);
  }
  // The vault takes the provider's bytes over and wipes them with its own copy.
  std::unique_ptr<ProtectedVault> vault(
      new ProtectedVault(root, std::move(handle), std::move(*key), std::move(options)));
  clearOwnedBytes(nullptr, *key);
  Error err;
  {
    std::lock_guard lock(vault->mu_);
    err = vault->firstOpenLocked();
  }
  if (err) {
    (void)vault->Close();
    return Fail(err);
  }
  return vault;
}

Result<std::unique_ptr<ProtectedVault>> OpenProtectedVault(std::string_view dir, std::string_view key) {
  StaticMasterKeyProvider provider(key);
  return openProtectedVaultObserved(dir, &provider);
}

Error ProtectedVault::Close() {
  std::lock_guard lock(mu_);
  if (!root_handle_ && key_.empty()) return {};
  // A lease file is deleted only under the vault lock, where no export can be
  // preparing the same operation.
  std::optional<protectedVaultLock> vault_lock;
  if (root_handle_) {
    if (auto taken = lockProtectedVaultFile(*root_handle_)) vault_lock = std::move(*taken);
  }
  for (auto& [id, lease] : archive_leases_) lease.Release(vault_lock.has_value());
  archive_leases_.clear();
  vault_lock.reset();
  clearOwnedBytes(nullptr, key_);
  key_.clear();
  key_.shrink_to_fit();
  root_handle_.reset();
  return {};
}

Error WithProtectedVaultRootLock(std::string_view dir, const std::function<Error()>& fn) {
  if (!fn) return kErrProtectedVaultUnavailable;
  const std::string root = TRY(cleanVaultPath(dir));
  fileutil::Root handle = TRY(openPinnedVaultRoot(root));
  if (pinnedRootMatches(handle, root)) return kErrProtectedVaultUnavailable;
  auto lock = lockProtectedVaultFile(handle);
  if (!lock) return kErrProtectedVaultUnavailable;
  return fn();  // the lock is released by its destructor, an exception included
}

}  // namespace kestrune::knowledge::vault
