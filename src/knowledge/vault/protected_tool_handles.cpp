// Tool handles: the desktop prepares a binding when it hands a tool an opaque handle,
// and resolves it when the tool needs the secret. The binding names the item, its
// project, the epoch and a size limit, so any epoch advance, a moved item or a grown
// secret ends it.
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

bool validToolHandleSize(int64_t max_bytes) {
  return max_bytes >= 1 && max_bytes <= static_cast<int64_t>(kMaxProtectedSecretBytes);
}

ProtectedPolicyDecision toolPolicy(const ProtectedItem& item, const ProtectedAccessContext& access) {
  ProtectedPolicyRequest r;
  r.Item = item;
  r.Operation = "act";
  r.Actor = access.actor();
  r.AuthoritativeUserIntent = access.authoritativeCurrentUser();
  r.Authenticated = access.authenticated();
  return EvaluateProtectedPolicy(r);
}

}  // namespace

Result<ProtectedToolHandleBinding> ProtectedVault::PrepareProtectedToolHandle(
    const Context& ctx, std::string_view item_id, int64_t max_bytes, const ProtectedAccessContext& access) {
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "handle_issue") || !validProtectedID(item_id) ||
      !validToolHandleSize(max_bytes)) {
    return Fail(kErrProtectedAccessDenied);
  }
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  auto it = read.state.items->find(std::string(item_id));
  if (it == read.state.items->end()) return Fail(kErrProtectedItemNotFound);
  const protectedVaultRecord& record = it->second;
  const ProtectedPolicyDecision d = toolPolicy(record.item, access);
  if (!d.Allowed) return Fail(protectedPolicyError(d));
  if (record.secret.secret.size() > static_cast<size_t>(max_bytes) ||
      static_cast<uint64_t>(record.item.policy.epoch) != read.state.settings->epoch) {
    return Fail(kErrProtectedAccessDenied);
  }
  return ProtectedToolHandleBinding{.ItemID = record.item.id,
                                    .ProjectID = record.item.project_id,
                                    .Epoch = static_cast<uint64_t>(record.item.policy.epoch),
                                    .MaxBytes = max_bytes};
}

Result<ProtectedSecret> ProtectedVault::ResolveProtectedForTool(const Context& ctx,
                                                                const ProtectedToolHandleBinding& binding,
                                                                const ProtectedAccessContext& access) {
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "tool_inject") || !validProtectedID(binding.ItemID) ||
      binding.Epoch == 0 || !validToolHandleSize(binding.MaxBytes)) {
    return Fail(kErrProtectedAccessDenied);
  }
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  auto it = read.state.items->find(binding.ItemID);
  if (it == read.state.items->end()) return Fail(kErrProtectedItemNotFound);
  const protectedVaultRecord& record = it->second;
  if (binding.Epoch != read.state.settings->epoch ||
      binding.Epoch != static_cast<uint64_t>(record.item.policy.epoch) ||
      binding.ProjectID != record.item.project_id ||
      record.secret.secret.size() > static_cast<size_t>(binding.MaxBytes)) {
    return Fail(kErrProtectedAccessDenied);
  }
  const ProtectedPolicyDecision d = toolPolicy(record.item, access);
  if (!d.Allowed) return Fail(protectedPolicyError(d));
  appendAccessEventsLocked(
      read.state, {protectedAccessEvent(access, "act", binding.ItemID, d, "injected", nowLocked())}, limits_);
  ProtectedSecret out{.item_id = binding.ItemID, .secret = record.secret.secret};
  protectedWriteResult written = writeStateLocked(read.state, read.bytes);
  if (written.err) {
    clearOwnedBytes(nullptr, out.secret);
    return Fail(written.err);
  }
  return out;
}

}  // namespace kestrune::knowledge::vault
