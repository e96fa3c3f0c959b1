// Revealing, copying and deleting one item.
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_epoch.h"
#include "knowledge/vault/protected_items.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

// The settings' switch: an allowed read without authentication may still need it.
ProtectedPolicyDecision withSettingsAuthentication(ProtectedPolicyDecision decision, std::string_view purpose,
                                                   const ProtectedAccessContext& access,
                                                   const ProtectedSettings& settings) {
  // A refusal passes through unchanged, keeping the policy's own reason and flags. An
  // authenticated caller already meets what the switches ask for.
  if (!decision.Allowed || access.authenticated()) return decision;
  // Anything but "reveal" is judged by the copy switch; readProtectedSecret has let only "reveal"
  // and "copy" through by then.
  const bool required =
      purpose == "reveal" ? settings.require_authentication_reveal : settings.require_authentication_copy;
  if (!required) return decision;
  ProtectedPolicyDecision refused;
  refused.RequiresAuthentication = true;
  refused.Reason = "protected settings require authentication";
  return refused;
}

}  // namespace

Error ProtectedVault::RevealProtected(const Context& ctx, const ProtectedAccessContext& access,
                                      std::string_view item_id, ProtectedSecret* secret) {
  // The purpose must fit the access context and picks the settings switch; the last text is the
  // event's result on success.
  return readProtectedSecret(ctx, item_id, "reveal", "revealed", access, secret);
}

Error ProtectedVault::CopyProtected(const Context& ctx, const ProtectedAccessContext& access,
                                    std::string_view item_id, ProtectedSecret* secret) {
  return readProtectedSecret(ctx, item_id, "copy", "copied", access, secret);
}

Error ProtectedVault::readProtectedSecret(const Context& ctx, std::string_view item_id, std::string_view purpose,
                                          std::string_view result, const ProtectedAccessContext& access,
                                          ProtectedSecret* secret) {
  // The caller's old secret goes before the first check, so a refusal leaves an empty one behind
  // and not the result of an earlier call.
  clearOwnedBytes(nullptr, secret->secret);
  *secret = {};
  TRY(protectedContextError(ctx));
  // A malformed id says nothing about who may ask.
  if (!validProtectedID(item_id)) return kErrProtectedItemNotFound;
  if ((purpose != "reveal" && purpose != "copy") || !validProtectedHostAccess(access, purpose))
    return kErrProtectedAccessDenied;

  // mu_ comes first and the vault lock second, as in DeleteProtected; keep that order. The state
  // is read after both, so the one written back is the one read under them.
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  auto it = read.state.items->find(std::string(item_id));
  // An unknown id ends here without an event, since there is no item whose policy could decide.
  if (it == read.state.items->end()) return kErrProtectedItemNotFound;
  // The item's own policy is asked first; the settings can then only turn an allowance into a
  // refusal, never the reverse.
  const ProtectedPolicyDecision decision = withSettingsAuthentication(
      EvaluateProtectedPolicy(protectedItemPolicyRequest(it->second.item, "retrieve", access)), purpose, access,
      *read.state.settings);
  if (!decision.Allowed) {
    appendAccessEventsLocked(read.state,
                             {protectedAccessEvent(access, "retrieve", item_id, decision,
                                                   protectedPolicyResult(decision), nowLocked())},
                             limits_);
    // The refusal is joined with the outcome of the write, so a failure to store the event does
    // not take its place.
    return Join({protectedPolicyError(decision), writeChangedStateLocked(read.state, read, {}).err});
  }
  // Both kinds of read are logged as "retrieve"; the purpose and the result, "revealed" or
  // "copied", tell them apart.
  appendAccessEventsLocked(read.state, {protectedAccessEvent(access, "retrieve", item_id, decision, result, nowLocked())},
                           limits_);
  // Waiting for the locks and reading may have taken time. A call cancelled by now returns no
  // secret, and its event, so far only in memory, is not stored.
  TRY(protectedContextError(ctx));
  ProtectedSecret copy;
  copy.item_id = std::string(item_id);
  copy.secret.assign(it->second.secret.secret);
  // Only the access log changed: no record is validated again.
  Error err = writeChangedStateLocked(read.state, read, {}).err;
  *secret = std::move(copy);
  return err;
}

Error ProtectedVault::DeleteProtected(const Context& ctx, const ProtectedAccessContext& access,
                                      std::string_view item_id) {
  TRY(protectedContextError(ctx));
  if (!validProtectedID(item_id)) return kErrProtectedItemNotFound;
  if (!validProtectedHostAccess(access, "delete")) return kErrProtectedAccessDenied;

  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  protectedVaultState& state = read.state;
  auto it = state.items->find(std::string(item_id));
  if (it == state.items->end()) return kErrProtectedItemNotFound;
  const ProtectedPolicyDecision decision =
      EvaluateProtectedPolicy(protectedItemPolicyRequest(it->second.item, "delete", access));
  if (!decision.Allowed) {
    appendAccessEventsLocked(
        state, {protectedAccessEvent(access, "delete", item_id, decision, protectedPolicyResult(decision), nowLocked())},
        limits_);
    return Join({protectedPolicyError(decision), writeStateLocked(state, read).err});
  }
  // Must precede the erase, which invalidates the iterator.
  clearOwnedBytes(nullptr, it->second.secret.secret);
  state.items->erase(it);
  const Time now = nowLocked();
  // A stored grant is only valid while its item exists.
  std::vector<ProtectedAccessEvent> events = dropProtectedItemGrantsLocked(state, item_id, access, decision, now);
  // The index would keep an entry of the item: it goes off, as a settings change
  // would turn it off.
  const bool index_was_on = state.settings->index.enabled;
  // The old switch value is kept because the advance turns the index off. If the advance fails,
  // nothing has been written and the stored item remains.
  if (index_was_on) TRY(advanceProtectedEpochLocked(state));
  // Put in front of the grant events, so the log shows the deletion before the revocations that
  // follow from it.
  events.insert(events.begin(), protectedAccessEvent(access, "delete", item_id, decision, "deleted", now));
  appendAccessEventsLocked(state, std::move(events), limits_);
  // The last exit before the write: up to here the item is gone only from the loaded state.
  TRY(protectedContextError(ctx));
  protectedWriteResult written = writeStateLocked(state, read);
  // The epoch advance is finished with the result of the write, so it has to come after it.
  if (index_was_on) return finishProtectedEpochAdvanceLocked(*this, written);
  return written.err;
}

}  // namespace kestrune::knowledge::vault
