// Reading the access log back.
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {

// The vault is locked and read afresh, and the events are copied out because the state they come
// from is local to this call. A refusal leaves the caller's list empty.
Error ProtectedVault::ListProtectedAccessEvents(const Context& ctx, const ProtectedAccessContext& access,
                                                std::vector<ProtectedAccessEvent>* events) {
  events->clear();
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "audit_review")) return kErrProtectedAccessDenied;
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  *events = cloneProtectedAccessEvents(*read.state.access_events);
  // The kept events are still handed over here; the error marks them as partial.
  return read.state.omitted_access_events > 0 ? kErrProtectedAuditIncomplete : Error();
}

}  // namespace kestrune::knowledge::vault
