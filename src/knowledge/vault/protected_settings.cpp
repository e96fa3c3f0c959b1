// Reading and changing the vault's settings. A change applies to every item at once
// and ends the policy generation, so grants and tool handles made under the old
// settings stop working the moment it commits.
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_epoch.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

bool validSettingsUpdate(const UpdateProtectedSettingsRequest& r) {
  return knownProtectedMode(r.LocalMode) && knownProtectedModelSendPolicy(r.ModelSend) &&
         r.ClipboardTimeoutSeconds >= 5 && r.ClipboardTimeoutSeconds <= 3600;
}

// An item the user saved stricter than the settings of its day keeps that choice when
// the settings loosen; everything else follows the new settings.
std::string itemModeAfterUpdate(const std::string& item_mode, const std::string& old_mode,
                                const std::string& new_mode, std::string_view strictest) {
  if (item_mode == strictest && old_mode != strictest) return item_mode;
  return new_mode;
}

}  // namespace

Result<ProtectedSettings> ProtectedVault::GetProtectedSettings(const Context& ctx,
                                                               const ProtectedAccessContext& access) {
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "settings_read")) return Fail(kErrProtectedAccessDenied);
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  return cloneProtectedSettings(*read.state.settings);
}

Error ProtectedVault::UpdateProtectedSettings(const Context& ctx, const ProtectedAccessContext& access,
                                              const UpdateProtectedSettingsRequest& request,
                                              ProtectedSettingsMutationResult* result) {
  *result = {};
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "settings_change")) return kErrProtectedAccessDenied;
  // Refused before anything is read: the desktop answers it with one authentication
  // and a retry.
  if (!access.authenticated()) return kErrProtectedAuthRequired;
  if (!validSettingsUpdate(request)) return kErrInvalidProtectedRequest;
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  const ProtectedSettings old = cloneProtectedSettings(*read.state.settings);
  TRY(advanceProtectedEpochLocked(read.state));
  ProtectedSettings& next = *read.state.settings;
  next.local_mode = request.LocalMode;
  next.require_authentication_reveal = request.RequireAuthenticationReveal;
  next.require_authentication_copy = request.RequireAuthenticationCopy;
  next.clipboard_timeout_seconds = request.ClipboardTimeoutSeconds;
  next.model_send = request.ModelSend;
  const Time now = nowLocked();
  for (auto& [id, record] : *read.state.items) {
    ProtectedItem& item = record.item;
    item.policy.local_mode =
        itemModeAfterUpdate(item.policy.local_mode, old.local_mode, next.local_mode, "strict");
    item.policy.model_send =
        itemModeAfterUpdate(item.policy.model_send, old.model_send, next.model_send, "never");
    // An item made on a machine whose clock ran ahead must not end up updated before
    // it was created.
    item.updated_at = now.Before(item.created_at) ? item.created_at : now;
  }
  appendAccessEventsLocked(
      read.state,
      {protectedAccessEvent(access, "policy_change", "", protectedAllow("authoritative settings change"),
                            "settings_updated", now)},
      limits_);
  protectedWriteResult written = writeStateLocked(read.state, read);
  if (!written.committed) return written.err;
  result->Settings = cloneProtectedSettings(next);
  Error err = finishProtectedEpochAdvanceLocked(*this, written);
  result->Status = err ? kProtectedMutationUnverified : kProtectedMutationComplete;
  return err;
}

}  // namespace kestrune::knowledge::vault
