// The migration's read of the secrets it moved, so a resumed run can check the store's
// files for them again: asked as the comparison of a capture batch asks, and leaving no
// event, since nothing is shown to anyone.
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_items.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {

Error ProtectedVault::readProtectedMigrationSecrets(const Context& ctx, std::span<const std::string> ids,
                                                    const ProtectedAccessContext& access,
                                                    std::vector<std::string>* secrets) {
  TRY(protectedContextError(ctx));
  if (secrets == nullptr || !validProtectedLocalAccess(access, "save")) return kErrProtectedAccessDenied;
  for (const std::string& id : ids) {
    if (!validProtectedID(id)) return kErrInvalidProtectedRequest;
  }
  std::vector<std::string> out;
  auto wipeOut = [&] {
    for (std::string& s : out) clearOwnedBytes(nullptr, s);
    out.clear();
  };
  {
    std::lock_guard lock(mu_);
    protectedVaultLock file_lock = TRY(lockVaultLocked());
    readState read = TRY(readStateLocked());
    protectedStateWipe wipe(nullptr, read.state);
    for (const std::string& id : ids) {
      auto it = read.state.items->find(id);
      if (it == read.state.items->end()) {
        wipeOut();
        return kErrProtectedItemNotFound;
      }
      const ProtectedPolicyDecision decision =
          EvaluateProtectedPolicy(protectedItemPolicyRequest(it->second.item, "retrieve", access));
      if (!decision.Allowed) {
        wipeOut();
        return protectedPolicyError(decision);
      }
      out.push_back(it->second.secret.secret);
    }
  }
  if (Error err = protectedContextError(ctx)) {
    wipeOut();
    return err;
  }
  *secrets = std::move(out);
  return {};
}

}  // namespace kestrune::knowledge::vault
